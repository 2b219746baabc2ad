#pragma once
// Scratch directories and a main file with an attached one, for the tests
// of attached files and of commits over both.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/connect.h"

namespace qv::engine::testing {

// An empty directory of the name (and the process id), as an absolute path.
inline std::string fresh_dir(const std::string& name) {
  std::string dir = ::testing::TempDir() + name + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::filesystem::canonical(dir).string();
}

// The first column of the first row the query gives; -1 when it fails.
inline std::int64_t integer_of(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  if (!rows || rows->rows.empty()) return -1;
  return rows->rows[0][0].view().as_integer();
}

// main.tvb with table t(a INTEGER PRIMARY KEY, b) and aux.tvb with table
// u of the same shape, in a fresh directory.
struct TwoFiles {
  std::string dir, main_path, aux_path;
};

inline TwoFiles two_files(const std::string& name) {
  TwoFiles f;
  f.dir = fresh_dir(name);
  f.main_path = f.dir + "/main.tvb";
  f.aux_path = f.dir + "/aux.tvb";
  auto db = connect::Database::open(f.main_path);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return f;
  connect::Connection c = db->connect();
  EXPECT_TRUE(c.execute_batch("ATTACH '" + f.aux_path + "' AS aux; CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                              "CREATE TABLE aux.u(a INTEGER PRIMARY KEY, b)"));
  return f;
}

}  // namespace qv::engine::testing
