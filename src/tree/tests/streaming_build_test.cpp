// The leaf-by-leaf build: fed in batches of any size, it makes the tree the
// build from rows already held makes (the same leaves, the same rows in
// each, the same height), logs the build once, and refuses to end without
// the rows of its open leaf.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/paged/streaming_build.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "wal/record.h"

namespace qv::tree {
namespace {

using testing::CheckedLog;
using testing::TreeFixture;

ColumnSpec col(PhysicalType type) {
  ColumnSpec s;
  s.type = type;
  return s;
}

std::vector<ColumnSpec> int_text() { return {col(PhysicalType::Int64), col(PhysicalType::Text)}; }

struct WritingFixture : TreeFixture {
  explicit WritingFixture(std::uint32_t page_size) : TreeFixture(page_size) {
    auto began = db->begin_write();
    EXPECT_TRUE(began) << began.error().detail();
  }
};

// Rows (i * 3, text) whose texts grow with i every `period` rows, so leaves
// hold different numbers of rows; `large` makes every 50th text go out of line.
struct Source {
  std::vector<std::string> texts;
  std::vector<std::vector<Datum>> rows;
  Source(std::size_t n, std::size_t period, std::size_t large) {
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t pad = (i / period) % 7 * 9 + (large > 0 && i % 50 == 0 ? large : 0);
      texts.push_back("row-" + std::to_string(i) + std::string(pad, 'p'));
    }
    for (std::size_t i = 0; i < n; ++i)
      rows.push_back({Datum::integer(static_cast<std::int64_t>(i) * 3), Datum::text(texts[i])});
  }
};

// The number of rows in each leaf, left to right.
std::vector<std::uint32_t> leaf_rows(PagedTree& tree, pool::Pool& pool) {
  std::vector<std::uint32_t> out;
  auto walked = tree.visit_leaves(pool, [&](const LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::uint32_t live, leaf.live_count());
    out.push_back(live);
    return true;
  });
  EXPECT_TRUE(walked) << walked.error().detail();
  return out;
}

std::size_t count_kind(const CheckedLog& log, const wal::RecordBody& body) {
  wal::Record r;
  r.body = body;
  return static_cast<std::size_t>(std::ranges::count(log.kinds, r.kind()));
}

TEST(StreamingBuild, MakesTheTreeTheHeldBuildMakesWhateverTheBatches) {
  struct Case {
    std::size_t rows;
    std::size_t batch;  // rows handed at a time
    std::size_t large;  // bytes added to every 50th text
    std::uint32_t page_size;
  };
  const Case cases[] = {
      {0, 1, 0, 8192},       {1, 1, 0, 8192},         {40, 7, 0, 8192},        {8000, 1, 0, 8192},
      {8000, 333, 0, 8192},  {8000, 8000, 0, 8192},   {40000, 1024, 0, 16384}, {3000, 97, 12000, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows in batches of " << c.batch << ", large " << c.large
                                      << ", page " << c.page_size);
    const Source source(c.rows, 37, c.large);
    WritingFixture held_fx(c.page_size);
    CheckedLog held_log;
    auto held = PagedTree::bulk_build_rows(*held_fx.db, &held_log, 9, int_text(), 1, RowList(source.rows));
    ASSERT_TRUE(held) << held.error().detail();

    WritingFixture fx(c.page_size);
    CheckedLog log;
    auto build = StreamingBuild::start(*fx.db, &log, 9, int_text(), 1);
    ASSERT_TRUE(build) << build.error().detail();
    std::vector<std::vector<Datum>> open;
    for (std::size_t at = 0; at < c.rows;) {
      const std::size_t end = std::min(c.rows, at + c.batch);
      open.insert(open.end(), source.rows.begin() + static_cast<std::ptrdiff_t>(at),
                  source.rows.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
      auto taken = build->write_filled(RowList(open));
      ASSERT_TRUE(taken) << taken.error().detail();
      ASSERT_LT(*taken, open.size() + (open.empty() ? 1 : 0));
      open.erase(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(*taken));
    }
    auto tree = build->finish(RowList(open));
    ASSERT_TRUE(tree) << tree.error().detail();

    EXPECT_EQ(tree->row_count(), c.rows);
    EXPECT_EQ(tree->leaf_count(), held->leaf_count());
    ASSERT_TRUE(tree->cached_shape());
    EXPECT_EQ(tree->cached_shape()->height, held->cached_shape()->height);
    EXPECT_EQ(leaf_rows(*tree, fx.db->pool()), leaf_rows(*held, held_fx.db->pool()));
    auto checked = tree->check(fx.db->pool());
    EXPECT_TRUE(checked) << checked.error().detail();
    auto rows = tree->rows(fx.db->pool());
    ASSERT_TRUE(rows) << rows.error().detail();
    ASSERT_EQ(rows->size(), c.rows);
    for (std::size_t i = 0; i < c.rows; i += std::max<std::size_t>(1, c.rows / 97)) {
      EXPECT_EQ((*rows)[i][0].view().as_integer(), static_cast<std::int64_t>(i) * 3);
      const ByteSpan text = (*rows)[i][1].view().bytes();
      EXPECT_EQ(std::string(text.begin(), text.end()), source.texts[i]);
    }
    // Told once, after its pages, that the tree exists; every leaf page logged as written.
    EXPECT_EQ(count_kind(log, wal::BulkBuilt{}), 1u);
    EXPECT_EQ(count_kind(log, wal::PageWritten{}), count_kind(held_log, wal::PageWritten{}));
    wal::Record last;
    last.body = wal::BulkBuilt{};
    EXPECT_EQ(log.kinds.back(), last.kind());
  }
}

TEST(StreamingBuild, RefusesToEndWithoutTheOpenLeafsRows) {
  WritingFixture fx(8192);
  const Source source(4000, 37, 0);
  auto build = StreamingBuild::start(*fx.db, nullptr, 9, int_text(), 1);
  ASSERT_TRUE(build);
  auto taken = build->write_filled(RowList(source.rows));
  ASSERT_TRUE(taken) << taken.error().detail();
  ASSERT_GT(*taken, 0u);
  ASSERT_LT(*taken, source.rows.size());
  auto ended = build->finish(RowList(std::span<const std::vector<Datum>>()));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), PrimaryCode::Misuse);
}

TEST(StreamingBuild, ARowLargerThanAPageIsRefused) {
  WritingFixture fx(8192);
  const std::string key(9000, 'k');
  const std::vector<std::vector<Datum>> rows{{Datum::text(key), Datum::integer(1)}};
  auto build = StreamingBuild::start(*fx.db, nullptr, 9, {col(PhysicalType::Text), col(PhysicalType::Int64)}, 1);
  ASSERT_TRUE(build);
  auto taken = build->write_filled(RowList(rows));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), PrimaryCode::Misuse);
}

}  // namespace
}  // namespace qv::tree
