// The update progress window mode end to end: a copy of a stand-in program in a
// SorvaniUpdateUI folder, a `sleep` child as the installer, and the files between them.

#include "support/window_waits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifndef SORVANI_UPDATE_PROGRESS_HOST
#error "SORVANI_UPDATE_PROGRESS_HOST must name the stand-in program"
#endif

namespace {

// A line the mode prints has three fields split by '|': title, percentage and body. The middle one
// is empty here because no percentage is shown.
const QString kNotOpened = QStringLiteral("更新未完成||未能自动打开 Sorvani。请从开始菜单重新打开。");

/// The exchange folder with the program copied in, the installer and the running mode.
struct Run {
    // The order matters: the folder and the copy must exist before the mode starts, and the
    // installer must be running because its process id is one of the mode's arguments.
    explicit Run(const QString& installedRoot = QString()) {
        QDir(root.path()).mkpath(QStringLiteral("SorvaniUpdateUI"));
        folder = QDir(root.filePath(QStringLiteral("SorvaniUpdateUI")));
        const QString copy = folder.filePath(QStringLiteral("Sorvani"));
        // Kept for the tests to check, since a QVERIFY in a constructor could only leave the
        // constructor and the test would go on.
        copied = QFile::copy(QStringLiteral(SORVANI_UPDATE_PROGRESS_HOST), copy);
        installer.start(QStringLiteral("sleep"), {QStringLiteral("120")});
        // Before the child has started, processId() is 0 and the mode would be handed a process id
        // that is not the installer's.
        installer.waitForStarted();
        // setProcessEnvironment() replaces the whole environment, so the extra variable goes into
        // a copy of the system one; otherwise settings such as the display would be lost.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!installedRoot.isEmpty())
            environment.insert(QStringLiteral("SORVANI_TEST_INSTALLED_ROOT"), installedRoot);
        mode.setProcessEnvironment(environment);
        mode.setProcessChannelMode(QProcess::SeparateChannels);
        mode.setReadChannel(QProcess::StandardOutput);
        mode.start(copy, {QStringLiteral("--update-progress-window"),
                          QString::number(installer.processId()), QStringLiteral("1.2.0"),
                          QStringLiteral("/opt/sorvani/1.2.0/Sorvani"), QStringLiteral("120"),
                          QStringLiteral("90")});
    }
    // A failed QVERIFY returns early from a test, so whatever still runs is ended here. Both
    // processes are gone before the members are destroyed and the temporary folder is removed.
    ~Run() {
        for (QProcess* process : {&mode, &installer}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Appends, so earlier progress lines stay in the file. The first call creates it, and the
    // bytes are flushed when `file` goes out of scope, before this returns.
    void write(const QByteArray& bytes) {
        QFile file(folder.filePath(QStringLiteral("progress.txt")));
        if (file.open(QIODevice::Append))
            file.write(bytes);
    }
    /// Waits until the window shows `wanted`; false on timeout.
    bool shows(const QString& wanted, int timeoutMs = kExposeTimeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            // Drains the lines that have arrived and keeps the last, so a state that was passed
            // quickly can be overwritten unseen. `seen` outlives the call: a state already read
            // matches at once next time.
            while (mode.canReadLine())
                seen = QString::fromUtf8(mode.readLine()).trimmed();
            if (seen == wanted)
                return true;
            // Checked after the comparison, so a line printed just before the process ended still
            // counts.
            if (mode.state() == QProcess::NotRunning)
                return false;
            // Waits in short slices so that the time limit and the process state are looked at
            // again even when nothing is printed.
            mode.waitForReadyRead(50);
        }
        return false;
    }
    QByteArray file(const QString& name) const {
        QFile marker(folder.filePath(name));
        // The marker text tells a file that does not exist from one that is empty.
        return marker.open(QIODevice::ReadOnly) ? marker.readAll() : QByteArray("<missing>");
    }

    // Declared first and so destroyed last, after the two processes that use the folder.
    QTemporaryDir root;
    QDir folder;
    bool copied = false;
    QProcess installer;
    QProcess mode;
    QString seen;
};

} // namespace

class UpdateProgressX11Test : public QObject {
    Q_OBJECT
private slots:
    void installsAndClosesItself() {
        Run run;
        QVERIFY(run.copied);
        QVERIFY(run.mode.waitForStarted());
        QVERIFY(run.shows(QStringLiteral("正在准备安装…||")));
        // Another process writes this file, perhaps a little after the window text appears, so it
        // is polled instead of read once.
        QTRY_COMPARE_WITH_TIMEOUT(run.file("ready.txt"), QByteArray("1"), kExposeTimeoutMs);
        QCOMPARE(run.file("closed.txt"), QByteArray("<missing>"));
        run.write("10\n");
        QVERIFY(run.shows(QStringLiteral("正在安装更新|10%|")));
        run.write("50\n");
        QVERIFY(run.shows(QStringLiteral("正在安装更新|50%|")));
        run.write("restarting\n");
        QVERIFY(run.shows(QStringLiteral("正在启动新版…||")));
        run.write("succeeded\n");
        QVERIFY(run.shows(QStringLiteral("更新成功||已更新到 1.2.0。")));
        QElapsedTimer sinceSuccess;
        sinceSuccess.start();
        QVERIFY(run.mode.waitForFinished(10000));
        // The result must stay on screen for at least 1.6 seconds and then go without any input;
        // the upper bound catches a window that lingers.
        QVERIFY2(sinceSuccess.elapsed() >= 1600 && sinceSuccess.elapsed() < 5000,
                 qPrintable(QString::number(sinceSuccess.elapsed())));
        QCOMPARE(run.mode.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.mode.exitCode(), 0);
        QCOMPARE(run.file("closed.txt"), QByteArray("1"));
    }

