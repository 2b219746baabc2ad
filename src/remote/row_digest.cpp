/*
 * Reduces a table to one digest that does not depend on the order its rows arrive in. fold_row
 * hashes each row's encoding and adds the hash to a running sum, and table_digest seals that sum
 * with the row count. Addition makes the order irrelevant, while a duplicate row still adds to the
 * sum instead of cancelling out as it would under XOR.
 */
#include "remote/row_digest.h"

#include <bit>
#include <cstring>

#include "base/hash.h"

namespace qv::remote {

namespace {

void put_u64(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, 8);
}

}  // namespace

void encode_row(std::span<const Value> row, std::string& out) {
  out.clear();
  put_u64(out, row.size());
  for (const Value& value : row) {
    switch (value.storage_class()) {
      case StorageClass::Null:
        out.push_back('\0');
        break;
      case StorageClass::Integer:
        out.push_back('\1');
        put_u64(out, static_cast<std::uint64_t>(value.as_integer()));
        break;
      case StorageClass::Real:
        out.push_back('\2');
        put_u64(out, std::bit_cast<std::uint64_t>(value.as_real()));
        break;
      case StorageClass::Text:
      case StorageClass::Blob: {
        out.push_back(value.is_text() ? '\3' : '\4');
        auto bytes = value.span();
        // The length before the bytes keeps neighbours apart: 'ab', 'c' and 'a', 'bc' encode
        // differently.
        put_u64(out, bytes.size());
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        break;
      }
    }
  }
}

void fold_row(RowDigest& digest, std::span<const Value> row) {
  thread_local std::string encoding;
  encode_row(row, encoding);
  auto hashed = hash::sha256({reinterpret_cast<const std::uint8_t*>(encoding.data()), encoding.size()});
  unsigned carry = 0;
  for (std::size_t i = 0; i < digest.sum.size(); ++i) {
    unsigned total = unsigned{digest.sum[i]} + unsigned{hashed[i]} + carry;
    digest.sum[i] = static_cast<std::uint8_t>(total & 0xff);
    // 200 + 100 gives 300: byte 44 and carry 1. The carry out of byte 31 is dropped, which is the
    // modulo 2^256.
    carry = total >> 8;
  }
  if (digest.rows != UINT64_MAX) ++digest.rows;
}

std::string table_digest(const RowDigest& digest) {
  std::array<std::uint8_t, 40> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>((digest.rows >> (8 * i)) & 0xff);
  std::memcpy(bytes.data() + 8, digest.sum.data(), digest.sum.size());
  return hash::sha256_hex(bytes);
}

}  // namespace qv::remote
