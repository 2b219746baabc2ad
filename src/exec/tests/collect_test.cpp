// The terminal sink of a run whose rows are handed out while it goes on: it
// pauses for its reader after every batch, and within a batch once the rows
// it packed reach the handover size, so that wide rows are held a few at a
// time whatever the number of rows in a batch; a run's first rows go before
// the rest of their batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec/sort/collect.h"

namespace qv::exec::ops::collect {
namespace {

// Reads and empties the store at every pause, as a stepping statement does,
// noting the bytes the store held then.
struct Reader {
  PackedRows* store = nullptr;
  std::vector<std::size_t> held;
  std::vector<std::int64_t> seen;
  std::size_t stop_after = SIZE_MAX;  // pauses after which the reader wants no more rows

  std::vector<std::uint64_t> rows_held;

  static bool ready(void* self) {
    auto& reader = *static_cast<Reader*>(self);
    // As a stepping statement's run: once a part is handed over, the rest go by batches.
    handover().first_rows = 0;
    reader.held.push_back(reader.store->byte_size());
    reader.rows_held.push_back(reader.store->size());
    std::vector<Datum> row;
    std::size_t at = 0;
    while (*reader.store->read(at, row)) reader.seen.push_back(row[0].as_integer());
    reader.store->clear();
    return reader.held.size() >= reader.stop_after;
  }
};

// One batch of `rows` rows: their number and a blob of `width` bytes.
struct WideBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<Datum> numbers;
  std::vector<Datum> blobs;
  Batch batch;
  WideBatch(std::size_t rows, std::size_t width) : bytes(width, 0x5a) {
    for (std::size_t r = 0; r < rows; ++r) {
      numbers.push_back(Datum::integer(static_cast<std::int64_t>(r)));
      blobs.push_back(Datum::blob(ByteSpan(bytes.data(), bytes.size())));
    }
    batch.rows = rows;
    batch.columns = {Vector::values(numbers), Vector::values(blobs)};
  }
};

// Sets the handover to the reader for the life of a case.
struct HandingOver {
  Handover outer;
  HandingOver(PackedRows& store, Reader& reader, std::uint64_t first_rows = 0) : outer(handover()) {
    reader.store = &store;
    handover() = Handover{&store, &Reader::ready, &reader, first_rows};
  }
  ~HandingOver() { handover() = outer; }
};

TEST(CollectTarget, ABatchOfWideRowsIsHandedOverInBoundedParts) {
  struct Case {
    std::size_t rows;
    std::size_t width;
    std::size_t pauses;  // the reader's pauses for the whole batch
  };
  const Case cases[] = {
      {200, 1 << 20, 100},  // 1 MiB rows: two to a part (the second passes the size)
      {2048, 100, 1},       // narrow rows: the batch in one part
      {3, 5 << 20, 3},      // rows wider than the handover size: one a part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.width) + " bytes");
    auto target = std::make_shared<RowTarget>();
    PackedRows store;
    target->packed = &store;
    Reader reader;
    HandingOver set(store, reader);
    CollectTarget sink(std::nullopt, target);
    WideBatch wide(c.rows, c.width);
    auto stopped = sink.push(wide.batch);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(reader.held.size(), c.pauses);
    for (std::size_t held : reader.held) EXPECT_LT(held, kHandoverBytes + c.width + 64);
    ASSERT_EQ(reader.seen.size(), c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) ASSERT_EQ(reader.seen[r], static_cast<std::int64_t>(r));
  }
}

TEST(CollectTarget, TheFirstRowsAreHandedOverBeforeTheRestOfTheirBatch) {
  struct Case {
    std::size_t rows;
    std::vector<std::uint64_t> parts;  // the rows the store holds at each pause
  };
  const Case cases[] = {
      {2048, {16, 2032}},  // a part of the first rows, then the rest of the batch
      {16, {16}},          // a batch of as many rows: one part
      {5, {5}},            // a shorter batch: one part at its end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    auto target = std::make_shared<RowTarget>();
    PackedRows store;
    target->packed = &store;
    Reader reader;
    HandingOver set(store, reader, 16);
    CollectTarget sink(std::nullopt, target);
    WideBatch narrow(c.rows, 8);
    auto stopped = sink.push(narrow.batch);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(reader.rows_held, c.parts);
    ASSERT_EQ(reader.seen.size(), c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) ASSERT_EQ(reader.seen[r], static_cast<std::int64_t>(r));
  }
}

TEST(CollectTarget, AReaderThatWantsNoMoreStopsTheBatchAtThatPart) {
  auto target = std::make_shared<RowTarget>();
  PackedRows store;
  target->packed = &store;
  Reader reader;
  reader.stop_after = 3;
  HandingOver set(store, reader);
  CollectTarget sink(std::nullopt, target);
  WideBatch wide(200, 1 << 20);
  auto stopped = sink.push(wide.batch);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(reader.seen.size(), 6u);
  EXPECT_TRUE(store.empty());
}

}  // namespace
}  // namespace qv::exec::ops::collect
