#pragma once
// Fields appended to a byte buffer in memory, in the forms FileWriter writes
// to a file: integers little-endian, a string as its u32 length and bytes, a
// list as its u64 count and entries. Writing to memory cannot fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace qv::retrieval::persist {

class BufferWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit BufferWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  void write(std::span<const std::uint8_t> bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
  void u8(std::uint8_t v) { out_->push_back(v); }
  void u32(std::uint32_t v) { fixed(v, 4); }
  void u64(std::uint64_t v) { fixed(v, 8); }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_->insert(out_->end(), s.begin(), s.end());
  }
  void string_list(const std::vector<std::string>& list) {
    u64(list.size());
    for (const auto& s : list) string(s);
  }
  // A u8 presence flag (1 present, 0 absent), then the string when present.
  void optional_string(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) string(*s);
  }
  void u32_list(std::span<const std::uint32_t> list) {
    u64(list.size());
    for (std::uint32_t v : list) u32(v);
  }

 private:
  void fixed(std::uint64_t v, std::size_t width) {
    std::uint8_t b[8];
    bytes::store_le(b, width, v);
    out_->insert(out_->end(), b, b + width);
  }

  std::vector<std::uint8_t>* out_;
};

}  // namespace qv::retrieval::persist