    // The last line in progress.txt stays at 50, so the mode can learn of the failure only from
    // the end of the process whose id it was given.
    void installerKilledAt50StaysOpenUntilClosed() {
        Run run;
        QVERIFY(run.copied);
        QVERIFY(run.shows(QStringLiteral("正在准备安装…||")));
        run.write("50\n");
        QVERIFY(run.shows(QStringLiteral("正在安装更新|50%|")));
        run.installer.kill();
        // Also reaps the child. Until then a killed process remains as a zombie and its id still
        // looks alive.
        QVERIFY(run.installer.waitForFinished(5000));
        QVERIFY(run.shows(kNotOpened));
        // Still running after 700 ms means the failure does not close by itself, unlike success.
        // closed.txt must not appear before the close command.
        QVERIFY(!run.mode.waitForFinished(700));
        QCOMPARE(run.file("closed.txt"), QByteArray("<missing>"));
        run.mode.write("close\n");
        QVERIFY(run.mode.waitForFinished(10000));
        QCOMPARE(run.mode.exitCode(), 0);
        QCOMPARE(run.file("closed.txt"), QByteArray("1"));
    }

    // A shell script takes the launcher's place and records its working directory and arguments,
    // which is how the test sees what retry started and where.
    void retryStartsTheLauncherInTheInstallation() {
        QTemporaryDir installation;
        const QString record = installation.filePath(QStringLiteral("launched.txt"));
        QFile launcher(installation.filePath(QStringLiteral("SorvaniLauncher")));
        QVERIFY(launcher.open(QIODevice::WriteOnly));
        // Writes to a '.part' file and renames it at the end, so once the record exists it holds
        // both lines.
        launcher.write(QStringLiteral("#!/bin/sh\npwd > '%1.part'\necho \"$@\" >> '%1.part'\nmv '%1.part' '%1'\n")
                           .arg(record)
                           .toUtf8());
        // Closing flushes the script, and Linux refuses to execute a file that is still open for
        // writing.
        launcher.close();
        launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        Run run(installation.path());
        QVERIFY(run.copied);
        QVERIFY(run.shows(QStringLiteral("正在准备安装…||")));
        run.write("recovered\n");
        QVERIFY(run.shows(QStringLiteral("更新未完成||已恢复原版本。可以重试更新。")));
        run.mode.write("retry\n");
        QVERIFY(run.mode.waitForFinished(10000));
        QCOMPARE(run.mode.exitCode(), 0);
        QCOMPARE(run.file("closed.txt"), QByteArray("1"));
        // The launcher is a process of its own and may finish after the mode has exited.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), kExposeTimeoutMs);
        QFile recorded(record);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = recorded.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // Canonical paths are compared because the temporary folder may be reached through a
        // symbolic link that one side has resolved.
        QCOMPARE(QDir(QString::fromUtf8(lines.at(0))).canonicalPath(), QDir(installation.path()).canonicalPath());
        QCOMPARE(lines.at(1), QByteArray("--retry-update"));
    }

    // With no installation root set, retry has nothing to start: the window changes to the failure
    // text and stays until it is told to close.
    void retryWithoutAnInstallationShowsTheFailure() {
        Run run;
        QVERIFY(run.copied);
        QVERIFY(run.shows(QStringLiteral("正在准备安装…||")));
        run.write("recovered\n");
        QVERIFY(run.shows(QStringLiteral("更新未完成||已恢复原版本。可以重试更新。")));
        run.mode.write("retry\n");
        QVERIFY(run.shows(kNotOpened));
        QVERIFY(!run.mode.waitForFinished(500));
        run.mode.write("close\n");
        QVERIFY(run.mode.waitForFinished(10000));
        QCOMPARE(run.mode.exitCode(), 0);
    }
};

// No GUI application is needed here, because the windows belong to the child process.
QTEST_GUILESS_MAIN(UpdateProgressX11Test)
#include "tst_update_progress_x11.moc"
