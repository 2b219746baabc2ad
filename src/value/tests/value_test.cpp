/*
 * Checks who owns the bytes behind a value and for how long. Borrowed values are made over local
 * buffers, owned ones through fallible factories, and sharing is observed through strong counts,
 * buffer identity and allocation statistics. Later tests free buffers on several threads to
 * exercise the per-thread reuse of small blocks, and the last ones cover text conversion and the
 * flag word of a memory cell.
 */
#include "value/value.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/buffer.h"

namespace qv {
namespace {

ByteVec str(std::string_view s) { return ByteVec(s.begin(), s.end()); }

TEST(Value, VariantsKeepTheirPayloads) {
  EXPECT_EQ(Value().storage_class(), StorageClass::Null);
  EXPECT_EQ(Value::integer(-7).as_integer(), -7);
  EXPECT_EQ(Value::real(2.5).as_real(), 2.5);
  const Value text = Value::borrowed_text("abc");
  EXPECT_EQ(text.storage_class(), StorageClass::Text);
  EXPECT_EQ(text.bytes().view(), "abc");
  EXPECT_TRUE(text.is_borrowed());
  const ByteVec blob = {1, 2, 3};
  EXPECT_EQ(Value::borrowed_blob(blob).storage_class(), StorageClass::Blob);
  EXPECT_FALSE(Value::integer(1).is_borrowed());
  // The enumerator's number is pinned too, so reordering the storage classes fails here.
  EXPECT_EQ(static_cast<int>(StorageClass::Blob), 4);
}

TEST(Value, IntoOwnedSharesAnOwnedBuffer) {
  auto owned = Value::owned_text(str("hello"));
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->is_borrowed());
  EXPECT_EQ(owned->bytes().strong_count(), 1u);
  // All strong references together hold one weak reference, so a fresh buffer starts at 1 and 1.
  EXPECT_EQ(owned->bytes().weak_count(), 1u);
  // Taken after the first buffer exists, so any difference later comes from into_owned alone.
  const auto stats_before = buffer::allocation_stats();
  auto again = owned->into_owned();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->bytes().same_buffer(owned->bytes()));
  EXPECT_EQ(owned->bytes().strong_count(), 2u);
  EXPECT_EQ(buffer::allocation_stats().buffers, stats_before.buffers);  // nothing copied
  // Assigning over the second value destroys its reference, which takes the count from 2 back to
  // 1.
  again = Value::integer(1);
  EXPECT_EQ(owned->bytes().strong_count(), 1u);
}

TEST(Value, IntoOwnedCopiesBorrowedBytes) {
  ByteVec page = str("row bytes");
  const Value borrowed = Value::borrowed_text(ByteSpan(page), TextEncoding::Utf16Be);
  auto owned = borrowed.into_owned();
  ASSERT_TRUE(owned);
  // Overwrites the source in place at the same size; a result still pointing into it would now
  // read as x's.
  page.assign(page.size(), 'x');
  EXPECT_FALSE(owned->is_borrowed());
  EXPECT_EQ(owned->bytes().view(), "row bytes");
  EXPECT_EQ(owned->text_encoding(), TextEncoding::Utf16Be);
  EXPECT_EQ(owned->storage_class(), StorageClass::Text);
}

TEST(Value, OwnedEmptyTextIsTextNotNull) {
  // An empty span still gets a block holding just the header, and the shared bit in the size word
  // marks it as owned although its length is 0.
  auto empty = Value::owned_text(ByteSpan{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_text());
  EXPECT_EQ(empty->text_encoding(), TextEncoding::Utf8);
  EXPECT_TRUE(empty->bytes().is_shared());
  EXPECT_EQ(empty->bytes().size(), 0u);
}

TEST(Value, AllocationFailureIsReturned) {
  buffer::fail_allocation_after(1);
  auto failed = Value::owned_blob(str("abc"));
  // Disarmed before the assertion, because a failing ASSERT returns at once and would leave the
  // failpoint set for later tests.
  buffer::clear_allocation_failpoint();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().extended_code, code::kNoMem);
  EXPECT_EQ(failed.error().detail(), "an injected allocation failure");

  const ByteVec bytes = str("abc");
  buffer::fail_allocation_after(1);
  auto from_borrowed = Value::borrowed_blob(bytes).into_owned();
  buffer::clear_allocation_failpoint();
  EXPECT_FALSE(from_borrowed);
}

TEST(Value, CopiesAndMovesTrackTheCount) {
  auto owned = Value::owned_blob(str("xyz"));
  ASSERT_TRUE(owned);
  Value a = *owned;
  Value b = a;
  EXPECT_EQ(owned->bytes().strong_count(), 3u);
  // A move hands the reference over and turns the source into Null, so the count stays at 3.
  Value c = std::move(b);
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(owned->bytes().strong_count(), 3u);
  // The assignment first copies c (3 to 4), then destroys the old payload of a (4 to 3), so the
  // buffer cannot reach zero in between.
  a = c;  // same buffer assigned over itself
  EXPECT_EQ(owned->bytes().strong_count(), 3u);
  a = Value::real(1.0);
  c = Value();
  EXPECT_EQ(owned->bytes().strong_count(), 1u);
  std::vector<Value> many(100, *owned);
  EXPECT_EQ(owned->bytes().strong_count(), 101u);
  many.clear();
  EXPECT_EQ(owned->bytes().strong_count(), 1u);
}

