// Virtual tables of attached databases compared with SQLite: fts5 and rtree
// tables made in an attached file, beside same-named tables of the main
// database and of a second attached file; writes, MATCH and range queries,
// batches and savepoints rolled back, a failing statement, DETACH refused
// while the batch wrote there, DROP with the shadow tables, a DETACH that
// moves a later database down a slot, and the tables found again after a
// re-ATTACH and after the main file is closed and opened again.
//
// Deliberate differences, not compared here:
// - the rtree's duplicate id is "UNIQUE constraint failed: id" (SQLite:
//   "r.id"): such statements (prefixed "!") compare their codes only.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/tests/engine_pair.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

struct Files {
  std::string dir;
  std::string ours(const char* name) const { return dir + "/" + name + ".tvb"; }
  std::string theirs(const char* name) const { return dir + "/" + name + ".db"; }
};

EnginePair open_pair(const Files& files) {
  auto db = connect::Database::open(files.ours("main"));
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

// ATTACH of the same-named file of each engine under the name, on both.
void attach_both(EnginePair& pair, const Files& files, const char* file, const char* name) {
  const std::string as = std::string("' AS ") + name;
  auto mine = pair.connection.execute_batch("ATTACH '" + files.ours(file) + as);
  ASSERT_TRUE(mine) << mine.error().to_string();
  ASSERT_TRUE(pair.sqlite.execute("ATTACH '" + files.theirs(file) + as).ok());
}

void run(EnginePair& pair, std::initializer_list<const char*> script) { testing::run_module_script(pair, script); }

// What both engines must hold after every step.
const std::initializer_list<const char*> kQueries = {
    "SELECT rowid, title FROM aux.docs WHERE docs MATCH 'beta' ORDER BY rowid",
    "SELECT rowid, title FROM aux.docs WHERE aux.docs MATCH 'gam* OR delta' ORDER BY rowid",
    "SELECT rowid, title, body FROM aux.docs ORDER BY rowid",
    "SELECT rowid, title FROM main.docs WHERE main.docs MATCH 'beta' ORDER BY rowid",
    "SELECT title FROM main.docs ORDER BY title",
    "SELECT * FROM aux.r ORDER BY id",
    "SELECT id FROM aux.r WHERE x1 > 6 AND x0 < 4 ORDER BY id",
    "SELECT d.title, r.id FROM aux.docs d JOIN aux.r r ON r.x0 <= 3 ORDER BY d.title, r.id",
    // Correlated: each outer row asks the attached table (main has a docs too).
    "SELECT w.word, d.rowid, d.title FROM (SELECT 'beta' AS word UNION ALL SELECT 'gamma') AS w "
    "JOIN aux.docs AS d ON d.docs MATCH w.word ORDER BY 1, 2",
    "SELECT q.v, r.id FROM (SELECT 2 AS v UNION ALL SELECT 6) AS q JOIN aux.r AS r ON r.x0 <= q.v ORDER BY 1, 2",
    "SELECT type, name FROM aux.sqlite_schema ORDER BY name",
};

TEST(VtabAttachedDifferential, Fts5AndRtreeInAnAttachedFileAcrossReopen) {
  const Files files{testing::fresh_dir("vtab_attached_")};
  {
    EnginePair pair = open_pair(files);
    attach_both(pair, files, "aux", "aux");
    run(pair, {
        "CREATE VIRTUAL TABLE aux.docs USING fts5(title, body)",
        "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
        "CREATE VIRTUAL TABLE aux.r USING rtree(id, x0, x1)",
        "CREATE VIRTUAL TABLE aux.docs USING fts5(x)",
        "CREATE VIRTUAL TABLE IF NOT EXISTS aux.docs USING fts5(x)",
        "INSERT INTO aux.docs VALUES('a', 'alpha beta'), ('b', 'beta gamma')",
        "INSERT INTO docs VALUES('main a', 'beta only in main')",
        "INSERT INTO aux.r VALUES(1, 0, 5), (2, 3, 9)",
        // A batch over both databases rolled back, then one committed.
        "BEGIN",
        "INSERT INTO aux.docs VALUES('lost', 'beta lost')",
        "INSERT INTO docs VALUES('lost', 'beta lost')",
        "INSERT INTO aux.r VALUES(7, 1, 2)",
        "SELECT rowid, title FROM aux.docs WHERE docs MATCH 'be*' ORDER BY rowid",
        "ROLLBACK",
        "BEGIN",
        "INSERT INTO aux.docs VALUES('c', 'gamma delta')",
        "DELETE FROM aux.r WHERE id = 1",
        "DETACH aux",
        "SAVEPOINT s",
        "INSERT INTO aux.docs VALUES('undone', 'beta undone')",
        "UPDATE aux.r SET x1 = 100 WHERE id = 2",
        "ROLLBACK TO s",
        "INSERT INTO aux.r VALUES(3, 1, 8)",
        "RELEASE s",
        "COMMIT",
        // A failing multi-row INSERT keeps none of its rows.
        "!INSERT INTO aux.r VALUES(4, 0, 1), (2, 0, 1)",
        "UPDATE aux.docs SET body = 'beta again' WHERE title = 'c'",
    });
    run(pair, kQueries);
    // Same-named tables in a second attached file; DETACH of the first
    // moves it down a slot, and its table stays its own.
    attach_both(pair, files, "other", "other");
    run(pair, {
        "CREATE TABLE other.pad(x)",  // its shadow tables get other tree ids than aux's
        "CREATE VIRTUAL TABLE other.docs USING fts5(title, body)",
        "INSERT INTO other.docs VALUES('other', 'beta in other')",
        "SELECT title FROM other.docs WHERE docs MATCH 'beta'",
        "DETACH aux",
        "SELECT title FROM other.docs WHERE docs MATCH 'beta'",
        "INSERT INTO other.docs VALUES('other 2', 'delta')",
        "SELECT rowid, title FROM other.docs WHERE docs MATCH 'beta OR delta' ORDER BY rowid",
        "SELECT title FROM aux.docs",
    });
    // Attached again: its tables are connected anew.
    attach_both(pair, files, "aux", "aux");
    run(pair, kQueries);
    run(pair, {"INSERT INTO aux.docs VALUES('d', 'beta after reattach')", "INSERT INTO aux.r VALUES(5, 2, 7)"});
  }
  {
    // The main file opened again: nothing attached until ATTACH.
    EnginePair pair = open_pair(files);
    ASSERT_TRUE(pair.sqlite.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body);"
                                    "INSERT INTO docs VALUES('main a', 'beta only in main')")
                    .ok());
    attach_both(pair, files, "aux", "aux");
    attach_both(pair, files, "other", "other");
    run(pair, kQueries);
    run(pair, {
        "SELECT rowid, title FROM other.docs WHERE docs MATCH 'beta OR delta' ORDER BY rowid",
        "INSERT INTO aux.docs VALUES('e', 'beta once more')",
        "DELETE FROM aux.docs WHERE title = 'a'",
        "SELECT rowid, title FROM aux.docs WHERE docs MATCH 'beta' ORDER BY rowid",
        // DROP takes the shadow tables with it; the main table of the name stays.
        "DROP TABLE aux.docs",
        "SELECT type, name FROM aux.sqlite_schema ORDER BY name",
        "SELECT title FROM docs WHERE docs MATCH 'beta'",
        "CREATE VIRTUAL TABLE aux.docs USING fts5(body)",
        "INSERT INTO aux.docs VALUES('fresh beta')",
        "SELECT rowid, body FROM aux.docs WHERE docs MATCH 'beta'",
        "DROP TABLE aux.r",
        "SELECT type, name FROM aux.sqlite_schema ORDER BY name",
    });
  }
  std::filesystem::remove_all(files.dir);
}

