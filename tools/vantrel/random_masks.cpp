#include "random_masks.h"

#include <bit>
#include <cmath>

namespace vantrel_tool {
namespace {

std::uint64_t SplitMix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

RandomMasks::RandomMasks(std::uint64_t seed, double density) {
    for (std::uint64_t& s : state_) s = SplitMix64(seed);
    const double clamped = density < 0 ? 0 : density > 1 ? 1 : density;
    numerator_ = static_cast<std::uint32_t>(std::lround(clamped * DensityScale));
    // Every binary digit of the density after the point counts, the leading zeros too: each
    // one halves the probability. The trailing zeros do not, and are left out.
    const int trailing = numerator_ == 0 ? 16 : std::countr_zero(numerator_);
    steps_ = 16 - trailing;
    for (int i = 0; i < steps_; ++i) {
        select_[i] = (numerator_ >> (trailing + i)) & 1 ? ~std::uint64_t{0} : 0;
    }
}

std::uint64_t RandomMasks::Word() {
    const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
}

// Builds all 64 bits at once from the binary digits of the density, lowest digit first:
// with p the probability so far, OR with a fresh random word gives (1 + p) / 2 and AND
// gives p / 2, so after the digits b_k ... b_1 each bit is set with probability 0.b_1...b_k
// exactly. That is one random word per digit (at most 16) per record, instead
// of 64 comparisons.
std::uint64_t RandomMasks::Next() {
    if (numerator_ == DensityScale) return ~std::uint64_t{0};
    std::uint64_t mask = 0;
    for (int i = 0; i < steps_; ++i) {
        const std::uint64_t word = Word();
        mask = (mask & word) | (select_[i] & (mask ^ word));  // OR where selected, else AND
    }
    return mask;
}

}  // namespace vantrel_tool
