#pragma once
// The seed each statement's random() starts from: a state the engine starts
// from a clock-and-process seed, advanced by a mixing step per statement, so
// two statements (and two engines) never draw the same numbers.

#include <cstdint>

namespace qv::engine::statement_seed {

// The nanoseconds since the Unix epoch (0 before it) XOR the process id
// times 0x9E3779B97F4A7C15.
std::uint64_t random_seed();

// Advances the state and gives the new seed (the new state too).
std::uint64_t advance(std::uint64_t& state);

}  // namespace qv::engine::statement_seed