// PRAGMA table_list names the tables a virtual table keeps its data in
// "shadow", in the main and in an attached database, and a table name
// written as a string literal after its schema names the table.
TEST(VtabAttachedDifferential, ShadowTablesListedAndQuotedNamesAfterASchema) {
  const Files files{testing::fresh_dir("vtab_table_list_")};
  {
    EnginePair pair = open_pair(files);
    attach_both(pair, files, "aux", "aux");
    run(pair, {
        "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
        "CREATE VIRTUAL TABLE aux.r USING rtree(id, x0, x1)",
        "CREATE TABLE plain(x)",
        "CREATE TABLE aux.other(x)",
        "INSERT INTO docs VALUES('a', 'alpha beta')",
        "INSERT INTO aux.r VALUES(1, 0, 5), (2, 3, 9)",
        "SELECT schema, name, type FROM pragma_table_list WHERE name NOT LIKE 'sqlite%' ORDER BY schema, name",
        "SELECT name, type FROM pragma_table_list('docs_config')",
        "SELECT name, type FROM pragma_table_list('r_node')",
        "SELECT schema, type FROM pragma_table_list('docs_data') ORDER BY schema",
        // Quoted names after a schema, in reads, writes and directives.
        "SELECT count(*) FROM \"aux\".'r_node'",
        "SELECT id FROM 'aux'.'r' WHERE x1 > 6",
        "SELECT count(*) > 0 FROM main.'docs_data'",
        "INSERT INTO main.'plain' VALUES(1), (2)",
        "UPDATE \"main\".'plain' SET x = x * 10 WHERE x = 2",
        "DELETE FROM main.'plain' WHERE x = 1",
        "SELECT x FROM main.'plain'",
        "SELECT x FROM plain WHERE x IN main.'plain'",
        "CREATE INDEX main.'plain_x' ON plain(x)",
        "PRAGMA main.index_list('plain')",
        "DROP INDEX main.'plain_x'",
        "DROP TABLE main.'plain'",
        "SELECT schema, name, type FROM pragma_table_list WHERE name NOT LIKE 'sqlite%' ORDER BY schema, name",
    });
  }
  {
    // Opened again: the shadow tables are known as soon as the file is.
    EnginePair pair = open_pair(files);
    ASSERT_TRUE(pair.sqlite.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body)").ok());
    attach_both(pair, files, "aux", "aux");
    run(pair, {"SELECT schema, name, type FROM pragma_table_list WHERE type = 'shadow' ORDER BY schema, name"});
  }
  std::filesystem::remove_all(files.dir);
}

}  // namespace
}  // namespace qv::engine
