// The space a full-text table's merges free is used again within its file:
// rows loaded in 1,000-row transactions, whose commits merge the
// dictionary's segments again and again, leave a file that holds little more
// than the same rows loaded at once; rounds that delete the oldest rows,
// add as many and optimize the table leave a file that stops growing.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

constexpr int kRows = 12000;
constexpr int kRoundRows = 1000;
constexpr int kRounds = 6;

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

std::int64_t integer_of(connect::Connection& c, const std::string& sql) {
  auto out = c.query(sql);
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  if (!out || out->rows.empty()) return -1;
  return out->rows[0][0].view().as_integer();
}

// Row k's text: 30 words drawn with a skew from 3,000, so that a few terms
// have long doclists and most have short ones.
std::string text_of(int k) {
  std::mt19937_64 random(static_cast<std::uint64_t>(k));
  std::string out;
  for (int w = 0; w < 30; ++w) {
    const double u = static_cast<double>(random() % 1000000) / 1000000.0;
    out += (w ? " w" : "w") + std::to_string(static_cast<int>(3000.0 * u * u * u));
  }
  return out;
}

// Rows [first, end) in transactions of `batch` rows.
void load(connect::Connection& c, int first, int end, int batch) {
  for (int i = first; i < end; i += batch) {
    run(c, "BEGIN");
    for (int k = i; k < std::min(end, i + batch); ++k) {
      run(c, "INSERT INTO t(rowid, body) VALUES(" + std::to_string(k) + ", '" + text_of(k) + "')");
    }
    run(c, "COMMIT");
  }
}

struct Opened {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::optional<connect::Database> db;
  std::optional<connect::Connection> c;
  Opened() {
    auto opened = connect::Database::open_on(vfs, DbPath::from("fts5_space.tvb"));
    EXPECT_TRUE(opened) << opened.error().to_string();
    db.emplace(std::move(*opened));
    c.emplace(db->connect());
    run(*c, "CREATE VIRTUAL TABLE t USING fts5(body)");
  }
  std::int64_t used_pages() {
    return integer_of(*c, "PRAGMA page_count") - integer_of(*c, "PRAGMA freelist_count");
  }
};

void expect_sound(connect::Connection& c) {
  run(c, "INSERT INTO t(t) VALUES('integrity-check')");
  auto checked = c.query("PRAGMA integrity_check");
  ASSERT_TRUE(checked) << checked.error().to_string();
  ASSERT_EQ(checked->rows.size(), 1u);
  const ByteSpan answer = checked->rows[0][0].view().bytes();
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "ok");
}

TEST(Fts5Space, MergesOfManyCommitsLeaveNoPagesHeldByDeletedRows) {
  Opened at_once;
  load(*at_once.c, 0, kRows, kRows);
  Opened batched;
  load(*batched.c, 0, kRows, 1000);
  expect_sound(*batched.c);
  EXPECT_EQ(integer_of(*batched.c, "SELECT count(*) FROM t WHERE t MATCH 'w0 AND w1'"),
            integer_of(*at_once.c, "SELECT count(*) FROM t WHERE t MATCH 'w0 AND w1'"));
  // The merges' deletes free what the rows they drop held; the pages in use
  // are the rows', not the deleted rows' too.
  const std::int64_t once = at_once.used_pages();
  EXPECT_LE(batched.used_pages(), once + once / 8) << once << " pages in use after one transaction";
}

TEST(Fts5Space, AFileStopsGrowingAcrossRoundsOfDeletesAndLoads) {
  Opened table;
  load(*table.c, 0, kRoundRows * 4, 1000);
  std::vector<std::int64_t> pages;
  for (int round = 0; round < kRounds; ++round) {
    const int first = (round + 4) * kRoundRows;
    run(*table.c, "DELETE FROM t WHERE rowid < " + std::to_string(first - 3 * kRoundRows));
    load(*table.c, first, first + kRoundRows, 1000);
    run(*table.c, "INSERT INTO t(t) VALUES('optimize')");
    ASSERT_EQ(integer_of(*table.c, "SELECT count(*) FROM t"), 4 * kRoundRows);
    pages.push_back(integer_of(*table.c, "PRAGMA page_count"));
  }
  expect_sound(*table.c);
  // Each round writes the whole dictionary again; the rounds after the
  // second write into the space the ones before freed.
  EXPECT_LE(pages.back(), pages[1] + pages[1] / 20) << pages[1] << " pages after the second round";
}

}  // namespace
}  // namespace qv::engine
