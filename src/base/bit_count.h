#pragma once
// Counting set bits. Both run the processor's own population-count
// instruction where it has one (chosen once, when the program loads) and a
// portable count elsewhere; the answers are the same.

#include <cstdint>
#include <span>

namespace qv::bits {

int count_ones(std::uint64_t word);
std::uint64_t count_ones(std::span<const std::uint8_t> bytes);

}  // namespace qv::bits
