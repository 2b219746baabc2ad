#pragma once
// The order-free digest of a table's rows: the sum, modulo 2^256, of one
// SHA-256 per row, and the number of rows folded in.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "value/value.h"

namespace qv::remote {

struct RowDigest {
  std::array<std::uint8_t, 32> sum{};  // little-endian: byte 0 least significant
  std::uint64_t rows = 0;              // saturates at the largest value
};

// The bytes hashed for one row: the value count, then a tag and body per value.
void encode_row(std::span<const Value> row, std::string& out);

void fold_row(RowDigest& digest, std::span<const Value> row);

// SHA-256 of the row count and the sum, as 64 lower-case hexadecimal digits.
std::string table_digest(const RowDigest& digest);

}  // namespace qv::remote
