#pragma once

// Named events and mutexes shared with the installer, and processes watched through a pidfd.
// A name "Local\X" is the file X in the folder "sorvani-objects" of the runtime location
// (created 0700 and required to be ours); X may hold only [A-Za-z0-9._-] and must not start
// with a dot.
// Event: the file, created exclusively; set writes a byte, a zero-time wait reads it.
// Mutex: flock(LOCK_EX | LOCK_NB) on the file; the holder writes its pid and clears it on
// release, so a pid found by the next holder means the last one died holding it (abandoned).

#include <QString>
#include <QStringList>

#include <memory>

namespace sorvani::platform {

// The file behind a "Local\" name, or empty when the name or the folder is not acceptable.
QString namedObjectPath(const QString& name);

// Creates the object; empty when it cannot be created or, with mustBeNew, when it existed.
// The creator's handle removes the file when its last owner lets go.
std::shared_ptr<void> createNamedEvent(const QString& name, bool mustBeNew);
std::shared_ptr<void> openNamedEvent(const QString& name);
bool setNamedEvent(const std::shared_ptr<void>& event);
bool namedEventSet(const std::shared_ptr<void>& event);

std::shared_ptr<void> createNamedMutex(const QString& name, bool mustBeNew);
std::shared_ptr<void> openNamedMutex(const QString& name);
enum class MutexWait { Acquired, Abandoned, Busy, Failed };
// Never waits. Abandoned also makes the caller the owner.
MutexWait tryLockNamedMutex(const std::shared_ptr<void>& mutex);
void unlockNamedMutex(const std::shared_ptr<void>& mutex);

// Starts program with exactly these arguments (no shell), in its own session, with every
// descriptor above 2 closed, in workingDirectory (empty: the current one). Returns a pidfd
// owner taken before the child can be reaped; empty on failure.
// started tells a start that failed from one whose process could not be tracked (and was
// killed at once).
std::shared_ptr<void> spawnProcess(const QString& program, const QStringList& arguments,
                                   const QString& workingDirectory, long long* processId = nullptr,
                                   bool* started = nullptr);
// A pidfd for a process that is not our child. Refuses pid 0 and pids above INT_MAX.
std::shared_ptr<void> openProcess(unsigned long processId);
// True while the process runs; reaps our own child once it has ended.
bool processRunning(const std::shared_ptr<void>& process);
// Waits up to timeoutMs for the process to end (0: just look). True when it ended.
bool waitForProcess(const std::shared_ptr<void>& process, int timeoutMs);
// The stand-in for "terminate with exit code 4": SIGKILL.
bool killProcess(const std::shared_ptr<void>& process);
int processDescriptor(const std::shared_ptr<void>& process);
// A descriptor that becomes readable when the event file changes (inotify), or -1.
int watchNamedEvent(const std::shared_ptr<void>& event);

} // namespace sorvani::platform
