#pragma once
// The vectors of one index, all of one width under one metric: in memory
// (resident) or left in a saved vectors file with later vectors in memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "retrieval/distance/distance.h"
#include "vfs/contract.h"

namespace qv::retrieval::vectors {

class VectorSet {
 public:
  // An empty resident set (the index makes one of its configured width).
  VectorSet(std::size_t width, distance::Metric metric) : width_(width), metric_(metric) {}

  // A resident set over `values`, taken as they are (not normalised).
  static Result<VectorSet> from_raw(std::vector<float> values, std::size_t width, distance::Metric metric);
  // A set whose first `stored` vectors are read from `file`, vector i at
  // offset + 4 * width * i.
  static Result<VectorSet> file_backed(std::shared_ptr<VfsFile> file, std::uint64_t offset, std::size_t stored,
                                       std::size_t width, distance::Metric metric);

  std::size_t width() const { return width_; }
  distance::Metric metric() const { return metric_; }
  std::size_t count() const;
  bool is_empty() const { return count() == 0; }
  bool is_resident() const { return file_ == nullptr; }
  // Vectors in the file (0 for a resident set) and the values held in memory
  // (all of them, or the tail appended since the file was opened).
  std::size_t stored() const { return stored_; }
  std::span<const float> memory_values() const { return values_; }

  // Appends one vector (normalised under cosine) and returns its position.
  Result<std::size_t> push(std::span<const float> vector);
  // Makes room for `more` vectors past the ones held, so pushing them moves
  // nothing; the room grows at least twofold, so that reserving batch after
  // batch moves the held vectors only as often as pushing one by one would.
  void reserve_more(std::size_t more) {
    const std::size_t wanted = values_.size() + more * width_;
    if (wanted > values_.capacity()) values_.reserve(std::max(wanted, 2 * values_.capacity()));
  }
  // Copies whole vectors from `start` into `dest` (room for `capacity`
  // values): at most capacity / width, never across from the file's vectors
  // into the tail. A failed file read gives zeros; the count is still returned.
  std::size_t read_block(std::size_t start, float* dest, std::size_t capacity) const;
  // The same read, reporting a failed file read instead of filling zeros.
  Result<std::size_t> read_block_checked(std::size_t start, float* dest, std::size_t capacity) const;
  // An owned copy of vector i; unreadable or missing vectors are all zeros.
  std::vector<float> copy_of(std::size_t i) const;
  // The distance of vector i (read like copy_of) to the query under the metric.
  float distance_to(std::size_t i, std::span<const float> query) const {
    if (const float* v = memory_vector(i)) return distance::metric_distance(metric_, {v, width_}, query);
    return distance_to_copy(i, query);
  }
  // Starts loading vector i into the cache where it lies in memory: its
  // first 512 bytes, which the processor's own prefetcher carries on from.
  void prefetch(std::size_t i) const {
    if (const float* v = memory_vector(i)) {
      const char* at = reinterpret_cast<const char*>(v);
      const std::size_t bytes = std::min<std::size_t>(width_ * 4, 512);
      for (std::size_t b = 0; b < bytes; b += 64) prefetch_line(at + b);
    }
  }
  // Vector i as a span: into memory where it lies there, else into `scratch`.
  std::span<const float> view(std::size_t i, std::vector<float>& scratch) const {
    if (const float* v = memory_vector(i)) return {v, width_};
    scratch = copy_of(i);
    return scratch;
  }
  // Whether vector i holds a component other than exactly 0 (NaN counts);
  // missing and unreadable vectors are all zeros.
  bool is_nonzero(std::size_t i) const;
  // Reads the file's vectors into memory and closes the file; on a failed
  // read the set stays as it was.
  Result<void> make_resident();

 private:
  // The resident slice of vector i, or null when it lies outside memory.
  // GCC drops a __builtin_prefetch behind the bounds checks above as code
  // without effect, so on x86 the instruction is written out.
  static void prefetch_line(const char* at) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*at));
#else
    __builtin_prefetch(at);
#endif
  }
  const float* memory_vector(std::size_t i) const {
    if (i < stored_) return nullptr;
    const std::size_t j = i - stored_;
    if (j >= in_memory_) return nullptr;
    return values_.data() + j * width_;
  }
  float distance_to_copy(std::size_t i, std::span<const float> query) const;

  std::vector<float> values_;  // all vectors, or the tail of a file-backed set
  std::size_t in_memory_ = 0;  // values_.size() / width_, kept so no distance divides
  std::size_t width_;
  distance::Metric metric_;
  std::shared_ptr<VfsFile> file_;
  std::uint64_t offset_ = 0;
  std::size_t stored_ = 0;
};

// Reads `count` values at base + index * width * 4 with one positioned read.
Result<void> read_vectors(VfsFile& file, std::uint64_t base, std::size_t index, std::size_t width, float* dest,
                          std::size_t count);

}  // namespace qv::retrieval::vectors
