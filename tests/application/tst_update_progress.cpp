// The update progress window mode in process: its arguments, and how it reads the installer's
// progress file, on a temporary exchange folder with a stand-in installer.

#include "application/update_progress_window.h"
#include "application/update_progress_window_seam.h"
#include "application/utility_windows.h"
#include "platform/windows_update_lifecycle.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace sorvani;
using application::UpdateProgressEnvironment;

namespace {

/// A temporary exchange folder and an installer that runs until told otherwise.
struct Fixture {
    // Replaces the window's outside calls with local functions. Several of them capture this, so a
    // Fixture must stay where it was built and not be copied or moved.
    Fixture() {
        QDir(root.path()).mkpath(QStringLiteral("SorvaniUpdateUI"));
        folder = QDir(root.filePath(QStringLiteral("SorvaniUpdateUI")));
        environment.identity.environment = application::RuntimeIdentity::Release;
        environment.identity.releaseDate = QDate(2026, 11, 30);
        environment.identity.buildNumber = 67;
        // Only process 4242 can be opened. The handle merely has to be non-null, so an int stands
        // in for a process.
        environment.openInstaller = [](unsigned long processId) -> std::shared_ptr<void> {
            return processId == 4242 ? std::make_shared<int>(4242) : nullptr;
        };
        // The hook runs before the answer is worked out, so a test can end the installer and write
        // its last line within one and the same query.
        environment.installerRunning = [this](const std::shared_ptr<void>& process) {
            ++samples;
            if (onSample)
                onSample();
            return process && running;
        };
        environment.installedRoot = [](const QString&, const application::RuntimeIdentity&) {
            return QString();
        };
        environment.startDetached = [](const QString&, const QStringList&, const QString&) {
            return false;
        };
        // Looks the folder up at each call, so a test may replace it after construction.
        environment.exchangeFolder = [this] { return folder.path(); };
    }

