#include "platform/windows_update_lifecycle.h"

#include "platform/named_objects.h"

namespace sorvani::platform {

// One pid rule and one process handle serve the progress window and the updater alike.
std::shared_ptr<void> openUpdateInstaller(unsigned long processId) {
    return openProcess(processId);
}

bool updateInstallerRunning(const std::shared_ptr<void>& process) {
    return processRunning(process);
}

} // namespace sorvani::platform
