#pragma once
// One database of this engine beside one of the SQLite oracle: the same SQL
// runs on both, and rows, column names, error codes and error texts are
// compared. For differential tests only (they link the oracle).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"

namespace qv::engine::testing {

inline oracle::Cell cell_of(const tree::OwnedDatum& d) {
  const tree::Datum v = d.view();
  const std::string_view bytes = v.has_bytes()
                                     ? std::string_view(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size())
                                     : std::string_view();
  switch (v.kind()) {
    case tree::DatumKind::Null: return oracle::Cell::null();
    case tree::DatumKind::Integer: return oracle::Cell::of_integer(v.as_integer());
    case tree::DatumKind::Real: return oracle::Cell::of_real(v.as_real());
    case tree::DatumKind::Text: return oracle::Cell::of_text(bytes);
    case tree::DatumKind::Blob: return oracle::Cell::of_blob(bytes);
  }
  return oracle::Cell::null();
}

inline std::vector<oracle::Row> cells_of(const exec::RowSet& rows) {
  std::vector<oracle::Row> out;
  for (const tree::OwnedRow& r : rows) {
    oracle::Row row;
    for (const tree::OwnedDatum& d : r) row.push_back(cell_of(d));
    out.push_back(std::move(row));
  }
  return out;
}

struct EnginePair {
  connect::Database ours;
  connect::Connection connection;
  oracle::Database sqlite;

  explicit EnginePair(connect::Database db) : ours(std::move(db)), connection(ours.connect()) {}

  // Runs one statement on both; rows compared in order when `ordered`.
  ::testing::AssertionResult same(const std::string& sql, bool ordered = true) {
    const oracle::QueryResult theirs = sqlite.query(sql);
    Result<Outcome> mine = connection.query(sql);
    if (!theirs.status.ok()) {
      if (mine) return ::testing::AssertionFailure() << sql << " succeeded where SQLite failed: " << theirs.status;
      if ((mine.error().extended_code & 0xFF) != theirs.status.code || std::string(mine.error().message()) != theirs.status.message)
        return ::testing::AssertionFailure() << sql << ": ours " << mine.error().to_string() << " ("
                                             << mine.error().message() << "), SQLite " << theirs.status;
      return ::testing::AssertionSuccess();
    }
    if (!mine) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
    const std::vector<oracle::Row> rows = cells_of(mine->rows);
    ::testing::AssertionResult rows_same =
        ordered ? oracle::same_rows_in_order(rows, theirs.rows) : oracle::same_rows_in_any_order(rows, theirs.rows);
    if (!rows_same) return rows_same << " in " << sql;
    if (!theirs.columns.empty() && mine->names != theirs.columns)
      return ::testing::AssertionFailure() << sql << ": column names differ";
    return ::testing::AssertionSuccess();
  }

  // Every row of each table, in rowid order, compared.
  ::testing::AssertionResult same_tables(const std::vector<std::string>& tables) {
    for (const std::string& t : tables) {
      ::testing::AssertionResult r = same("SELECT * FROM " + t + " ORDER BY rowid");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
};

// A pair of databases in memory.
inline EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

// Each statement run on both and compared, rows in order.
inline void run_script(EnginePair& pair, std::initializer_list<const char*> script) {
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

// Each statement run on both and compared, then changes() and what `check`
// compares after it.
inline void run_checking(EnginePair& pair, std::initializer_list<const char*> script,
                         const std::function<void(EnginePair&)>& check) {
  for (const char* sql : script) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(pair.same(sql)) << sql;
    EXPECT_TRUE(pair.same("SELECT changes()"));
    check(pair);
  }
}

// The same for statements made at run time, comparing the reads after each.
inline void run_checking(EnginePair& pair, const std::vector<std::string>& script,
                         const std::vector<std::string>& reads) {
  for (const std::string& sql : script) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(pair.same(sql)) << sql;
    EXPECT_TRUE(pair.same("SELECT changes()"));
    for (const std::string& read : reads) EXPECT_TRUE(pair.same(read)) << read;
  }
}

// Where a test runs in memory and in a file: ":memory:", then a file in a
// fresh folder of the test's temporary directory, removed when this goes.
struct MemoryAndFile {
  explicit MemoryAndFile(const std::string& name)
      : dir(::testing::TempDir() + name + "_" + std::to_string(::getpid())) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    paths = {":memory:", dir + "/" + name + ".qv"};
  }
  ~MemoryAndFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  MemoryAndFile(const MemoryAndFile&) = delete;
  MemoryAndFile& operator=(const MemoryAndFile&) = delete;

  std::string dir;
  std::vector<std::string> paths;
};

// run_checking over a pair opened afresh at each of the places.
inline void run_checking_at(const MemoryAndFile& where, const std::vector<std::string>& script,
                            const std::vector<std::string>& reads) {
  for (const std::string& path : where.paths) {
    SCOPED_TRACE(path);
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    run_checking(pair, script, reads);
  }
}

// Each statement run on both and compared; one prefixed with "!" must fail
// on both with the same primary code (for the statements whose texts
// differ by design).
inline void run_module_script(EnginePair& pair, std::initializer_list<const char*> script, bool ordered = true) {
  for (const char* sql : script) {
    if (sql[0] != '!') {
      EXPECT_TRUE(pair.same(sql, ordered)) << sql;
      continue;
    }
    const oracle::QueryResult theirs = pair.sqlite.query(sql + 1);
    Result<Outcome> mine = pair.connection.query(sql + 1);
    ASSERT_FALSE(theirs.status.ok()) << sql;
    ASSERT_FALSE(mine) << sql;
    EXPECT_EQ(mine.error().extended_code & 0xFF, theirs.status.code & 0xFF) << sql;
  }
}

}  // namespace qv::engine::testing
