#pragma once

// Memory the X server can read or write through MIT-SHM: a memfd mapped into this process,
// whose descriptor goes to the server with xcb_shm_attach_fd.

#include <cstddef>
#include <cstdint>

namespace sorvani::platform::x11 {

struct SharedMemory {
    int fd = -1;                    // for xcb_shm_attach_fd, which closes it once sent
    std::uint8_t* memory = nullptr; // mapped read-write, MAP_SHARED
    std::size_t bytes = 0;

    explicit operator bool() const { return memory != nullptr; }
};

/// A fresh zeroed segment of `bytes`, its pages faulted in at once when `populate`; an empty
/// one (errno set) when the system refuses.
SharedMemory createSharedMemory(const char* name, std::size_t bytes, bool populate = true);

/// Closes an fd not handed to the server and unmaps the memory.
void releaseSharedMemory(SharedMemory& shared);

} // namespace sorvani::platform::x11
