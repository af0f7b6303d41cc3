#include "platform/windows_update_lifecycle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace sorvani::platform {

namespace {

struct ProcessDescriptor {
    int fd = -1;
    ~ProcessDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::shared_ptr<void> openUpdateInstaller(unsigned long processId) {
    // kill() and friends read 0 and negative ids as process groups; a pid is a positive int.
    if (processId == 0 || processId > static_cast<unsigned long>(INT_MAX))
        return {};
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u);
    if (fd < 0)
        return {};
    auto descriptor = std::make_shared<ProcessDescriptor>();
    descriptor->fd = static_cast<int>(fd);
    return descriptor;
}

bool updateInstallerRunning(const std::shared_ptr<void>& process) {
    if (!process)
        return false;
    const int fd = static_cast<const ProcessDescriptor*>(process.get())->fd;
    pollfd waiting{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&waiting, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Readable means the process ended; an error is no proof that it still runs.
    return ready == 0;
}

} // namespace sorvani::platform
