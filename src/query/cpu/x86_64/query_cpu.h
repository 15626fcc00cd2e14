// The scan's processor-specific step on x86-64. (The scan is compiled with -mpopcnt there,
// so the compiler's population count is the processor's instruction.)
#pragma once

#include <cstdint>

namespace vantrel::cpu {

// bits = bits * 2 + (score > threshold), as the two instructions GCC 12.2 does not find: a
// compare, whose carry is that bit, and an add with carry. (1.036 times as fast as the
// portable form at maxResults 1000, where the candidates' bit sets are built most; within
// the drift elsewhere; see docs/performance.md.)
inline void AppendAbove(std::uint32_t& bits, std::uint32_t score, std::uint32_t threshold) {
    asm("cmpl %[score], %[threshold]\n\tadcl %[bits], %[bits]"
        : [bits] "+r"(bits)
        : [score] "r"(score), [threshold] "r"(threshold)
        : "cc");
}

}  // namespace vantrel::cpu
