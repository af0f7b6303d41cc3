#pragma once

// Ownership of the replies, errors and events xcb hands out with malloc.

#include <cstdlib>
#include <memory>

namespace sorvani::platform::x11 {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

} // namespace sorvani::platform::x11
