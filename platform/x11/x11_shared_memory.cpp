/*
 * Backs a shared segment with an anonymous memory file, and releases the descriptor and the
 * mapping independently, since the descriptor may already have been handed on.
 */
#include "platform/x11/x11_shared_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace sorvani::platform::x11 {

SharedMemory createSharedMemory(const char* name, std::size_t bytes, bool populate) {
    SharedMemory shared;
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return shared;
    void* memory = MAP_FAILED;
    // A new memfd has length zero and must be sized before its pages can be used.
    if (ftruncate(fd, off_t(bytes)) == 0)
        memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    if (memory == MAP_FAILED) {
        // close may overwrite errno, which the caller reads for the reason.
        const int reason = errno;
        close(fd);
        errno = reason;
        return shared;
    }
    shared.fd = fd;
    shared.memory = static_cast<std::uint8_t*>(memory);
    shared.bytes = bytes;
    return shared;
}

void releaseSharedMemory(SharedMemory& shared) {
    if (shared.fd >= 0)
        close(shared.fd);
    if (shared.memory)
        munmap(shared.memory, shared.bytes);
    // Back to the empty state, so a second release does nothing.
    shared = SharedMemory();
}

} // namespace sorvani::platform::x11
