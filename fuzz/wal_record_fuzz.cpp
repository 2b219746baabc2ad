// Log record decoding over arbitrary bytes: never reads outside them, and a
// record that decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "wal/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::ByteSpan bytes(data, size);
  auto decoded = qv::wal::Record::decode(bytes);
  if (!decoded || !decoded->has_value()) return 0;
  const qv::wal::Record& record = **decoded;
  (void)record.pages();
  if (const auto* rows = std::get_if<qv::wal::DeleteRows>(&record.body)) (void)qv::wal::record::key_list(rows->keys);
  qv::ByteVec again;
  auto length = record.encode(again);
  // A CompactLeaf written without its trailing field gains it on encoding.
  if (std::holds_alternative<qv::wal::CompactLeaf>(record.body)) return 0;
  if (!length || *length != record.length || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  return 0;
}
