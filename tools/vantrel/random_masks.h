// Random tag masks for `create --random`: each of the 64 bits set independently with a
// given probability, reproducible from a seed on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel_tool {

class RandomMasks {
  public:
    // The density is used to the nearest multiple of 1/65536 (see Density()).
    RandomMasks(std::uint64_t seed, double density);

    // The probability each bit is actually set with.
    double Density() const { return static_cast<double>(numerator_) / DensityScale; }

    std::uint64_t Next();

  private:
    static constexpr std::uint32_t DensityScale = 1u << 16;

    std::uint64_t Word();  // xoshiro256**

    std::uint64_t state_[4];
    std::uint32_t numerator_;   // density * DensityScale, 0 to DensityScale
    int steps_;                 // binary digits of the density, up to its last 1
    std::uint64_t select_[16];  // per digit, lowest first: all ones for a 1, zero for a 0
};

}  // namespace vantrel_tool
