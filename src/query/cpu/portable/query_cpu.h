// The scan's processor-specific step, in plain C++ for every processor but x86-64. (There
// the compiler's population count is the processor's own instruction.)
#pragma once

#include <cstdint>

namespace vantrel::cpu {

// bits = bits * 2 + (score > threshold).
inline void AppendAbove(std::uint32_t& bits, std::uint32_t score, std::uint32_t threshold) {
    bits = bits * 2 + (score > threshold ? 1 : 0);
}

}  // namespace vantrel::cpu
