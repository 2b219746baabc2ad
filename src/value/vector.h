#pragma once
// Vector blobs: a vector is a BLOB of little-endian binary32 floats, four bytes
// per dimension and no header. In SQL a vector is written as array text such
// as "[1, 2.5, -3e2]".

#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace qv::vector {

// The numbers of an array text, or none when the text is not an accepted
// array (invalid UTF-8, no brackets, an empty or non-numeric element).
std::optional<std::vector<double>> numbers_from_json(ByteSpan text);
// The same numbers rounded to binary32; none also for the empty array.
std::optional<std::vector<float>> vector_from_json(ByteSpan text);
// The blob of a vector: each element's bits little-endian, in order.
ByteVec encode(std::span<const float> elements);

}  // namespace qv::vector
