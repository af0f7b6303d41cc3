/*
 * Redirects the XDG folders and HOME into one temporary directory and launches processes with that
 * environment. Both ways of launching go through start, which keeps ownership of the process; run
 * then waits and collects the output. The listening checks find a socket in the private runtime
 * folder and try to connect to it, so they succeed only once a started process has opened one
 * there.
 */
#pragma once

// Runs the built program on private folders: its own data, configuration, runtime and home
// folders, so no start touches the user's instance, settings or login items. Every process
// started through it is killed when the fixture goes.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace sorvani::testing {

struct ProgramRun {
    int exitCode = -1;
    bool finished = false;
    QByteArray standardOutput;
    QByteArray standardError;
    qint64 elapsedMs = 0;
};

class ProgramFixture {
public:
    explicit ProgramFixture(QString program)
        : program_(std::move(program)) {
        // The folders must exist before the chmod below. The XDG rules want the runtime directory
        // accessible to its owner alone, hence 0700.
        for (const char* folder : {"data", "config", "config-dirs", "runtime", "home"})
            QDir().mkpath(root_.filePath(QLatin1String(folder)));
        ::chmod(QFile::encodeName(runtimeDirectory()).constData(), 0700);
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("XDG_DATA_HOME"),
                            root_.filePath(QStringLiteral("data")));
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        environment_.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                            root_.filePath(QStringLiteral("config-dirs")));
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory());
        environment_.insert(QStringLiteral("HOME"), root_.filePath(QStringLiteral("home")));
        environment_.remove(QStringLiteral("SORVANI_TEST_DATA_ROOT"));
    }

    // Runs before the members are destroyed, so each process gets up to five seconds to go before
    // root_ removes the folders it uses.
    ~ProgramFixture() {
        for (auto& process : processes_) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    ProgramFixture(const ProgramFixture&) = delete;
    ProgramFixture& operator=(const ProgramFixture&) = delete;

    QString program() const { return program_; }
    QString configHome() const { return root_.filePath(QStringLiteral("config")); }
    QString runtimeDirectory() const { return root_.filePath(QStringLiteral("runtime")); }
    QString dataRoot() const { return root_.filePath(QStringLiteral("data")); }
    // Changes made through this reference reach only processes started afterwards, because start
    // hands each one a copy.
    QProcessEnvironment& environment() { return environment_; }

    /// Starts the program and leaves it running.
    QProcess* start(const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(program_);
        process->setArguments(arguments);
        process->setProcessEnvironment(environment_);
        process->setWorkingDirectory(root_.path());
        process->start();
        process->waitForStarted(5000);
        processes_.push_back(std::move(process));
        // The fixture still owns the process. The pointer stays valid when the vector grows, since
        // only the unique_ptr moves.
        return processes_.back().get();
    }

    /// Runs the program to its end, or kills it after `timeoutMs`.
    ProgramRun run(const QStringList& arguments, int timeoutMs = 15000) {
        QElapsedTimer clock;
        clock.start();
        QProcess* process = start(arguments);
        ProgramRun result;
        result.finished = process->waitForFinished(timeoutMs);
        // Read before the kill, so a timed-out run reports roughly its start-up time plus
        // timeoutMs, without the time spent killing.
        result.elapsedMs = clock.elapsed();
        if (!result.finished) {
            process->kill();
            process->waitForFinished(5000);
        }
        // A process ended by a signal, including the kill above, counts as a crash exit, so its
        // code reads -1.
        result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        result.standardOutput = process->readAllStandardOutput();
        result.standardError = process->readAllStandardError();
        return result;
    }

    /// The one socket a running instance listens on, or empty.
    QString socketPath() const {
        // QDir::System is what makes the listing include sockets; a plain file listing leaves them
        // out.
        const QStringList names = QDir(runtimeDirectory()).entryList(QDir::System);
        for (const QString& name : names) {
            if (name.startsWith(QLatin1String("Sorvani.")))
                return QDir(runtimeDirectory()).filePath(name);
        }
        return QString();
    }

    /// Whether something accepts connections on the instance socket.
    bool accepting() const {
        const QString path = socketPath();
        if (path.isEmpty())
            return false;
        QLocalSocket socket;
        socket.connectToServer(path);
        // A socket file can outlive the process that made it, so only a completed connection
        // counts as listening.
        const bool connected = socket.waitForConnected(100);
        socket.abort();
        return connected;
    }

    /// Waits until a running instance listens; false after `timeoutMs`.
    bool waitUntilListening(int timeoutMs = 10000) const {
        QDeadlineTimer deadline(timeoutMs);
        // The deadline is checked between attempts only: the last one may overrun it by about 100
        // ms, and a timeout of 0 returns false without trying.
        while (!deadline.hasExpired()) {
            if (accepting())
                return true;
            QThread::msleep(5);
        }
        return false;
    }

private:
    QString program_;
    QTemporaryDir root_;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

} // namespace sorvani::testing