    // Truncates by default and appends on request. The file is closed on return, so the bytes are
    // on disk before the window's next read.
    void write(const QByteArray& bytes, bool append = false) {
        QFile file(folder.filePath(QStringLiteral("progress.txt")));
        QVERIFY(file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    QTemporaryDir root;
    QDir folder;
    UpdateProgressEnvironment environment;
    bool running = true;
    int samples = 0;
    std::function<void()> onSample;
};

// Six entries in fixed order: mode, process id, version, program path and the two coordinates of
// the window position. Tests change single entries by index.
QStringList argumentsFor(const QString& processId, const QString& version) {
    return {QStringLiteral("--update-progress-window"), processId, version,
            QStringLiteral("/opt/sorvani/1.2.0/Sorvani"), QStringLiteral("100"), QStringLiteral("80")};
}

// The mode runs inside this process, so its window can be found among the application's own
// widgets. Hidden windows do not count, which makes null mean that nothing is on screen.
application::UpdateWindow* shownWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<application::UpdateWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// The two bracketed results never match a real text, so a missing window or a hidden label simply
// fails the comparison. The label itself must exist under the given name.
QString textOf(const char* name) {
    application::UpdateWindow* window = shownWindow();
    if (!window)
        return QStringLiteral("<no window>");
    QLabel* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label->isVisibleTo(window) ? label->text() : QStringLiteral("<hidden>");
}

/// One step of a run: what to do, then what the window must show (title, percentage).
struct Step {
    // Runs once per step, after the previous step has been fully met.
    std::function<void(Fixture&)> act;
    QString title;
    QString percentage; // "" for not checked
    int holdMs = 0;     // the state must still hold this long after it appeared
};

/// Runs the mode; the steps drive it from a timer. The run ends by "failed" and a close,
/// unless the last step ends it on its own.
int runSteps(Fixture& fixture, const QStringList& arguments, std::vector<Step> steps,
             QStringList* failures, bool endsByItself = false) {
    // The timer callbacks hold these locals by reference. That works because the call at the end
    // blocks until the window is done, so they outlive every tick.
    std::size_t index = 0;
    bool acted = false;
    QElapsedTimer held;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        // Nothing is done until the window is visible, so the first action always reaches a window
        // that is already open.
        if (!shownWindow())
            return;
        // All steps are met. Unless the window should end by itself, it is brought to its failed
        // state and then closed, otherwise the blocking call would not return.
        if (index == steps.size()) {
            if (endsByItself)
                return;
            // The window needs time to read the file, so the line is appended on every tick until
            // the message appears; repeating it does no harm.
            if (textOf("update-message") != QStringLiteral("未能自动打开 Sorvani。请从开始菜单重新打开。")) {
                fixture.write("failed\n", true);
                return;
            }
            shownWindow()->close();
            driver.stop();
            return;
        }
        Step& step = steps[index];
        // The action gets a tick of its own, and the result is first looked at 20 ms later.
        // Clearing the clock stops the hold time of the previous step from counting for this one.
        if (!acted) {
            step.act(fixture);
            acted = true;
            held.invalidate();
            return;
        }
        const bool shows = textOf("update-status-title") == step.title &&
                           (step.percentage.isEmpty() || textOf("update-percentage") == step.percentage);
        // Not showing the state yet is normal, as the window may not have read the file. Losing it
        // after it was seen is a failure, and the hold starts over.
        if (!shows) {
            if (held.isValid())
                *failures << QStringLiteral("step %1 changed to %2 %3").arg(index).arg(
                                 textOf("update-status-title"), textOf("update-percentage"));
            held.invalidate();
            return;
        }
        if (!held.isValid())
            held.start();
        // With holdMs 0 the first match is enough. With 350 the state must survive repeated ticks,
        // which is how a step proves that a line was ignored.
        if (held.elapsed() >= step.holdMs) {
            ++index;
            acted = false;
        }
    });
    driver.start();
    // Keeps a stuck run from hanging the test. It records the failure first, then ends the
    // installer and closes the window, so the call returns and the test can report it.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        *failures << QStringLiteral("timed out at step %1 showing %2 %3")
                         .arg(index)
                         .arg(textOf("update-status-title"), textOf("update-percentage"));
        fixture.running = false;
        fixture.write("failed\n", true);
        // The half second gives the window a chance to read the failed line before it is told to
        // close.
        QTimer::singleShot(500, [] {
            if (application::UpdateWindow* window = shownWindow())
                window->close();
        });
    });
    deadline.start(20000);
    // Both timers only fire inside the event loop that runs during this call.
    return application::runUpdateProgressWindow(arguments, fixture.environment);
}

} // namespace

