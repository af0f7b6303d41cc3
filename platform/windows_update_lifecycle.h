#pragma once

// The program's side of an installer's run: following the installer process while it works.

#include <memory>

namespace sorvani::platform {

/// The installer's process, opened for waiting through a process file descriptor; empty when it
/// cannot be opened. Process id 0 and ids above INT_MAX are refused: on Linux they name process
/// groups or nothing.
std::shared_ptr<void> openUpdateInstaller(unsigned long processId);

/// True while the opened process has not ended; false for an empty handle, an ended process
/// or a failed wait.
bool updateInstallerRunning(const std::shared_ptr<void>& process);

} // namespace sorvani::platform
