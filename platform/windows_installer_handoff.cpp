/*
 * Lets this process and an installer it starts agree on whether the update goes ahead, through
 * three named events and a mutex. create() makes all four or fails, start() launches the installer
 * with the base name on its command line, and ready() and installerFinished() report its state.
 * commit() gives the go-ahead under the mutex; cancel(), or destruction without a commit, signals
 * the opposite.
 */
#include "platform/windows_installer_handoff.h"

#include "platform/named_objects.h"

#include <QUuid>

namespace sorvani::platform {

namespace {

bool refuse(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

const QString notStartedText = QStringLiteral(u"安装程序未能启动，当前版本仍可继续使用。");

} // namespace

std::unique_ptr<InstallerHandoff> InstallerHandoff::create(QString* error) {
    std::unique_ptr<InstallerHandoff> handoff(new InstallerHandoff);
    // The random part gives each handoff its own names. The ready event bears the base name
    // itself, the others add a suffix.
    handoff->baseName_ = QStringLiteral("Local\\SorvaniUpdate-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Every object must be new: one that existed belongs to somebody else.
    handoff->readyEvent_ = createNamedEvent(handoff->baseName_, true);
    handoff->commitEvent_ = createNamedEvent(handoff->baseName_ + QStringLiteral("-Commit"), true);
    handoff->cancelEvent_ = createNamedEvent(handoff->baseName_ + QStringLiteral("-Cancel"), true);
    handoff->decisionMutex_ =
        createNamedMutex(handoff->baseName_ + QStringLiteral("-Decision"), true);
    if (handoff->readyEvent_ && handoff->commitEvent_ && handoff->cancelEvent_ &&
        handoff->decisionMutex_)
        return handoff;
    refuse(error, QStringLiteral(u"无法建立安装程序交接，当前版本仍可继续使用。"));
    return nullptr;
}

InstallerHandoff::~InstallerHandoff() {
    // Signalled while the handle is still open, so that an installer waiting on the event learns
    // that no commit will follow.
    if (!committed_ && cancelEvent_)
        setNamedEvent(cancelEvent_);
    installerProcess_.reset();
    decisionMutex_.reset();
    cancelEvent_.reset();
    commitEvent_.reset();
    readyEvent_.reset();
}

bool InstallerHandoff::start(const QString& program, const QStringList& arguments,
                             QString* error) {
    QStringList withEvent = arguments;
    withEvent.append(QStringLiteral("/UPDATEREADYEVENT=") + baseName_);
    if (installerProcess_)
        return refuse(error, notStartedText);
    bool started = false;
    std::shared_ptr<void> process = spawnProcess(program, withEvent, QString(), nullptr, &started);
    if (!started)
        return refuse(error, notStartedText);
    // The installer was started but cannot be watched, so it is told to cancel.
    if (!process) {
        cancel();
        return refuse(error, QStringLiteral(u"无法跟踪安装程序，已取消本次更新。"));
    }
    installerProcess_ = std::move(process);
    return true;
}

bool InstallerHandoff::ready() const {
    return readyEvent_ && namedEventSet(readyEvent_);
}

bool InstallerHandoff::installerFinished() const {
    // Also false when no installer is being tracked.
    return installerProcess_ && !processRunning(installerProcess_);
}

bool InstallerHandoff::commit(QString* error) {
    const MutexWait wait = tryLockNamedMutex(decisionMutex_);
    if (wait != MutexWait::Acquired) {
        // An abandoned mutex, left by a holder that ended without releasing it, now belongs to
        // this caller and has to be released, but the commit is still refused.
        if (wait == MutexWait::Abandoned)
            unlockNamedMutex(decisionMutex_);
        return refuse(error, QStringLiteral(u"安装交接正在结束，当前版本仍可继续使用。"));
    }
    // The commit event is set last, and only if all the checks before it pass. Holding the mutex
    // keeps another holder from deciding in between.
    const bool commits = ready() && (!installerProcess_ || processRunning(installerProcess_)) &&
                         !(cancelEvent_ && namedEventSet(cancelEvent_)) &&
                         setNamedEvent(commitEvent_);
    unlockNamedMutex(decisionMutex_);
    if (!commits)
        return refuse(error, QStringLiteral(u"安装程序尚未就绪或已取消，当前版本仍可继续使用。"));
    // From here on the destructor no longer signals cancel.
    committed_ = true;
    return true;
}

void InstallerHandoff::cancel() {
    if (cancelEvent_)
        setNamedEvent(cancelEvent_);
}

} // namespace sorvani::platform
