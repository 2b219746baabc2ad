/*
 * Keeps one index's vectors on two sides of a boundary: positions below stored_ are read from the
 * file at offset_, and positions from stored_ on are slices of values_. Reads choose the side by
 * position, so push can grow a set whose older vectors stay on disk. make_resident joins both
 * sides in memory and sets stored_ to 0, which leaves every position unchanged. in_memory_ must be
 * updated together with values_, since the bounds checks rely on it.
 */
#include "retrieval/vectors/vector_set.h"

#include <algorithm>
#include <new>

#include "retrieval/error.h"
#include "retrieval/le_floats.h"

namespace qv::retrieval::vectors {

namespace {
DbError zero_width() { return error("a vector set needs a positive width"); }
}  // namespace

Result<VectorSet> VectorSet::from_raw(std::vector<float> values, std::size_t width, distance::Metric metric) {
  // Must come before the modulo below, which divides by the width.
  if (width == 0) return fail(zero_width());
  if (values.size() % width != 0) return fail(error("buffer length is not a multiple of the width"));
  VectorSet set(width, metric);
  set.values_ = std::move(values);
  set.in_memory_ = set.values_.size() / width;
  return set;
}

Result<VectorSet> VectorSet::file_backed(std::shared_ptr<VfsFile> file, std::uint64_t offset, std::size_t stored,
                                         std::size_t width, distance::Metric metric) {
  if (width == 0) return fail(zero_width());
  VectorSet set(width, metric);
  set.file_ = std::move(file);
  set.offset_ = offset;
  set.stored_ = stored;
  return set;
}

std::size_t VectorSet::count() const {
  return stored_ + in_memory_;
}

Result<std::size_t> VectorSet::push(std::span<const float> vector) {
  if (vector.size() != width_) return fail(error("vector width does not match the set"));
  const std::size_t position = count();
  // An index rather than a pointer, because the insert may reallocate values_.
  const std::size_t at = values_.size();
  values_.insert(values_.end(), vector.begin(), vector.end());
  if (width_ != 0) ++in_memory_;
  if (metric_ == distance::Metric::Cosine) distance::normalize(std::span<float>(values_.data() + at, width_));
  return position;
}

Result<std::size_t> VectorSet::read_block_checked(std::size_t start, float* dest, std::size_t capacity) const {
  const std::size_t total = count();
  if (width_ == 0 || start >= total) return std::size_t{0};
  std::size_t n = std::min(capacity / width_, total - start);
  if (start < stored_) {
    // Stops at the boundary: with 5 vectors stored and 3 in memory, a read from 3 with room for 8
    // vectors returns 2, and the caller goes on from 5.
    n = std::min(n, stored_ - start);
    if (n == 0) return std::size_t{0};
    QV_TRY_VOID(read_vectors(*file_, offset_, start, width_, dest, n * width_));
    return n;
  }
  const float* src = values_.data() + (start - stored_) * width_;
  std::copy(src, src + n * width_, dest);
  return n;
}

std::size_t VectorSet::read_block(std::size_t start, float* dest, std::size_t capacity) const {
  const std::size_t total = count();
  if (width_ == 0 || start >= total) return 0;
  std::size_t n = std::min(capacity / width_, total - start);
  // Repeats the clamps of read_block_checked, so the count to zero and return is known even when
  // the read fails.
  if (start < stored_) n = std::min(n, stored_ - start);
  auto r = read_block_checked(start, dest, capacity);
  if (!r) std::fill(dest, dest + n * width_, 0.0f);
  return n;
}

std::vector<float> VectorSet::copy_of(std::size_t i) const {
  if (const float* v = memory_vector(i)) return std::vector<float>(v, v + width_);
  std::vector<float> out(width_, 0.0f);
  if (i < stored_ && !read_vectors(*file_, offset_, i, width_, out.data(), width_)) {
    std::fill(out.begin(), out.end(), 0.0f);
  }
  return out;
}

float VectorSet::distance_to_copy(std::size_t i, std::span<const float> query) const {
  const std::vector<float> v = copy_of(i);
  return distance::metric_distance(metric_, v, query);
}

bool VectorSet::is_nonzero(std::size_t i) const {
  auto nonzero = [](std::span<const float> v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return !(x == 0.0f); });
  };
  if (const float* v = memory_vector(i)) return nonzero({v, width_});
  if (i >= stored_) return false;
  return nonzero(copy_of(i));
}

Result<void> VectorSet::make_resident() {
  if (file_ == nullptr) return {};
  std::vector<float> all;
  try {
    // The steps that can fail work on `all` before any member changes, so running out of memory
    // also leaves the set file-backed.
    all.resize(count() * width_);
  } catch (const std::bad_alloc&) {
    return fail(DbError(code::kNoMem));
  }
  if (stored_ != 0) QV_TRY_VOID(read_vectors(*file_, offset_, 0, width_, all.data(), stored_ * width_));
  // The tail goes behind the stored vectors, which keeps the positions push has already handed
  // out.
  std::copy(values_.begin(), values_.end(), all.begin() + static_cast<std::ptrdiff_t>(stored_ * width_));
  values_ = std::move(all);
  in_memory_ += stored_;
  file_.reset();
  stored_ = 0;
  offset_ = 0;
  return {};
}

Result<void> read_vectors(VfsFile& file, std::uint64_t base, std::size_t index, std::size_t width, float* dest,
                          std::size_t count) {
  // The index is widened first, so the product is taken in 64 bits: base 100, index 3 and width 8
  // give 100 + 3 * 8 * 4 = 196.
  const std::uint64_t at = base + static_cast<std::uint64_t>(index) * width * 4;
  ByteVec raw;
  try {
    raw.resize(count * 4);
  } catch (const std::bad_alloc&) {
    return fail(DbError(code::kNoMem));
  }
  if (auto r = file.read_exact_at(at, raw); !r) return fail(from_vfs(r.error()));
  le::floats_from_bytes(raw.data(), dest, count);
  return {};
}

}  // namespace qv::retrieval::vectors
