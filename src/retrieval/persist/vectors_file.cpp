/*
 * Writes a vector set as its width, its count and then the raw floats, and reads it back either
 * into memory or as a set that leaves its values in the file. It also appends a single vector to a
 * byte buffer for segment deltas.
 */
#include <algorithm>

#include "retrieval/error.h"
#include "retrieval/flat/search.h"
#include "retrieval/le_floats.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"

namespace qv::retrieval::persist {

namespace {
// Where the values begin, after the header, width and count. It must change if anything before
// them does.
constexpr std::uint64_t kVectorsOffset = 21;
}  // namespace

Result<void> write_vector_values(FileWriter& out, const vectors::VectorSet& v) {
  if (v.is_resident()) return out.f32_values(v.memory_values());
  const std::size_t width = v.width();
  std::vector<float> block(flat::kBlockVectors * width);
  // The vectors held in a file are copied block by block, and those in memory follow, which keeps
  // the set's order. An empty read counts as failure, since p would otherwise never advance.
  for (std::size_t p = 0; p < v.stored();) {
    auto got = v.read_block_checked(p, block.data(), block.size());
    if (!got || *got == 0) return fail(end_of_data("the vector file ended before the set did"));
    QV_TRY_VOID(out.f32_values(std::span<const float>(block.data(), *got * width)));
    p += *got;
  }
  return out.f32_values(v.memory_values());
}

Result<void> write_vectors(Vfs& vfs, const DbPath& path, const vectors::VectorSet& v) {
  QV_TRY(FileWriter out, create_file(vfs, path));
  QV_TRY_VOID(write_header(out, SectionKind::Vectors));
  QV_TRY_VOID(out.u32(static_cast<std::uint32_t>(v.width())));
  QV_TRY_VOID(out.u32(static_cast<std::uint32_t>(v.count())));
  QV_TRY_VOID(write_vector_values(out, v));
  return finish_file(out, path);
}

Result<vectors::VectorSet> read_vectors_body(FileReader& in, distance::Metric metric, bool resident) {
  QV_TRY(std::uint32_t width, in.u32());
  QV_TRY(std::uint32_t count, in.u32());
  if (width == 0) return fail(error("a vector set needs a positive width"));
  if (!resident) return vectors::VectorSet::file_backed(in.file(), kVectorsOffset, count, width, metric);
  // Widened before multiplying: 1024 * 5000000 does not fit in 32 bits.
  QV_TRY(auto values, in.f32_values(std::uint64_t{width} * count));
  return vectors::VectorSet::from_raw(std::move(values), width, metric);
}

// Appends a u64 count and 4 bytes a value, as read_put expects; 3 values add 20 bytes.
void write_vector_f32(std::vector<std::uint8_t>& out, std::span<const float> values) {
  std::uint8_t n[8];
  bytes::store_le(n, 8, values.size());
  out.insert(out.end(), n, n + 8);
  const std::size_t at = out.size();
  out.resize(at + 4 * values.size());
  le::floats_to_bytes(values.data(), out.data() + at, values.size());
}

}  // namespace qv::retrieval::persist
