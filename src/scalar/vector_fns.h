#pragma once
// The vector functions: distances (cosine, L2, dot product, L1), the bit
// measures (Hamming, Jaccard), inspection, transformation and element-wise
// arithmetic over vector blobs (little-endian binary32, four bytes a
// dimension, no header). Bad arguments give NULL; the refusals with messages
// are builtin::refusal_for's.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "value/value.h"

namespace qv::vector_fns {

using Args = std::span<const Value>;

enum class Distance : std::uint8_t { Cosine = 0, L2 = 1, Dot = 2, L1 = 3 };
enum class ElementOp : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2 };

// An argument read as a vector: array text or a blob whose length is a
// non-zero multiple of 4; none for everything else (an absent argument too).
std::optional<std::vector<float>> vector_argument(const Value* value);

// The blob of a vector's elements.
Value owned_vector_blob(std::span<const float> elements);

Value dims(Args args);
Value norm(Args args);
Value normalize(Args args);
Value quantize(Args args);
Value slice(Args args);
Value concat(Args args);
Value distance(Args args, Distance kind);
// Hamming (jaccard clear) and Jaccard distances of two blobs' bits.
Value bit_distance(Args args, bool jaccard);
Value element_wise(Args args, ElementOp op);

}  // namespace qv::vector_fns
