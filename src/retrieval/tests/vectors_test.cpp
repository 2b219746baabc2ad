/*
 * Checks vector storage and its one-byte quantized form, using values small enough to work out by
 * hand. Vector sets are built from raw floats, from pushes and from a file behind a prefix, and
 * the file is cut short to separate lenient reads from checked ones. Quantized sets are encoded
 * from such vector sets, and their distances are compared with a plain double-precision sum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "retrieval/le_floats.h"
#include "retrieval/quantize/quantized_set.h"
#include "retrieval/vectors/vector_set.h"
#include "vfs/os.h"
#include "vfs/testing/test_support.h"

namespace qv::retrieval {
namespace {

using distance::Metric;
using vectors::VectorSet;

// A vectors file of `count` vectors of width 2, vector i = (i, -i), after a
// 21-byte prefix; returns the open file.
std::shared_ptr<VfsFile> vector_file(OsVfs& vfs, const DbPath& path, std::size_t count) {
  auto file = vfs.open(path, vfs_test::options(FileKind::Transient));
  // A function that returns a value cannot use the ASSERT macros, so a failure is recorded here
  // and the function goes on.
  EXPECT_TRUE(file);
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(float(i));
    values.push_back(-float(i));
  }
  // Each vector takes 8 bytes, so five vectors give 21 + 40 = 61 bytes. The odd prefix puts the
  // floats at an offset that is not a multiple of four.
  ByteVec bytes(21 + values.size() * 4, 0);
  le::floats_to_bytes(values.data(), bytes.data() + 21, values.size());
  EXPECT_TRUE((*file)->write_all_at(0, bytes));
  return std::shared_ptr<VfsFile>(std::move(*file));
}

TEST(VectorSet, RawSetsAndPushes) {
  EXPECT_EQ(VectorSet::from_raw({1, 2}, 0, Metric::L2).error().message(), "a vector set needs a positive width");
  EXPECT_EQ(VectorSet::from_raw({1, 2, 3}, 2, Metric::L2).error().message(),
            "buffer length is not a multiple of the width");
  VectorSet cosine(2, Metric::Cosine);
  std::vector<float> v{3, 4};
  // A cosine set scales its stored copy to unit length: (3, 4) has length 5 and becomes (0.6,
  // 0.8). An L2 set keeps the values as given.
  EXPECT_EQ(*cosine.push(v), 0u);
  EXPECT_EQ(v, (std::vector<float>{3, 4}));  // the caller's vector is not changed
  auto stored = cosine.copy_of(0);
  EXPECT_NEAR(stored[0], 0.6f, 1e-7);
  EXPECT_NEAR(stored[1], 0.8f, 1e-7);
  EXPECT_EQ(cosine.push(std::vector<float>{1, 2, 3}).error().message(), "vector width does not match the set");
  // The refused push stored nothing.
  EXPECT_EQ(cosine.count(), 1u);
  VectorSet l2(2, Metric::L2);
  EXPECT_EQ(*l2.push(v), 0u);
  EXPECT_EQ(l2.copy_of(0), v);
  // Past the count: the all-zero vector.
  EXPECT_EQ(l2.copy_of(5), (std::vector<float>{0, 0}));
  // L2 distance is the squared one, without a root: against the zero vector it is 9 + 16 = 25.
  // Cosine distance is 1 minus the dot product, so the zero vector gives 1.
  EXPECT_EQ(l2.distance_to(5, v), 25.0f);
  EXPECT_EQ(cosine.distance_to(5, std::vector<float>{0.6f, 0.8f}), 1.0f);
  EXPECT_FALSE(l2.is_nonzero(5));
  EXPECT_TRUE(l2.is_nonzero(0));
}

TEST(VectorSet, FileBackedBlocksTailAndResidency) {
  vfs_test::TempDir dir;
  OsVfs vfs;
  DbPath path = dir.file("vectors.bin");
  auto file = vector_file(vfs, path, 5);
  auto set = VectorSet::file_backed(file, 21, 5, 2, Metric::L2);
  ASSERT_TRUE(set);
  // Vectors 5 to 7 follow the five in the file and continue their numbering.
  for (int i = 5; i < 8; ++i) ASSERT_TRUE(set->push(std::vector<float>{float(i), -float(i)}));
  EXPECT_EQ(set->count(), 8u);
  std::vector<float> buf(20);
  // The buffer has room for ten vectors, but a call stops where the file's vectors end and returns
  // 3 and 4. A caller that wants more must call again from 5, until 0 comes back at the count.
  EXPECT_EQ(set->read_block(3, buf.data(), buf.size()), 2u);  // only the stored ones in one call
  EXPECT_EQ(buf[0], 3.0f);
  // Vectors lie back to back in the buffer, so index 3 is the second component of vector 4.
  EXPECT_EQ(buf[3], -4.0f);
  EXPECT_EQ(set->read_block(5, buf.data(), buf.size()), 3u);
  EXPECT_EQ(buf[4], 7.0f);
  EXPECT_EQ(set->read_block(8, buf.data(), buf.size()), 0u);
  EXPECT_EQ(set->copy_of(4), (std::vector<float>{4, -4}));
  EXPECT_EQ(set->distance_to(2, std::vector<float>{2, -2}), 0.0f);

  // Cut the file: reads give zeros, residency fails and leaves the set file-backed.
  ASSERT_TRUE(file->truncate(21 + 8 * 3));
  // The cut leaves 24 bytes after the prefix, which hold vectors 0 to 2; vector 4 now lies past
  // the end.
  EXPECT_EQ(set->copy_of(4), (std::vector<float>{0, 0}));
  // The count is still 2 after a failed read, so it cannot reveal the failure. Code that must tell
  // zeros from lost data needs the checked form.
  EXPECT_EQ(set->read_block(3, buf.data(), buf.size()), 2u);
  EXPECT_EQ(buf[0], 0.0f);
  EXPECT_FALSE(set->read_block_checked(3, buf.data(), buf.size()));
  auto resident = set->make_resident();
  ASSERT_FALSE(resident);
  EXPECT_EQ(resident.error().extended_code, code::kIoerrShortRead);
  EXPECT_FALSE(set->is_resident());
  EXPECT_EQ(set->copy_of(1), (std::vector<float>{1, -1}));  // still read from the file

  // With an intact file the same step succeeds: five vectors from the file and one pushed make
  // six, and their numbers do not change.
  auto whole = VectorSet::file_backed(vector_file(vfs, dir.file("v2"), 5), 21, 5, 2, Metric::L2);
  ASSERT_TRUE(whole->push(std::vector<float>{9, 9}));
  ASSERT_TRUE(whole->make_resident());
  EXPECT_TRUE(whole->is_resident());
  EXPECT_EQ(whole->count(), 6u);
  EXPECT_EQ(whole->copy_of(4), (std::vector<float>{4, -4}));
  EXPECT_EQ(whole->copy_of(5), (std::vector<float>{9, 9}));
  EXPECT_EQ(VectorSet::file_backed(file, 21, 1, 0, Metric::L2).error().message(),
            "a vector set needs a positive width");
}

TEST(QuantizedSet, CodesScalesAndDistances) {
  // Three vectors of width 3: an ordinary one, an all-zero one, and one with a NaN component.
  auto set = VectorSet::from_raw({0.5f, -1.0f, 0.25f, 0, 0, 0, NAN, 2, -2}, 3, Metric::L2);
  ASSERT_TRUE(set);
  auto q = quantize::QuantizedSet::from_vectors(*set);
  ASSERT_EQ(q.count(), 3u);
  // The scale is the largest magnitude divided by 127, here 1/127. The codes are the rounded
  // quotients: 0.5 gives 63.5 and so 64, and 0.25 gives 31.75 and so 32.
  EXPECT_FLOAT_EQ(q.scales()[0], 1.0f / 127);
  EXPECT_EQ((std::vector<int>(q.codes().begin(), q.codes().begin() + 3)), (std::vector<int>{64, -127, 32}));
  // A zero vector has no largest magnitude to scale by, so it gets scale 1 and zero codes.
  EXPECT_EQ(q.scales()[1], 1.0f);
  EXPECT_EQ((std::vector<int>(q.codes().begin() + 3, q.codes().begin() + 6)), (std::vector<int>{0, 0, 0}));
  // NaN becomes code 0 and does not affect the scale, which the 2 still sets.
  EXPECT_EQ((std::vector<int>(q.codes().begin() + 6, q.codes().end())), (std::vector<int>{0, 127, -127}));
  std::vector<float> query{1, 0, 0};
  // The distance is 1 minus scale times the dot product of codes and query, although the source
  // set uses L2.
  EXPECT_NEAR(q.distance_to(0, query), 1.0f - 64.0f / 127, 1e-6);
  EXPECT_EQ(q.distance_to(7, query), 1.0f);  // no such vector
  // Nine one-byte codes and three four-byte scales.
  EXPECT_EQ(q.bytes(), 9u + 12u);

  // Encoding from the count only grows the tables.
  ASSERT_TRUE(set->push(std::vector<float>{1, 1, 1}));
  quantize::QuantizedSet grown = q;
  // Starting at 4, the count itself, encodes nothing: vector 3 gets room with scale 1 and zero
  // codes. Starting at 3 then fills it in, and codes()[9] is its first component.
  grown.encode_from(*set, 4);
  EXPECT_EQ(grown.count(), 4u);
  EXPECT_EQ(grown.scales()[3], 1.0f);
  EXPECT_EQ(grown.codes()[9], 0);
  grown.encode_from(*set, 3);
  EXPECT_FLOAT_EQ(grown.scales()[3], 1.0f / 127);
  EXPECT_EQ(grown.codes()[9], 127);
}

TEST(QuantizedSet, WideCodeKernelAgreesWithTheSumOfProducts) {
  // Widths around the 16-code step of the wide kernel, and queries shorter
  // than the width (the sum stops at the shorter length).
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (std::size_t width : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 128u, 770u}) {
    std::vector<float> values(2 * width);
    for (auto& x : values) x = u(rng);
    auto set = VectorSet::from_raw(values, width, Metric::Cosine);
    ASSERT_TRUE(set);
    const auto q = quantize::QuantizedSet::from_vectors(*set);
    // The second length is about two thirds of the width, for example 12 for width 17; at width 1
    // both lengths are 1.
    for (std::size_t len : {width, width - width / 3}) {
      std::vector<float> query(len);
      for (auto& x : query) x = u(rng);
      for (std::size_t i = 0; i < 2; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < len; ++j) sum += double(q.codes()[i * width + j]) * query[j];
        const double want = 1.0 - double(q.scales()[i]) * sum;
        // The tolerance grows with the square root of the width, as rounding errors add up over
        // more products.
        EXPECT_NEAR(q.distance_to(i, query), want, 1e-5 * (1 + std::sqrt(double(width)))) << width << " " << len;
      }
    }
  }
}

}  // namespace
}  // namespace qv::retrieval