TEST(Value, ClonesReleasedOnOtherThreads) {
  auto owned = Value::owned_text(str("shared"));
  ASSERT_TRUE(owned);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each closure holds its own reference while its loop raises and lowers the shared count
    // concurrently with the other threads.
    threads.emplace_back([v = *owned] {
      for (int i = 0; i < 10000; ++i) {
        Value copy = v;
        (void)copy;
      }
    });
  }
  // The count is exact only once every thread has ended and dropped its captured value.
  for (auto& t : threads) t.join();
  EXPECT_EQ(owned->bytes().strong_count(), 1u);
}

// Short buffers freed by a thread are reused by its next ones: each value
// keeps its own bytes whatever block it got, buffers made on one thread and
// freed on another go to that thread, and values a thread still holds while
// it ends (after its kept blocks are given back) are freed once.
TEST(Value, ShortBuffersReusedAcrossValuesAndThreads) {
  // The number at the end keeps texts apart when letter and length repeat: i = 27 with length 3
  // gives "bbb27".
  auto text_of = [](int i, std::size_t length) {
    std::string s(length, static_cast<char>('a' + i % 26));
    s += std::to_string(i);
    return s;
  };
  std::vector<Value> made;
  for (int i = 0; i < 300; ++i) {
    // Lengths fall on both sides of the small-block limit of 40 bytes, header included: i = 30
    // gives 8 + 32 = 40 and fits, i = 31 gives 41 and does not.
    auto v = Value::owned_text(str(text_of(i, static_cast<std::size_t>(i % 40))));
    ASSERT_TRUE(v);
    made.push_back(std::move(*v));
  }
  // Over 64 small blocks are freed on this thread, so its kept list fills and the rest go straight
  // to free.
  std::thread([moved = std::move(made)]() mutable { moved.clear(); }).join();

  std::vector<Value> kept;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      auto v = Value::owned_text(str(text_of(i + round, static_cast<std::size_t>(i % 40))));
      ASSERT_TRUE(v);
      // Values not kept die at the end of the iteration, so their blocks serve later texts while
      // the kept ones must stay intact.
      if (i % 3 == 0) kept.push_back(std::move(*v));
    }
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // Each round keeps i = 0, 3, ..., 198, which is 67 values; k = 70 therefore maps to round 1
    // and i = 9.
    const int round = static_cast<int>(k / 67);
    const int i = static_cast<int>(k % 67) * 3;
    EXPECT_EQ(kept[k].bytes().view(), text_of(i + round, static_cast<std::size_t>(i % 40)));
    EXPECT_EQ(kept[k].bytes().strong_count(), 1u);
  }

  std::thread([] {
    thread_local std::vector<Value> held;  // made before the thread's first free, so it ends after the drain
    held.reserve(8);
    for (int i = 0; i < 100; ++i) {
      auto v = Value::owned_text(str(std::to_string(i)));
      ASSERT_TRUE(v);
      // Copied, not moved: v drops its reference at the end of the iteration and leaves the held
      // value as sole owner.
      if (i % 10 == 0) held.push_back(*v);
    }
  }).join();
}

TEST(Value, TextConversions) {
  // A lone high surrogate, then "A", in UTF-16LE.
  const ByteVec le = {0x3D, 0xD8, 0x41, 0x00};
  const TextValue text(Bytes::borrowed(le), TextEncoding::Utf16Le);
  auto be = text.to_encoding(TextEncoding::Utf16Be);
  ASSERT_TRUE(be);
  EXPECT_EQ(be->encoding(), TextEncoding::Utf16Be);
  EXPECT_TRUE(be->bytes().is_shared());
  // The unpaired surrogate is carried over with its bytes swapped, not replaced or rejected.
  EXPECT_EQ(ByteVec(be->span().begin(), be->span().end()), (ByteVec{0xD8, 0x3D, 0x00, 0x41}));
  const encoding::CowBytes utf8_form = text.utf8_bytes();
  // The unit D83D becomes the three bytes ED A0 BD, although strict UTF-8 forbids surrogates.
  EXPECT_EQ(ByteVec(utf8_form.span().begin(), utf8_form.span().end()), (ByteVec{0xED, 0xA0, 0xBD, 0x41}));
  const ByteVec utf8 = str("plain");
  EXPECT_TRUE(TextValue(Bytes::borrowed(utf8), TextEncoding::Utf8).utf8_bytes().is_borrowed());
  // Unlike utf8_bytes, to_encoding copies into an owned buffer even when the encoding already
  // matches.
  auto same = TextValue(Bytes::borrowed(utf8), TextEncoding::Utf8).to_encoding(TextEncoding::Utf8);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->bytes().is_shared());
}

TEST(MemValue, IntoOwnedClearsOnlyTheBorrowedFlag) {
  const ByteVec bytes = str("cell");
  // Every flag bit starts set, so clearing any bit besides the borrowed one would show.
  const MemValue cell{Value::borrowed_blob(bytes), ~std::uint64_t{0}};
  auto owned = cell.into_owned();
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->flags, ~MemValue::kBorrowedFlag);
  EXPECT_FALSE(owned->value.is_borrowed());
  EXPECT_EQ(owned->value.bytes().view(), "cell");
}

}  // namespace
}  // namespace qv