class UpdateProgressTest : public QObject {
    Q_OBJECT
private slots:
    void refusedArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("store");
        QTest::addColumn<bool>("caseDiffers");
        const QStringList good = argumentsFor("4242", "1.2.0");
        // One entry short and one too many: the count has to be exactly six, even when all the
        // usual values are valid.
        QStringList five = good;
        five.removeLast();
        QStringList seven = good;
        seven << QStringLiteral("extra");
        QTest::newRow("five entries") << five << false << false;
        QTest::newRow("seven entries") << seven << false << false;
        QTest::newRow("store build") << good << true << false;
        QTest::newRow("pid x") << argumentsFor("x", "1.2.0") << false << false;
        QTest::newRow("pid 0") << argumentsFor("0", "1.2.0") << false << false;
        // One above the largest signed 32-bit value. The next row is 2 to the power of 32, which
        // would turn into 0 if it were cut to 32 bits.
        QTest::newRow("pid 2147483648") << argumentsFor("2147483648", "1.2.0") << false << false;
        QTest::newRow("pid 4294967296") << argumentsFor("4294967296", "1.2.0") << false << false;
        // The digits are later replaced by the id of a live process, so the sign alone is the
        // reason for refusal.
        QTest::newRow("pid with a sign") << argumentsFor("+4242", "1.2.0") << false << false;
        QTest::newRow("ended pid") << argumentsFor("ended", "1.2.0") << false << false;
        QTest::newRow("version 1.2") << argumentsFor("4242", "1.2") << false << false;
        QTest::newRow("version beta") << argumentsFor("4242", "1.2.0-beta.1") << false << false;
        // In many pattern languages a closing $ also matches just before a final line feed, so
        // this row demands a match of the whole text.
        QTest::newRow("version with a line feed") << argumentsFor("4242", "1.2.0\n") << false << false;
        QTest::newRow("folder differs in case") << good << false << true;
    }

    void refusedArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, store);
        QFETCH(bool, caseDiffers);
        Fixture fixture;
        // The real platform calls: 0 and ids above INT_MAX are refused before any system call,
        // and an ended process cannot be opened.
        fixture.environment.openInstaller = [](unsigned long processId) {
            return platform::openUpdateInstaller(processId);
        };
        QProcess sleeper;
        // A live process stands behind 4242 here. Without it, rows that test the version or the
        // entry count would be refused for the wrong reason.
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        QProcess ended;
        ended.start(QStringLiteral("true"), QStringList());
        QVERIFY(ended.waitForFinished());
        const QString endedId = QString::number(ended.processId() ? ended.processId() : 999999);
        for (QString& argument : arguments) {
            argument.replace(QStringLiteral("4242"), QString::number(sleeper.processId()));
            if (argument == QLatin1String("ended"))
                argument = QString::number(qint64(ended.processId()));
        }
        Q_UNUSED(endedId);
        // The arguments of this row are valid, so the refusal must come from the distribution
        // alone.
        if (store)
            fixture.environment.identity.distribution = application::RuntimeIdentity::MicrosoftStore;
        if (caseDiffers) {
            // The name differs from the usual folder only in its last letter. The fixture now
            // hands out this one, and the mode must refuse it.
            QDir(fixture.root.path()).mkpath(QStringLiteral("SorvaniUpdateUi"));
            fixture.folder = QDir(fixture.root.filePath(QStringLiteral("SorvaniUpdateUi")));
        }
        bool shown = false;
        QTimer watch;
        // If a window does open, it is closed at once so that the run cannot block the test, and
        // shown remembers that it was there.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            shown = shown || shownWindow();
            if (shownWindow())
                shownWindow()->close();
        });
        watch.start(10);
        QCOMPARE(application::runUpdateProgressWindow(arguments, fixture.environment), 2);
        // Lets queued events run, so a window that was about to appear would still be caught by
        // the checks below.
        QCoreApplication::processEvents();
        QVERIFY(!shown);
        QVERIFY(!shownWindow());
        // An accepted start leaves this file behind, as acceptedVersions() checks, so a refused
        // one must not.
        QVERIFY(!fixture.folder.exists(QStringLiteral("ready.txt")));
        sleeper.kill();
        sleeper.waitForFinished();
    }

    void acceptedVersions_data() {
        QTest::addColumn<QString>("version");
        QTest::newRow("release") << "1.2.0";
        QTest::newRow("test build") << "1.2.0-test.67";
        QTest::newRow("development build") << "1.2.0-dev.3";
    }

    void acceptedVersions() {
        QFETCH(QString, version);
        Fixture fixture;
        QStringList failures;
        // The only step does nothing and waits for the opening title. The run then ends through
        // the failed line and a close, and that still returns 0, since 2 is kept for refused
        // arguments.
        const int code = runSteps(fixture, argumentsFor("4242", version),
                                  {{[](Fixture&) {}, QStringLiteral("正在准备安装…"), QString(), 0}},
                                  &failures);
        QCOMPARE(code, 0);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(fixture.folder.exists(QStringLiteral("ready.txt")), true);
        // Closing the window leaves closed.txt with exactly one character and no line feed.
        QFile closed(fixture.folder.filePath(QStringLiteral("closed.txt")));
        QVERIFY(closed.open(QIODevice::ReadOnly));
        QCOMPARE(closed.readAll(), QByteArray("1"));
    }

    void progressLines_data() {
        QTest::addColumn<int>("row");
        QTest::newRow("a 3 without LF is not a line yet") << 0;
        QTest::newRow("restarting ended by CR LF") << 1;
        QTest::newRow("101 is ignored") << 2;
        QTest::newRow("-1 is ignored") << 3;
        QTest::newRow("a line may go back") << 4;
        QTest::newRow("installer ended at 50") << 5;
    }

    void progressLines() {
        QFETCH(int, row);
        Fixture fixture;
        const QString installing = QStringLiteral("正在安装更新");
        // The bytes are captured by value because the action runs later from the timer, when the
        // argument of this helper is gone.
        const auto write = [](QByteArray bytes, bool append) {
            return [bytes, append](Fixture& f) { f.write(bytes, append); };
        };
        std::vector<Step> steps;
        switch (row) {
        case 0:
            // Two lines are complete, so 20% must hold although a 3 follows. Appending "5" and a
            // line feed completes that line as 35, not as a separate 5.
            steps = {{write("10\n20\n3", false), installing, "20%", 350},
                     {write("5\n", true), installing, "35%", 0}};
            break;
        case 1:
            // The carriage return must not become part of the word, or "restarting" would not be
            // recognised.
            steps = {{write("10\nrestarting\r\n", false), QStringLiteral("正在启动新版…"), "", 0}};
            break;
        case 2:
            // The second step expects the same 20% and holds it for 350 ms, so a late jump caused
            // by 101 would be noticed.
            steps = {{write("20\n", false), installing, "20%", 0},
                     {write("101\n", true), installing, "20%", 350}};
            break;
        case 3:
            steps = {{write("20\n", false), installing, "20%", 0},
                     {write("-1\n", true), installing, "20%", 350}};
            break;
        case 4:
            // The latest valid line wins, even when it leads from restarting back to installing at
            // 90%.
            steps = {{write("restarting\n", false), QStringLiteral("正在启动新版…"), "", 0},
                     {write("90\n", true), installing, "90%", 0}};
            break;
        case 5:
            // The installer ends without a closing word after 50, so the window must report an
            // unfinished update by itself and keep that title for 500 ms.
            steps = {{write("50\n", false), installing, "50%", 0},
                     {[](Fixture& f) { f.running = false; }, QStringLiteral("更新未完成"), "", 500}};
            break;
        }
        QStringList failures;
        QCOMPARE(runSteps(fixture, argumentsFor("4242", "1.2.0"), steps, &failures), 0);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    }

    void successClosesAfter1800Ms_data() {
        QTest::addColumn<bool>("large");
        QTest::addColumn<bool>("lastWordAtExit");
        QTest::newRow("small file") << false << false;
        // The installer appends: a file past 4096 bytes is read from its tail.
        QTest::newRow("5000 bytes ending in succeeded") << true << false;
        // Written just before the installer ends: the installer is asked first, so the line
        // is already there when the file is read.
        QTest::newRow("written as the installer ends") << false << true;
    }

    void successClosesAfter1800Ms() {
        QFETCH(bool, large);
        QFETCH(bool, lastWordAtExit);
        Fixture fixture;
        QByteArray content;
        if (large) {
            // Stops at 4992 bytes, which is 1664 lines of 3; the final word adds 10 and makes
            // 5002.
            while (content.size() < 5000 - 10)
                content += "50\n";
        }
        content += "succeeded\n";
        QElapsedTimer sinceSuccess;
        std::vector<Step> steps;
        if (lastWordAtExit) {
            steps.push_back({[&](Fixture& f) {
                                 f.write("40\n");
                                 // The first query with the hook in place ends the installer and
                                 // appends the word before it answers. The window thus learns of
                                 // the end and must still read the file once more. Later queries
                                 // return early, so the line is added once.
                                 f.onSample = [&] {
                                     if (!f.running)
                                         return;
                                     f.running = false;
                                     f.write("succeeded\n", true);
                                     sinceSuccess.start();
                                 };
                             },
                             QStringLiteral("更新成功"), "", 0});
        } else {
            steps.push_back({[&](Fixture& f) {
                                 f.write(content);
                                 // The clock starts after the write, so the measured time also
                                 // includes the window's delay in noticing the line.
                                 sinceSuccess.start();
                             },
                             QStringLiteral("更新成功"), "", 0});
        }
        QStringList failures;
        // The last argument tells the driver to leave the window alone after the final step, so
        // only the window itself can end the run.
        const int code = runSteps(fixture, argumentsFor("4242", "1.2.0"), steps, &failures, true);
        const qint64 elapsed = sinceSuccess.elapsed();
        QCOMPARE(code, 0);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        // The lower limit leaves 100 ms of tolerance under 1800. The upper one is generous for
        // slow machines but still far below the 20 second deadline.
        QVERIFY2(elapsed >= 1700 && elapsed < 6000, qPrintable(QString::number(elapsed)));
        QFile closed(fixture.folder.filePath(QStringLiteral("closed.txt")));
        QVERIFY(closed.open(QIODevice::ReadOnly));
        QCOMPARE(closed.readAll(), QByteArray("1"));
    }

    void retry_data() {
        QTest::addColumn<bool>("withRoot");
        QTest::addColumn<bool>("starts");
        QTest::newRow("launcher starts") << true << true;
        QTest::newRow("launcher does not start") << true << false;
        QTest::newRow("no installation root") << false << false;
    }

    void retry() {
        QFETCH(bool, withRoot);
        QFETCH(bool, starts);
        Fixture fixture;
        QString askedFor;
        QStringList started;
        // Remembers which program path the window asks about, and with no root answers as if the
        // program were not installed.
        fixture.environment.installedRoot = [&](const QString& application, const application::RuntimeIdentity&) {
            askedFor = application;
            return withRoot ? QStringLiteral("/opt/sorvani") : QString();
        };
        fixture.environment.startDetached = [&](const QString& program, const QStringList& arguments,
                                                const QString& folder) {
            // Flattens the call into one list of program, arguments and folder, so a single
            // comparison covers all three and also shows that it was launched once.
            started << program << arguments << folder;
            return starts;
        };
        bool retried = false;
        QString afterRetry;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            application::UpdateWindow* window = shownWindow();
            if (!window)
                return;
            // The recovered line is rewritten on each tick until its message shows. The flag then
            // makes sure the button is clicked a single time.
            if (!retried && textOf("update-message") == QStringLiteral("已恢复原版本。可以重试更新。")) {
                retried = true;
                // click() runs the handler before it returns, so the outcome can be read on the
                // next line without waiting.
                window->findChild<QPushButton*>(QStringLiteral("primary"))->click();
                afterRetry = textOf("update-message");
                // After a successful launch the window is already gone. Otherwise it stays open
                // and has to be closed here, or the run would not end.
                if (shownWindow())
                    shownWindow()->close();
            } else if (!retried) {
                fixture.write("recovered\n");
            }
        });
        driver.start(20);
        QCOMPARE(application::runUpdateProgressWindow(argumentsFor("4242", "1.2.0"), fixture.environment), 0);
        QVERIFY(retried);
        QCOMPARE(askedFor, QStringLiteral("/opt/sorvani/1.2.0/Sorvani"));
        // The launcher is called whenever there is a root, even in the row where it reports
        // failure; without a root nothing may be started.
        if (withRoot)
            QCOMPARE(started, (QStringList{"/opt/sorvani/SorvaniLauncher", "--retry-update", "/opt/sorvani"}));
        else
            QVERIFY(started.isEmpty());
        // A missing root and a failed launch look the same to the user: the window stays and shows
        // the message.
        QCOMPARE(afterRetry, starts ? QStringLiteral("<no window>")
                                    : QStringLiteral("未能自动打开 Sorvani。请从开始菜单重新打开。"));
    }

    void pointOffEveryScreenKeepsTheCentredPlace() {
        Fixture fixture;
        QStringList arguments = argumentsFor("4242", "1.2.0");
        // Entries 4 and 5 are the position. A point this far out lies on no normal screen, so the
        // window must not be moved there.
        arguments[4] = QStringLiteral("-30000");
        arguments[5] = QStringLiteral("-30000");
        QPoint seen;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (application::UpdateWindow* window = shownWindow()) {
                // The position is noted before the installer is declared ended. No progress was
                // written, so that end leads to the message which the next check waits for.
                seen = window->pos();
                fixture.running = false;
            }
            if (textOf("update-message") == QStringLiteral("未能自动打开 Sorvani。请从开始菜单重新打开。"))
                shownWindow()->close();
        });
        driver.start(20);
        QCOMPARE(application::runUpdateProgressWindow(arguments, fixture.environment), 0);
        // screenAt returns null for a point outside every screen; the point tested is the window's
        // top left corner.
        QVERIFY(QGuiApplication::screenAt(seen));
    }
};

// This test shows real widgets, so it needs the variant that creates a QApplication, unlike a
// guiless main.
QTEST_MAIN(UpdateProgressTest)
#include "tst_update_progress.moc"
