/*
 * Shows an update's progress in its own window while a separate installer process works, and
 * trades plain files with that installer in one folder. A run checks its arguments and opens the
 * installer's process first, then shows the window, writes ready.txt and reads progress.txt ten
 * times a second. Each poll turns the last complete line into a stage and also asks whether the
 * installer still runs, so an installer that ends without a final word counts as a failure.
 * Closing the window ends the event loop, after which closed.txt is written.
 */
#include "application/update_progress_window.h"

#include "application/launcher.h"
#include "application/update_progress_window_seam.h"
#include "application/update_service.h"
#include "application/utility_windows.h"
#include "platform/windows_update_lifecycle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>

namespace sorvani::application {

namespace {

// Bytes read from the end of progress.txt in one poll, so a poll costs the same however long the
// file has grown.
constexpr qint64 kProgressReadLimit = 4096;

// QSaveFile writes to a temporary file and renames it on commit, so whoever watches the folder
// sees the marker whole or not at all.
bool writeMarker(const QDir& folder, const QString& name) {
    QSaveFile file(folder.filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write("1", 1) == 1 && file.commit();
}

/// The last line of progress.txt that an LF has ended, trimmed; empty when there is none. The
/// installer only appends, so the file's tail holds the line that counts.
QByteArray lastCompleteLine(const QDir& folder) {
    QFile file(folder.filePath(QStringLiteral("progress.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    const bool tail = size > kProgressReadLimit;
    if (tail && !file.seek(size - kProgressReadLimit))
        return {};
    const QByteArray bytes = file.read(kProgressReadLimit);
    const qsizetype end = bytes.lastIndexOf('\n');
    if (end < 0)
        return {};
    // With "10\n45\n7" end is 5 and start is 2, so mid(3, 2) gives "45" and the unfinished 7 waits
    // for a later poll. For the file's first line start is -1 and the slice begins at 0.
    const qsizetype start = bytes.lastIndexOf('\n', end - 1);
    // Read from the middle of the file, a line without an LF before it may be cut off.
    if (start < 0 && tail)
        return {};
    return bytes.mid(start + 1, end - start - 1).trimmed();
}

// An empty or unknown line leaves the state as it was, so the window keeps the last stage that was
// understood.
void applyLine(const QByteArray& line, UpdateState& state) {
    if (line.isEmpty())
        return;
    // "45" sets 45 percent; "101" matches the pattern but fails the bound below and changes
    // nothing; "4.5" matches neither the pattern nor a word.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,3}")));
    if (digits.match(QString::fromLatin1(line)).hasMatch()) {
        const int percent = line.toInt();
        if (percent <= 100) {
            state.stage = UpdateStages::Installing;
            state.progress = percent;
        }
    } else if (line == "restarting") {
        state.stage = UpdateStages::StartingNewVersion;
        // Replaces the last percentage, which would otherwise be carried over from the state being
        // edited.
        state.progress = -1;
    } else if (line == "succeeded") {
        state.stage = UpdateStages::Succeeded;
    } else if (line == "recovered") {
        state.stage = UpdateStages::PreviousVersionKept;
    } else if (line == "failed") {
        state.stage = UpdateStages::NewVersionDidNotOpen;
    }
}

// The stages that the installer's closing words lead to. The poll uses them to tell an installer
// that finished its report from one that just stopped.
bool finalStage(int stage) {
    return stage == UpdateStages::Succeeded || stage == UpdateStages::PreviousVersionKept ||
           stage == UpdateStages::NewVersionDidNotOpen;
}

} // namespace

UpdateProgressEnvironment defaultUpdateProgressEnvironment() {
    UpdateProgressEnvironment environment;
    environment.openInstaller = [](unsigned long processId) {
        return platform::openUpdateInstaller(processId);
    };
    environment.installerRunning = [](const std::shared_ptr<void>& process) {
        return platform::updateInstallerRunning(process);
    };
    environment.installedRoot = [](const QString& applicationPath, const RuntimeIdentity& identity) {
        return installedRootForApplication(applicationPath, identity);
    };
    environment.startDetached = [](const QString& program, const QStringList& arguments,
                                   const QString& workingFolder) {
        return QProcess::startDetached(program, arguments, workingFolder);
    };
    environment.exchangeFolder = [] { return QCoreApplication::applicationDirPath(); };
    return environment;
}

// The temporary environment lives until the inner call has returned, event loop included, so the
// callbacks there may hold it by reference.
int runUpdateProgressWindow(const QStringList& arguments) {
    return runUpdateProgressWindow(arguments, defaultUpdateProgressEnvironment());
}

int runUpdateProgressWindow(const QStringList& arguments,
                            const UpdateProgressEnvironment& environment) {
    if (arguments.size() != 6)
        return 2;
    const RuntimeIdentity identity = environment.identity;
    if (identity.distribution == RuntimeIdentity::MicrosoftStore)
        return 2;

    // toUInt() alone would also take a sign or surrounding spaces. "4294967296" passes the pattern
    // but overflows, so processIdRead stays false and no process is opened.
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    bool processIdRead = false;
    const uint processId = decimal.match(arguments.at(1)).hasMatch()
                               ? arguments.at(1).toUInt(&processIdRead, 10)
                               : 0;
    bool xRead = false;
    bool yRead = false;
    const int x = arguments.at(4).toInt(&xRead, 10);
    const int y = arguments.at(5).toInt(&yRead, 10);
    // Held until this function returns, so each poll asks about this same opened process instead
    // of looking its id up again.
    std::shared_ptr<void> installer;
    if (processIdRead && environment.openInstaller)
        installer = environment.openInstaller(processId);

    const QString version = arguments.at(2);
    if (!installer)
        return 2;
    // Anchored, so that no line end slips past the last digit.
    static const QRegularExpression versionPattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+(?:-(?:dev|test)\\.[0-9]+)?")));
    if (!versionPattern.match(version).hasMatch())
        return 2;
    // The folder's name is checked before a marker is written, so a copy started from another
    // place leaves no files there.
    const QDir folder(environment.exchangeFolder ? environment.exchangeFolder() : QString());
    if (folder.dirName() != QLatin1String("SorvaniUpdateUI"))
        return 2;

    UpdateWindow window(nullptr, identity);
    // The window is a local object; if Qt deleted it on close, it would be destroyed a second time
    // on return.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.onClosed = [] { QCoreApplication::quit(); };
    const QString applicationPath = arguments.at(3);
    window.onInstall = [&window, &environment, applicationPath, identity] {
        const QString root = environment.installedRoot
                                 ? environment.installedRoot(applicationPath, identity)
                                 : QString();
        // The launcher works in the installation it belongs to, not in the exchange folder.
        if (!root.isEmpty() && environment.startDetached &&
            environment.startDetached(QDir(root).filePath(QString::fromLatin1(launcherFileName)),
                                      {QStringLiteral("--retry-update")}, root)) {
            window.close();
            return;
        }
        // Reached when no installation root was found or the launcher did not start; the window
        // then stays open and shows the failure.
        UpdateState failed;
        failed.stage = UpdateStages::NewVersionDidNotOpen;
        window.present(failed);
    };

    UpdateState current;
    current.version = version;
    current.stage = UpdateStages::PreparingInstallation;
    window.present(current);
    // The window cannot be closed while it is busy: never put it where nobody can see it.
    if (xRead && yRead && QGuiApplication::screenAt(QPoint(x, y)))
        window.move(x, y);
    window.show();
    // Written after show(), so the marker stands for a window that is already up. Without it the
    // run ends here and closed.txt is not written either.
    if (!writeMarker(folder, QStringLiteral("ready.txt")))
        return 2;

    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        // Ask first whether the installer still runs: a final line it wrote just before it
        // ended is then already in the file.
        const bool running = environment.installerRunning && environment.installerRunning(installer);
        UpdateState next = current;
        applyLine(lastCompleteLine(folder), next);
        // The installer's own word, taken before the override below. If it dies at "60", this is
        // Installing while next.stage becomes NewVersionDidNotOpen, and that second value stops
        // the poll.
        const int lineStage = next.stage;
        if (!finalStage(next.stage) && !running)
            next.stage = UpdateStages::NewVersionDidNotOpen;
        if (!(next == current)) {
            current = next;
            window.present(current);
        }
        if (finalStage(lineStage) || current.stage == UpdateStages::NewVersionDidNotOpen) {
            poll.stop();
            // Success closes the window after 1.8 seconds; the other endings set no timer, so
            // their message stays.
            if (current.stage == UpdateStages::Succeeded)
                QTimer::singleShot(1800, &window, [&window] { window.close(); });
        }
    });
    poll.start();
    const int code = QCoreApplication::exec();
    poll.stop();
    writeMarker(folder, QStringLiteral("closed.txt"));
    return code;
}

} // namespace sorvani::application
