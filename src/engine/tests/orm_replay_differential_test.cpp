// The SQL Django, SQLAlchemy and Peewee send for their migrations and their
// everyday ORM work, as recorded against Python's sqlite3
// (scripts/record_orm_sql.py writes fixtures/orm/<orm>.jsonl), replayed
// statement by statement with its parameters on this engine and on SQLite,
// each statement's rows or error compared, clock values by type and form.
// Every statement must agree. The strings Django 3.2's introspection writes in
// double quotes fail alike on both sides: the oracle is built as SQLite
// recommends, without double-quoted strings, as this engine reads SQL
// (docs/sqlite-differences.md has what that means against the library's
// default).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/tests/everyday_pair.h"

namespace qv::engine::testing {
namespace {

struct Recorded {
  std::size_t line = 0;
  std::string sql;
  std::vector<oracle::Cell> params;
};

std::filesystem::path fixture(const std::string& orm) {
  return std::filesystem::path(__FILE__).parent_path() / "fixtures" / "orm" / (orm + ".jsonl");
}

// The recording read through SQLite's JSON functions, one statement a line.
std::vector<Recorded> read_recording(const std::string& orm) {
  std::vector<Recorded> out;
  std::ifstream in(fixture(orm));
  EXPECT_TRUE(in.good()) << "no recording at " << fixture(orm);
  oracle::Database reader;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    const std::vector<oracle::Cell> text{oracle::Cell::of_text(line)};
    const oracle::QueryResult sql = reader.query("SELECT json_extract(?1, '$.sql')", text);
    const oracle::QueryResult params = reader.query(
        "SELECT coalesce(p.value ->> '$.i', p.value ->> '$.r', p.value ->> '$.t', unhex(p.value ->> '$.b')) "
        "FROM json_each(?1, '$.params') AS p ORDER BY p.key",
        text);
    EXPECT_TRUE(sql.status.ok() && params.status.ok() && sql.rows.size() == 1) << orm << " line " << number;
    if (!sql.status.ok() || !params.status.ok() || sql.rows.size() != 1) continue;
    Recorded r;
    r.line = number;
    r.sql = sql.rows[0][0].bytes;
    for (const oracle::Row& row : params.rows) r.params.push_back(row[0]);
    out.push_back(std::move(r));
  }
  return out;
}

class OrmReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(OrmReplay, EveryStatementAsSQLiteAnswers) {
  const std::vector<Recorded> recording = read_recording(GetParam());
  ASSERT_FALSE(recording.empty());
  EnginePair pair = memory_pair();
  std::size_t differing = 0;
  for (const Recorded& r : recording) {
    ::testing::AssertionResult same = same_with_clock(pair, r.sql, r.params);
    if (same) continue;
    ++differing;
    ADD_FAILURE() << GetParam() << " line " << r.line << ": " << same.message() << "\n  in: " << r.sql;
  }
  std::cout << GetParam() << ": " << recording.size() << " statements, " << differing << " differing\n";
}

INSTANTIATE_TEST_SUITE_P(Recordings, OrmReplay, ::testing::Values("django", "sqlalchemy", "peewee"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::engine::testing
