/*
 * Runs the GUI program from the command line to the exit code. A start that finds the instance
 * lock taken forwards its command and leaves; the one that gets the lock opens the server, creates
 * the controller and enters the event loop. A pending-update start first signals the installer and
 * polls until its version is the installed one. Timers and callbacks hold references to locals of
 * runInstance(), so those locals must outlive the event loop and go in a fixed order.
 */
#include "application/main_instance.h"

#include "application/controller.h"
#include "application/product_stats.h"
#include "application/update_cleanup.h"
#include "application/update_service.h"
#include "platform/named_objects.h"
#include "platform/windows_update_startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QLockFile>
#include <QMessageBox>
#include <QTimer>

#include <memory>
#include <optional>

namespace sorvani::application {

namespace {

// exec() runs an event loop of its own, so a box works before application.exec() has begun and
// holds the caller until it is closed.
void showBox(QMessageBox::Icon icon, const RuntimeIdentity& identity, const QString& text) {
    QMessageBox box(icon, identity.applicationName(), text, QMessageBox::Ok);
    box.setDefaultButton(static_cast<QPushButton*>(nullptr));
    box.exec();
}

// The callbacks keep a reference to the controller, so the target must not be called once the
// controller is gone.
CommandTarget targetOf(Controller& controller) {
    CommandTarget target;
    target.importFiles = [&controller](const QStringList& files) { controller.importFiles(files); };
    target.retryUpdate = [&controller] { controller.retryUpdate(); };
    target.capture = [&controller](const QString& trigger) { controller.capture(trigger); };
    target.showSettings = [&controller] { controller.showSettings(); };
    target.showMenu = [&controller] { controller.showMenu(); };
    return target;
}

} // namespace

int runInstance(QApplication& application, const RuntimeIdentity& identity,
                const QElapsedTimer& startClock, const QStringList& arguments, bool pendingUpdate,
                const PendingUpdateStart* pending) {
    auto command = std::make_unique<QJsonObject>(
        commandMessage(arguments, QDir::currentPath(), pendingUpdate));
    const QByteArray message = serializedCommand(*command);
    // The same limit the server applies, checked before anything is locked or sent. For instance,
    // 2000 paths of 140 bytes make 280000 bytes, over the 262144 allowed, and even a first start
    // then ends with code 2.
    if (message.size() > maximumCommandBytes) {
        qWarning("Command message of %lld bytes exceeds the limit.", qlonglong(message.size()));
        showBox(QMessageBox::Warning, identity, QStringLiteral("所选文件列表过长，本次未导入。"));
        return 2;
    }

    const QString dataDirectory = identity.dataDirectory();
    // QLockFile does not create missing folders, so the directory has to exist before the lock is
    // tried.
    QDir().mkpath(dataDirectory);
    auto lock = std::make_unique<QLockFile>(dataDirectory + QStringLiteral("/instance.lock"));
    // An instance runs for days: only a lock whose process is gone is stale, never an old one.
    lock->setStaleLockTime(0);
    const QString socketPath = instanceSocketPath(instanceServerName(identity));
    // Does not wait: a held lock means another instance is there to take the command. A
    // pending-update start neither forwards nor shows a box.
    if (!lock->tryLock(0)) {
        if (pendingUpdate)
            return 1;
        if (forwardCommand(socketPath, message))
            return 0;
        qWarning("The running instance did not accept the command.");
        showBox(QMessageBox::Warning, identity,
                QStringLiteral("已有 ") + identity.applicationName() +
                    QStringLiteral(" 正在运行，但暂时无法响应。"));
        return 1;
    }

    auto server = std::make_unique<InstanceServer>();
    QString listenError;
    if (!server->listen(socketPath, &listenError)) {
        qWarning().noquote() << "Local instance server:" << listenError;
        if (!pendingUpdate)
            showBox(QMessageBox::Critical, identity,
                    QStringLiteral("无法建立本机应用通信：") + listenError);
        return 1;
    }

    // The statistics tell a fresh install from a reinstall by whether settings were there first.
    const bool settingsExisted = QFileInfo::exists(identity.settingsFilePath());
    // Declared before the controller, so an early return also destroys the controller, which is
    // handed a bare pointer to it, first.
    std::unique_ptr<ProductStats> statistics;
    auto controller = std::make_unique<Controller>(false, nullptr);
    bool started = false;
    const CommandTarget target = targetOf(*controller);
    server->setContext(controller.get());
    // The server already listens while a pending update waits, but messages are refused until the
    // controller has started.
    server->accepting = [&started] { return started; };
    server->onCommand = [&target](const QJsonObject& received) {
        dispatchCommand(received, false, target);
    };

    const auto startInstance = [&] {
        controller->start(false);
        started = true;
        if (const QUrl endpoint = compiledProductStatsEndpoint(); !endpoint.isEmpty()) {
            // Taken before the installation record is read, so that work does not count as
            // start-up time.
            const long long startupMs = startClock.elapsed();
            StatsStartupEvidence evidence;
            if (identity.distribution == RuntimeIdentity::Direct) {
                const QString root =
                    installedRootForApplication(QCoreApplication::applicationFilePath(), identity);
                if (!root.isEmpty())
                    evidence = productStatsStartupEvidence(
                        QDir(root).filePath(QStringLiteral("active.ini")), identity.formalVersion(),
                        settingsExisted);
            }
            statistics = std::make_unique<ProductStats>(
                productStatsStorePath(identity), productStatsDimensions(identity), endpoint,
                [] { return QDateTime::currentDateTimeUtc(); });
            statistics->started(evidence, startupMs);
            controller->setProductStats(statistics.get());
        }
        // Runs from the event loop and reads `command` and `target` by reference; destroying the
        // controller cancels it.
        QTimer::singleShot(100, controller.get(),
                           [&target, &command] { dispatchCommand(*command, true, target); });
        if (identity.distribution == RuntimeIdentity::Direct) {
            // Old versions and kept installers go once the start has settled; nobody waits.
            QTimer::singleShot(150, controller.get(), [identity] {
                // The job owns copies of the path and identity, because it can still be running
                // after runInstance() has returned.
                QThreadPool::globalInstance()->start(
                    [path = QCoreApplication::applicationFilePath(), identity] {
                        cleanupCompletedUpdate(path, identity);
                    });
            });
        }
    };

    std::unique_ptr<QTimer> pendingWait;
    if (pending) {
        controller->prepareUpdateStartup();
        const QString applicationPath = QCoreApplication::applicationFilePath();
        // For `/opt/app/versions/1.4.0/program` the version directory is
        // `/opt/app/versions/1.4.0`, the root is `/opt/app` and the marker is
        // `/opt/app/active.next-1.4.0.tmp`. A program too close to the file system root makes
        // `versions` equal `root` and is turned away.
        const QFileInfo versionDirectory(QFileInfo(applicationPath).absolutePath());
        const QFileInfo versions(versionDirectory.absolutePath());
        const QFileInfo root(versions.absolutePath());
        if (!versions.isDir() || !root.isDir() || versions == root)
            return 2;
        const QString marker = QDir(root.absoluteFilePath())
                                   .filePath(QStringLiteral("active.next-") +
                                             versionDirectory.fileName() + QStringLiteral(".tmp"));
        pendingWait = std::make_unique<QTimer>();
        pendingWait->setInterval(100);
        auto signalled = std::make_shared<bool>(false);
        // The signal goes out on the first tick, not before exec(), so it tells the installer that
        // the event loop is running, and exit() has a loop to end. The timer is stopped here but
        // not deleted, since this code runs inside its own signal.
        QObject::connect(pendingWait.get(), &QTimer::timeout, controller.get(), [&, signalled, marker,
                                                                                applicationPath] {
            if (!*signalled) {
                *signalled = true;
                if (!platform::signalUpdateStartup(pending->startupEvent)) {
                    pendingWait->stop();
                    application.exit(2);
                    return;
                }
            }
            // Tested before the marker and the installer: both may be gone once the switch has
            // succeeded, which would otherwise look like a failure.
            if (!installedRootForApplication(applicationPath, identity).isEmpty()) {
                pendingWait->stop();
                startInstance();
                return;
            }
            // Waiting makes sense only while the installer is still switching to this version.
            if (!QFileInfo::exists(marker) || !platform::processRunning(pending->installer)) {
                pendingWait->stop();
                application.exit(2);
            }
        });
        pendingWait->start();
    } else {
        startInstance();
    }

    const int code = application.exec();
    pendingWait.reset();

    // The controller goes first because it uses the statistics and is the context of the server
    // and the timers. The lock goes last: released earlier, it would let a new start remove the
    // socket file or open the statistics store while this instance still uses them.
    controller.reset();
    statistics.reset();
    server.reset();
    command.reset();
    lock.reset();
    return code;
}

} // namespace sorvani::application
