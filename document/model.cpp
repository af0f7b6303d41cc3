#include "document/model.h"

namespace sorvani {

std::uint64_t addResourceBytes(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? kSaturatedBytes : sum;
}

} // namespace sorvani
