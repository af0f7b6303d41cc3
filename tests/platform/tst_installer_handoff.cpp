/*
 * Drives the update handoff against a scripted fake installer, from creating the named objects to
 * commit or cancel. A test puts a script in the environment, starts the fake through the handoff,
 * waits for it to report ready, and then commits, cancels or drops the handoff. The outcome is
 * judged by the log the fake writes and by the named commit and cancel events. The script must be
 * set before the start, and the runtime folder before the first named object is created.
 */
#include "platform/named_objects.h"
#include "platform/windows_installer_handoff.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani::platform;

namespace {

// Given when the other side is not there to take a commit: nobody has signalled ready, the
// installer has ended, or a cancel was signalled.
const QString notReady = QStringLiteral(u"安装程序尚未就绪或已取消，当前版本仍可继续使用。");
// Given when the decision between commit and cancel could not be taken over, because the installer
// holds it or ended while holding it.
const QString closing = QStringLiteral(u"安装交接正在结束，当前版本仍可继续使用。");

// Runs the fake installer with a script; its report lands in a private file.
class FakeInstaller {
public:
    // The script and log path travel through the environment, so this object must exist before the
    // handoff starts the program, and only one can be in use at a time.
    explicit FakeInstaller(const QByteArray& script) {
        qputenv("SORVANI_FAKE_INSTALLER", script);
        qputenv("SORVANI_FAKE_INSTALLER_LOG", QFile::encodeName(log()));
    }
    ~FakeInstaller() {
        qunsetenv("SORVANI_FAKE_INSTALLER");
        qunsetenv("SORVANI_FAKE_INSTALLER_LOG");
    }
    QString log() const { return folder_.filePath("log"); }
    // A log that does not exist yet counts as no lines, so callers can poll before the installer
    // has written anything.
    QStringList lines() const {
        QFile file(log());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    bool waitForLine(const QString& line, int timeoutMs = 10000) const {
        return QTest::qWaitFor([&] { return lines().contains(line); }, timeoutMs);
    }

private:
    QTemporaryDir folder_;
};

const QString program = QStringLiteral(SORVANI_FAKE_INSTALLER);

} // namespace

class InstallerHandoffTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Named objects live in the runtime folder: a private one, inherited by the installer.
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }

    void namesAreNewEachTime() {
        const auto first = InstallerHandoff::create();
        const auto second = InstallerHandoff::create();
        QVERIFY(first && second);
        QVERIFY(first->baseName() != second->baseName());
        static const QRegularExpression shape(QStringLiteral(
            "^Local\\\\SorvaniUpdate-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        QVERIFY(shape.match(first->baseName()).hasMatch());
        // An object that already exists is not taken over.
        const auto taken = createNamedEvent(QStringLiteral("Local\\SorvaniTest-taken"), true);
        // The first handle stays alive through the checks below. The mutex attempt fails on the
        // event's name too, so both kinds of object share one set of names.
        QVERIFY(taken);
        QVERIFY(!createNamedEvent(QStringLiteral("Local\\SorvaniTest-taken"), true));
        QVERIFY(!createNamedMutex(QStringLiteral("Local\\SorvaniTest-taken"), true));
        QVERIFY(namedObjectPath(QStringLiteral("Local\\.hidden")).isEmpty());
        QVERIFY(namedObjectPath(QStringLiteral("Local\\a/b")).isEmpty());
        QVERIFY(namedObjectPath(QStringLiteral("Global\\a")).isEmpty());
    }

    void argumentsArriveVerbatim() {
        FakeInstaller installer("log");
        // An empty current folder makes side effects visible: if a shell interpreted the
        // arguments, the files x and y would appear here.
        QTemporaryDir workingFolder;
        const QString previous = QDir::currentPath();
        QDir::setCurrent(workingFolder.path());
        auto handoff = InstallerHandoff::create();
        QFile leaked(QStringLiteral("leak.txt"));
        QVERIFY(leaked.open(QIODevice::WriteOnly)); // a descriptor the child must not inherit
        QString error;
        QVERIFY(handoff->start(program, {"/VERYSILENT", "; touch x", "$(touch y)", "a b"},
                               &error));
        QVERIFY(QTest::qWaitFor([&] { return handoff->installerFinished(); }, 10000));
        QDir::setCurrent(previous);
        QStringList lines = installer.lines();
        // The pid differs on each run. The remaining lines are compared as a whole, so an
        // unexpected additional line fails as surely as a missing one.
        lines.removeIf([](const QString& line) { return line.startsWith("pid "); });
        QCOMPARE(lines, (QStringList{"arg /VERYSILENT", "arg ; touch x", "arg $(touch y)",
                                     "arg a b", "arg /UPDATEREADYEVENT=" + handoff->baseName(),
                                     "started"}));
        QVERIFY(!QFile::exists(workingFolder.filePath("x")));
        QVERIFY(!QFile::exists(workingFolder.filePath("y")));

        // A handoff starts one installer in its life: a second start is refused even though the
        // first process has finished.
        QVERIFY(!handoff->start(program, {}, &error));
        QCOMPARE(error, QStringLiteral(u"安装程序未能启动，当前版本仍可继续使用。"));
        // A new handoff is needed here, or the refusal would come from the reuse and not from the
        // missing program.
        auto other = InstallerHandoff::create();
        QVERIFY(!other->start(workingFolder.filePath("missing"), {}, &error));
        QCOMPARE(error, QStringLiteral(u"安装程序未能启动，当前版本仍可继续使用。"));
    }

    void commitAfterReady() {
        FakeInstaller installer("ready-wait");
        auto handoff = InstallerHandoff::create();
        // Opened while the handoff still exists, so the test can read both events itself, the
        // cancel event even after the handoff is gone.
        const auto commitSeen = openNamedEvent(handoff->baseName() + "-Commit");
        const auto cancelSeen = openNamedEvent(handoff->baseName() + "-Cancel");
        QString error;
        QVERIFY(!handoff->commit(&error)); // nobody is ready yet
        QCOMPARE(error, notReady);
        QVERIFY(!namedEventSet(commitSeen));
        QVERIFY(handoff->start(program, {}, &error));
        QVERIFY(QTest::qWaitFor([&] { return handoff->ready(); }, 10000));
        QVERIFY(handoff->commit(&error));
        QVERIFY(installer.waitForLine("committed"));
        // Dropping a handoff normally signals cancel, as the next test shows. After a successful
        // commit it must not, or the installer would see both decisions.
        handoff.reset();
        QVERIFY(!namedEventSet(cancelSeen));
    }

    void droppedHandoffCancels() {
        FakeInstaller installer("ready-wait");
        auto handoff = InstallerHandoff::create();
        QVERIFY(handoff->start(program, {}));
        QVERIFY(QTest::qWaitFor([&] { return handoff->ready(); }, 10000));
        handoff.reset();
        QVERIFY(installer.waitForLine("cancelled"));
    }

    // Each script reaches ready first, so the refusals come from what happens between ready and
    // commit and not from a missing ready signal.
    void commitRefusals_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("message");
        QTest::newRow("installer ended after ready") << QByteArray("ready-exit") << notReady;
        QTest::newRow("installer holds the decision") << QByteArray("hold-decision") << closing;
        QTest::newRow("decision abandoned") << QByteArray("abandon-decision") << closing;
        QTest::newRow("cancel signalled") << QByteArray("ready-wait") << notReady;
    }
    void commitRefusals() {
        QFETCH(QByteArray, script);
        QFETCH(QString, message);
        FakeInstaller installer(script);
        auto handoff = InstallerHandoff::create();
        const auto commitSeen = openNamedEvent(handoff->baseName() + "-Commit");
        QVERIFY(handoff->start(program, {}));
        QVERIFY(QTest::qWaitFor([&] { return handoff->ready(); }, 10000));
        // These two scripts end by themselves. Without waiting for the exit, commit could still
        // meet a living process and the expected message would depend on timing.
        if (script == "ready-exit" || script == "abandon-decision")
            QVERIFY(QTest::qWaitFor([&] { return handoff->installerFinished(); }, 10000));
        if (script == "ready-wait")
            handoff->cancel();
        QString error;
        QVERIFY(!handoff->commit(&error));
        QCOMPARE(error, message);
        // A refusal must leave the commit event unset, otherwise the installer could go ahead
        // while the caller was told that it did not.
        QVERIFY(!namedEventSet(commitSeen));
        if (script == "abandon-decision") {
            // The abandoned mutex was released: the next try decides on the facts.
            QVERIFY(!handoff->commit(&error));
            QCOMPARE(error, notReady);
        }
    }

private:
    QTemporaryDir runtime_;
};

QTEST_GUILESS_MAIN(InstallerHandoffTest)
#include "tst_installer_handoff.moc"
