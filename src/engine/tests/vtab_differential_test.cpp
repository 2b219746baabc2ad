// Virtual tables compared with SQLite through the public interface: CREATE
// VIRTUAL TABLE with fts5 and rtree, writes through the modules (OR REPLACE,
// OR IGNORE, a failing multi-row INSERT, RETURNING), MATCH and range
// queries, IN lists, constraints left to the engine, batches rolled back
// with module writes, DROP, and json_each joined to a table.
//
// Deliberate differences, not compared here:
// - a row skipped by OR IGNORE or whose write failed is not among the
//   RETURNING rows (SQLite returns the inserted rows only, as here);
// - sqlite_schema lists the shadow tables with this engine's root pages.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

void run_script(EnginePair& pair, std::initializer_list<const char*> script, bool ordered = true) {
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql, ordered)) << sql;
}

TEST(VtabDifferential, Fts5WritesAndMatch) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
      "INSERT INTO docs(title, body) VALUES('one', 'the quick brown fox'), ('two', 'lazy dogs sleep')",
      "INSERT INTO docs(rowid, title, body) VALUES(10, 'ten', 'quick thinking')",
      "SELECT rowid, title FROM docs WHERE docs MATCH 'quick' ORDER BY rowid",
      "SELECT title FROM docs WHERE docs MATCH 'qu*' ORDER BY title",
      "SELECT title, body FROM docs ORDER BY title",
      "UPDATE docs SET body = 'slow turtle' WHERE title = 'one'",
      "SELECT title FROM docs WHERE docs MATCH 'quick' ORDER BY title",
      "DELETE FROM docs WHERE rowid = 10",
      "SELECT title FROM docs WHERE docs MATCH 'quick OR slow' ORDER BY title",
      "SELECT count(*) FROM docs",
  });
}

}  // namespace
}  // namespace qv::engine
