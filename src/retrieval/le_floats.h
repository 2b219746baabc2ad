/*
 * Converts between float arrays and their stored bytes, with one memcpy on a little-endian machine
 * and value by value elsewhere, so the bytes are the same on both.
 */
#pragma once
// 32-bit floats as little-endian bytes, the form of every stored vector.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace qv::retrieval::le {

inline void floats_from_bytes(const std::uint8_t* in, float* out, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    // The zero test keeps memcpy from being handed the null pointer an empty array may have.
    if (count != 0) std::memcpy(out, in, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bytes::load_le(in + 4 * i, 4)));
    }
  }
}

inline void floats_to_bytes(const float* in, std::uint8_t* out, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out, in, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) bytes::store_le(out + 4 * i, 4, std::bit_cast<std::uint32_t>(in[i]));
  }
}

}  // namespace qv::retrieval::le
