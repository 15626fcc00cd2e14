// The scan's processor-specific step on x86-64. (The scan is compiled with -mpopcnt there,
// so the compiler's population count is the processor's instruction.)
#pragma once

#include <cstdint>

// The candidates' bit set built by compare and add with carry in inline assembly, the two
// instructions GCC 12.2 does not find; off, the portable form. (1.036 at maxResults 1000,
// where the bit sets are built most; within the drift elsewhere; docs/performance.md.)
#ifndef VANTREL_SCAN_ADC
#define VANTREL_SCAN_ADC 1
#endif

namespace vantrel::cpu {

// bits = bits * 2 + (score > threshold): the compare's carry is that bit.
inline void AppendAbove(std::uint32_t& bits, std::uint32_t score, std::uint32_t threshold) {
#if VANTREL_SCAN_ADC
    asm("cmpl %[score], %[threshold]\n\tadcl %[bits], %[bits]"
        : [bits] "+r"(bits)
        : [score] "r"(score), [threshold] "r"(threshold)
        : "cc");
#else
    bits = bits * 2 + (score > threshold ? 1 : 0);
#endif
}

}  // namespace vantrel::cpu
