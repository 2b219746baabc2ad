// The catalog's CREATE statements parsed once for the process: databases
// opened one after another, over the same statements or over others of the
// same kinds and names at the same roots (a table of the same name with
// other columns, an index of the same name on another column), each read
// their own tables, and a schema changed by one database is what the next
// open of that file reads.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/connect.h"
#include "value/value.h"

namespace qv::engine {
namespace {

class Files {
 public:
  Files() : dir_(::testing::TempDir() + "shared_catalog_parse_" + std::to_string(::getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name + ".qv"; }

 private:
  std::string dir_;
};

void make(const std::string& path, const std::string& script) {
  auto db = connect::Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  auto ran = c.execute_batch(script);
  ASSERT_TRUE(ran) << ran.error().to_string();
}

std::string shown(const Value& v) {
  if (v.is_integer()) return std::to_string(v.as_integer());
  return std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size());
}

// The first value of the first row the statement gives, in the connection.
std::string first_value(connect::Connection& c, const std::string& sql, std::size_t column) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().to_string();
  if (!s) return {};
  auto more = s->step();
  EXPECT_TRUE(more && *more) << sql;
  if (!more || !*more) return {};
  auto value = s->column(column);
  return value ? shown(*value) : std::string();
}

// In a fresh open of the file: the names of `sql`'s columns, its first
// row's first value and its plan's detail.
struct Read {
  std::vector<std::string> names;
  std::string first;
  std::string plan;
  friend bool operator==(const Read&, const Read&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Read& read) {
    out << "names";
    for (const std::string& name : read.names) out << " " << name;
    return out << ", first " << read.first << ", plan " << read.plan;
  }
};
Read read(const std::string& path, const std::string& sql) {
  auto db = connect::Database::open(path);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return {};
  connect::Connection c = db->connect();
  Read out;
  if (auto s = c.prepare(sql)) out.names = s->column_names();
  out.first = first_value(c, sql, 0);
  out.plan = first_value(c, "EXPLAIN QUERY PLAN " + sql, 3);
  return out;
}

TEST(SharedCatalogParse, EachOpenReadsItsOwnSchema) {
  Files files;
  const std::string a = files.path("a");
  const std::string b = files.path("b");
  // The same entries by kind and name, made in the same order: only their statements differ.
  make(a, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b); INSERT INTO t VALUES (1, 'one'), (2, 'two');");
  make(b, "CREATE TABLE t(x TEXT, y INT, z INT); CREATE INDEX tb ON t(y); INSERT INTO t VALUES ('ex', 5, 6);");
  const std::string sql = "SELECT * FROM t WHERE 1 ORDER BY 1 DESC";
  const Read from_a{{"a", "b"}, "2", "SCAN t"};
  const Read from_b{{"x", "y", "z"}, "ex", "SCAN t"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read(a, sql), from_a) << "round " << round;
    EXPECT_EQ(read(a, sql), from_a) << "round " << round;
    EXPECT_EQ(read(b, sql), from_b) << "round " << round;
  }
  EXPECT_EQ(read(a, "SELECT b FROM t WHERE b = 'two'").plan, "SEARCH t USING COVERING INDEX tb (b=?)");
  EXPECT_EQ(read(b, "SELECT y FROM t WHERE y = 5").plan, "SEARCH t USING COVERING INDEX tb (y=?)");
  // A schema changed through one open is what the next open of the file reads.
  make(a, "ALTER TABLE t ADD COLUMN c INT DEFAULT 7;");
  EXPECT_EQ(read(a, sql), (Read{{"a", "b", "c"}, "2", "SCAN t"}));
  make(a, "DROP INDEX tb;");
  EXPECT_EQ(read(a, "SELECT b FROM t WHERE b = 'two'").plan, "SCAN t");
  EXPECT_EQ(read(b, sql), from_b);
}

}  // namespace
}  // namespace qv::engine
