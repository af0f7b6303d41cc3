/*
 * Turns names into small files in a private per-user folder and hands them out as opaque shared
 * handles. The size and content of a file carry the state: an event counts as set once the file
 * holds a byte, and a mutex pairs a kernel file lock with the holder's pid. Creating and opening
 * both pass through one path check and one open routine, and a handle's destructor does the
 * cleanup. Processes, whether started here or opened by pid, are held through a pidfd that
 * waiting, polling and killing share.
 */
#include "platform/named_objects.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace sorvani::platform {

namespace {

// Held behind shared_ptr<void>, which still runs this destructor because make_shared recorded the
// real type. The unlink goes by path, so other handles already open keep working on the removed
// file, while a later create under the same name makes a new one.
struct NamedObject {
    int fd = -1;
    int watch = -1;
    QByteArray path;
    // Stays false for a handle that opened or took over an existing file, so letting go of that
    // handle leaves the file in place.
    bool created = false;
    ~NamedObject() {
        if (watch >= 0)
            ::close(watch);
        if (created)
            ::unlink(path.constData());
        if (fd >= 0)
            ::close(fd);
    }
};

// Letting go of the handle just closes the pidfd; it neither ends nor reaps the process.
struct Process {
    int fd = -1;
    pid_t pid = 0;
    bool child = false;
    bool ended = false;
    ~Process() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The cast is unchecked: passing a process handle here, or an event or mutex handle to process(),
// is undefined behaviour. A null handle gives a null pointer, which callers test.
NamedObject* object(const std::shared_ptr<void>& handle) {
    return static_cast<NamedObject*>(handle.get());
}

Process* process(const std::shared_ptr<void>& handle) {
    return static_cast<Process*>(handle.get());
}

QString objectFolder() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return QString();
    const QString folder = QDir(runtime).filePath(QStringLiteral("sorvani-objects"));
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // lstat does not follow links, so a symbolic link in place of the folder is refused. A mode of
    // 0755 leaves 055 after the mask and is refused too; 0700 leaves 0.
    struct stat status {};
    // Ours alone: a folder others can write or that is not ours would let them plant names.
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return QString();
    return folder;
}

std::shared_ptr<void> openObject(const QString& name, int flags) {
    const QString path = namedObjectPath(name);
    if (path.isEmpty())
        return nullptr;
    auto handle = std::make_shared<NamedObject>();
    handle->path = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps the
    // descriptor, and with it any lock, out of programs started later.
    handle->fd = ::open(handle->path.constData(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (handle->fd < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(handle->fd, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    handle->created = (flags & O_CREAT) != 0;
    return handle;
}

int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

QString namedObjectPath(const QString& name) {
    // The class has no slash and the first character cannot be a dot, so the result stays directly
    // inside the folder: "Local\a.b" gives the file "a.b", while "Local\..\x" is refused.
    static const QRegularExpression pattern(
        QStringLiteral("^Local\\\\([A-Za-z0-9_-][A-Za-z0-9._-]*)$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return QString();
    const QString folder = objectFolder();
    if (folder.isEmpty())
        return QString();
    return QDir(folder).filePath(match.captured(1));
}

std::shared_ptr<void> createNamedEvent(const QString& name, bool mustBeNew) {
    std::shared_ptr<void> handle = openObject(name, O_CREAT | O_EXCL);
    if (!handle && !mustBeNew && errno == EEXIST) {
        // An earlier run left the name behind: take it over, not signalled.
        handle = openObject(name, 0);
        if (handle && ::ftruncate(object(handle)->fd, 0) != 0)
            return nullptr;
    }
    return handle;
}

std::shared_ptr<void> openNamedEvent(const QString& name) {
    return openObject(name, 0);
}

bool setNamedEvent(const std::shared_ptr<void>& event) {
    NamedObject* target = object(event);
    // Writing at offset 0 keeps a repeated set at one byte, so setting twice equals setting once.
    return target && ::pwrite(target->fd, "1", 1, 0) == 1 && ::fsync(target->fd) == 0;
}

bool namedEventSet(const std::shared_ptr<void>& event) {
    NamedObject* target = object(event);
    char byte = 0;
    // An empty file reads 0 bytes and counts as not set; reading at a fixed offset leaves the
    // event set for the next look.
    return target && ::pread(target->fd, &byte, 1, 0) == 1;
}

std::shared_ptr<void> createNamedMutex(const QString& name, bool mustBeNew) {
    std::shared_ptr<void> handle = openObject(name, O_CREAT | O_EXCL);
    if (!handle && !mustBeNew && errno == EEXIST)
        handle = openObject(name, 0);
    return handle;
}

std::shared_ptr<void> openNamedMutex(const QString& name) {
    return openObject(name, 0);
}

// The lock belongs to the open file, not to the process, so a second handle opened on the same
// name gets Busy even within one process.
MutexWait tryLockNamedMutex(const std::shared_ptr<void>& mutex) {
    NamedObject* target = object(mutex);
    if (!target)
        return MutexWait::Failed;
    if (::flock(target->fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? MutexWait::Busy : MutexWait::Failed;
    char previous[32] = {};
    // Must come before the truncation below, which erases the previous holder's pid. If that
    // holder left "1234", left is 4 and the result is Abandoned; after a clean unlock it is 0 and
    // the result is Acquired.
    const ssize_t left = ::pread(target->fd, previous, sizeof previous - 1, 0);
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    if (::ftruncate(target->fd, 0) != 0 || ::pwrite(target->fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
        ::flock(target->fd, LOCK_UN);
        return MutexWait::Failed;
    }
    return left > 0 ? MutexWait::Abandoned : MutexWait::Acquired;
}

void unlockNamedMutex(const std::shared_ptr<void>& mutex) {
    NamedObject* target = object(mutex);
    if (!target)
        return;
    // Clears the pid while the lock is still held; after unlocking, this could wipe the pid a new
    // holder has just written.
    if (::ftruncate(target->fd, 0) != 0) {
        // The pid stays behind; the next holder takes the mutex as abandoned.
    }
    ::flock(target->fd, LOCK_UN);
}

std::shared_ptr<void> spawnProcess(const QString& program, const QStringList& arguments,
                                   const QString& workingDirectory, long long* processId,
                                   bool* started) {
    if (started)
        *started = false;
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    // Pointers are taken after storage is complete, since a growing vector could move its
    // elements. storage has to outlive the posix_spawn call.
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const QByteArray directory = QFile::encodeName(workingDirectory);
    // The child changes folder before it executes the program, so a relative program path is
    // resolved against workingDirectory. PATH is not searched.
    if (!workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    // Ignored signals and the signal mask survive an exec, so the child gets default SIGPIPE and
    // SIGCHLD handling and an empty mask whatever this process has set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, storage.front().constData(), &actions, &attributes,
                                   argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return nullptr;
    if (started)
        *started = true;
    auto handle = std::make_shared<Process>();
    handle->pid = pid;
    handle->child = true;
    // Our child cannot be reaped before we wait for it, so the pid still names it here.
    handle->fd = pidfdOpen(pid);
    if (handle->fd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    ::fcntl(handle->fd, F_SETFD, FD_CLOEXEC);
    if (processId)
        *processId = pid;
    return handle;
}

std::shared_ptr<void> openProcess(unsigned long processId) {
    // A larger value would change in the cast to pid_t; 4294967295, for example, would become -1.
    if (processId == 0 || processId > INT_MAX)
        return nullptr;
    auto handle = std::make_shared<Process>();
    handle->pid = pid_t(processId);
    handle->fd = pidfdOpen(handle->pid);
    if (handle->fd < 0)
        return nullptr;
    return handle;
}

bool waitForProcess(const std::shared_ptr<void>& handle, int timeoutMs) {
    Process* target = process(handle);
    if (!target)
        return true;
    // The end is remembered, so a child is not waited for again after it has been reaped.
    if (target->ended)
        return true;
    pollfd entry{target->fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout and a failed poll both report "not ended", whereas a null handle above counts as
    // ended.
    if (ready <= 0)
        return false;
    target->ended = true;
    if (target->child) {
        siginfo_t info{};
        ::waitid(P_PIDFD, id_t(target->fd), &info, WEXITED | WNOHANG);
    }
    return true;
}

bool processRunning(const std::shared_ptr<void>& handle) {
    return process(handle) && !waitForProcess(handle, 0);
}

bool killProcess(const std::shared_ptr<void>& handle) {
    Process* target = process(handle);
    // The signal goes through the pidfd, so it cannot hit another process that has since received
    // the same pid.
    return target && ::syscall(SYS_pidfd_send_signal, target->fd, SIGKILL, nullptr, 0) == 0;
}

int processDescriptor(const std::shared_ptr<void>& handle) {
    Process* target = process(handle);
    return target ? target->fd : -1;
}

int watchNamedEvent(const std::shared_ptr<void>& event) {
    NamedObject* target = object(event);
    if (!target)
        return -1;
    // The descriptor is created once per handle and stays owned by it, so callers must not close
    // it. Readiness is just a hint: closing a writable handle also triggers it, and a set made
    // before the watch existed does not, so check namedEventSet as well.
    if (target->watch < 0) {
        target->watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (target->watch >= 0 &&
            ::inotify_add_watch(target->watch, target->path.constData(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            ::close(target->watch);
            target->watch = -1;
        }
    }
    return target->watch;
}

} // namespace sorvani::platform
