// Recovery when the data file holds catalog pages written ahead of a page
// they name: the state a process leaves when it dies after a write-back (or
// part of a fold) put a split's parent and left half into the file, but not
// the split's new right half. The replay learns the trees its records name
// from the catalog, so the catalog must be readable before the records that
// rebuild the missing page are replayed.
//
// The state is made from a crash image (the files copied while every change
// is committed and none folded) and the same database closed afterwards
// (its fold gives every catalog page its final bytes): those bytes are
// written into the image wherever it held an older version of the page; a
// page the log allocated, which the image does not hold, stays zeros.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/connect.h"
#include "pool/page.h"
#include "tree/datum.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPageSize = 8192;
constexpr std::uint64_t kCatalogTree = 1;

OpenOptions no_fold() {
  OpenOptions o;
  o.page_size = kPageSize;
  o.fold_after_bytes = std::uint64_t{1} << 40;
  return o;
}

ByteVec read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const ByteVec& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t tree_of_page(const ByteVec& file, std::uint64_t page) {
  const std::size_t at = page * kPageSize + pool::page::kTreeOffset;
  if (at + 8 > file.size()) return 0;
  std::uint64_t tree = 0;
  for (int i = 7; i >= 0; --i) tree = (tree << 8) | file[at + static_cast<std::size_t>(i)];
  return tree;
}

bool zero_page(const ByteVec& file, std::uint64_t page) {
  const std::size_t at = page * kPageSize;
  if (at >= file.size()) return true;
  const auto begin = file.begin() + static_cast<std::ptrdiff_t>(at);
  const auto end = file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + kPageSize, file.size()));
  return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
}

std::string one_value(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  if (!rows || rows->rows.empty()) return "";
  const tree::Datum value = rows->rows.at(0).at(0).view();
  if (value.is_integer()) return std::to_string(value.as_integer());
  const ByteSpan bytes = value.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(CatalogAheadRecovery, ReplayReadsACatalogWrittenAheadOfItsNewPage) {
  char dir_template[] = "/tmp/qv_catalog_ahead_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path live = dir / "live", crash = dir / "crash";
  fs::create_directories(live);
  const std::string name = "db.tvb";
  {
    auto db = connect::Database::open((live / name).string(), no_fold());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->connect().execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one')"));
  }
  {
    auto db = connect::Database::open((live / name).string(), no_fold());
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    // The first change after the close's fold is to a table the replay
    // learns from the catalog; the tables after it split the catalog's leaves.
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(2, 'two')"));
    for (int i = 0; i < 150; ++i)
      ASSERT_TRUE(c.execute_batch("CREATE TABLE a_table_with_a_rather_long_name_" + std::to_string(i) +
                                  "(a INTEGER PRIMARY KEY, b TEXT, c TEXT, d TEXT)"));
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(3, 'three')"));
    // The files as a kill leaves them: every change committed, none folded.
    fs::copy(live, crash);
  }
  const ByteVec final_bytes = read_file(live / name);
  ByteVec image = read_file(crash / name);
  const std::uint64_t pages = final_bytes.size() / kPageSize;
  std::uint64_t ahead = 0, missing = 0;
  image.resize(std::max(image.size(), final_bytes.size()), 0);
  for (std::uint64_t p = 1; p < pages; ++p) {
    if (tree_of_page(final_bytes, p) != kCatalogTree) continue;
    if (zero_page(image, p)) {
      ++missing;
      continue;
    }
    std::copy_n(final_bytes.begin() + static_cast<std::ptrdiff_t>(p * kPageSize), kPageSize,
                image.begin() + static_cast<std::ptrdiff_t>(p * kPageSize));
    ++ahead;
  }
  ASSERT_GT(ahead, 0u);
  ASSERT_GT(missing, 0u) << "the catalog did not grow a page during the work";
  write_file(crash / name, image);

  auto db = connect::Database::open((crash / name).string(), no_fold());
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  EXPECT_EQ(one_value(c, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY a)"), "one,two,three");
  EXPECT_EQ(one_value(c, "SELECT count(*) FROM sqlite_schema"), "151");
  EXPECT_EQ(one_value(c, "PRAGMA integrity_check"), "ok");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
