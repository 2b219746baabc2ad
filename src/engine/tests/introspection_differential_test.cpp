// Pragmas read as tables and the engine's page tables, compared with
// SQLite: pragma_<name>(arg, schema) as a table of its own, joined to the
// schema table with the argument taken from the outer row, filtered on its
// columns (comparisons, IN lists), with its hidden columns selected; and the
// columns dbstat and sqlite_dbpage show.
//
// Deliberate differences, not compared here:
// - a pragma table is not named through a database (main.pragma_table_info
//   is no table here; its schema argument names the database);
// - the settings whose defaults differ by design (busy_timeout, cache_size,
//   schema_version, page_size, journal_mode) are compared once set, or not;
// - a schema argument naming no database fails with code 21 "unknown
//   database 'x'" (SQLite: code 1 "unknown database x");
// - dbstat and sqlite_dbpage describe this engine's own pages: one dbstat
//   row per leaf page (no interior or overflow pages), numbered as this
//   file numbers its pages (from 0), with the leaf's row count and heap
//   figures; only the column lists are compared;
// - function_list, compile_options and collation_list list what this
//   engine has and are not compared.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

void load(EnginePair& pair) {
  for (const char* sql :
       {"CREATE TABLE p(id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL DEFAULT 'x')",
        "CREATE TABLE c(k INTEGER, p_id INTEGER REFERENCES p(id) ON DELETE CASCADE, note BLOB, PRIMARY KEY(k, p_id))",
        "CREATE INDEX c_note ON c(note DESC, k)", "CREATE VIEW v AS SELECT id, label FROM p"})
    ASSERT_TRUE(pair.same(sql)) << sql;
}

TEST(IntrospectionDifferential, PragmaTablesWithArguments) {
  EnginePair pair = memory_pair();
  load(pair);
  run_script(pair, {
      "SELECT * FROM pragma_table_info('p')",
      "SELECT * FROM pragma_table_info('c', 'main')",
      "SELECT * FROM pragma_table_xinfo('v')",
      "SELECT name, type FROM pragma_table_info('c') WHERE pk > 0 ORDER BY pk",
      "SELECT name FROM pragma_table_info('c') WHERE name IN ('note', 'k', 'nothing') ORDER BY cid",
      "SELECT name FROM pragma_table_info('p') WHERE name LIKE 'LA%'",
      "SELECT name, cid, name, rowid FROM pragma_table_info('c') ORDER BY cid",
      "SELECT count(*) FROM pragma_table_info('nosuch')",
      "SELECT count(*) FROM pragma_table_info(NULL)",
      "SELECT arg, schema, name FROM pragma_table_info('p')",
      "SELECT arg, schema FROM pragma_table_info('p', 'main') LIMIT 1",
      "SELECT * FROM pragma_table_info('p') WHERE arg = 'p'",
      "SELECT * FROM pragma_index_list('c') ORDER BY name",
      "SELECT * FROM pragma_index_info('c_note')",
      "SELECT * FROM pragma_index_xinfo('c_note')",
      "SELECT * FROM pragma_foreign_key_list('c')",
      "SELECT * FROM pragma_foreign_key_check",
      "SELECT * FROM pragma_database_list",
      "SELECT schema, name, type, ncol, wr, strict FROM pragma_table_list WHERE schema = 'main' ORDER BY name",
      "SELECT * FROM pragma_integrity_check",
      "SELECT * FROM pragma_quick_check('p')",
      "SELECT count(*) > 50 FROM pragma_pragma_list",
      "SELECT * FROM pragma_module_list WHERE name = 'json_each'",
  });
}

TEST(IntrospectionDifferential, PragmaTablesJoinedToTheSchema) {
  EnginePair pair = memory_pair();
  load(pair);
  run_script(pair, {
      "SELECT m.name, t.cid, t.name, t.\"notnull\" FROM sqlite_schema m, pragma_table_info(m.name) t "
      "WHERE m.type = 'table' ORDER BY m.name, t.cid",
      "SELECT m.name, i.name, i.\"unique\", i.origin FROM sqlite_schema m JOIN pragma_index_list(m.name) i "
      "WHERE m.type = 'table' ORDER BY m.name, i.name",
      "SELECT m.name, (SELECT count(*) FROM pragma_table_info(m.name)) FROM sqlite_schema m ORDER BY m.name",
      "SELECT m.name, f.\"table\", f.\"from\", f.\"to\" FROM sqlite_schema m, pragma_foreign_key_list(m.name) f "
      "ORDER BY 1",
  });
}

TEST(IntrospectionDifferential, PragmaTablesOfValues) {
  EnginePair pair = memory_pair();
  load(pair);
  run_script(pair, {
      "PRAGMA user_version = 7",
      "SELECT * FROM pragma_user_version",
      "SELECT user_version + 1 FROM pragma_user_version",
      "PRAGMA foreign_keys = 1",
      "SELECT * FROM pragma_foreign_keys",
      "PRAGMA busy_timeout = 250",
      "SELECT * FROM pragma_busy_timeout",
      "SELECT timeout FROM pragma_busy_timeout",
      "SELECT * FROM pragma_threads",
      "SELECT * FROM pragma_recursive_triggers",
      "SELECT * FROM pragma_application_id",
      "SELECT * FROM pragma_encoding",
      "SELECT * FROM pragma_freelist_count",
      "SELECT * FROM pragma_synchronous",
      "PRAGMA cache_size = -3000",
      "SELECT * FROM pragma_cache_size('main')",
      "SELECT * FROM pragma_secure_delete",
      "SELECT * FROM pragma_temp_store",
  });
}

TEST(IntrospectionDifferential, PageTablesColumns) {
  EnginePair pair = memory_pair();
  load(pair);
  run_script(pair, {
      "SELECT * FROM dbstat WHERE 0",
      "SELECT * FROM sqlite_dbpage WHERE 0",
      "SELECT schema FROM dbstat('main') WHERE 0",
      "SELECT pgno, schema FROM sqlite_dbpage('main') WHERE 0",
  });
}

}  // namespace
}  // namespace qv::engine
