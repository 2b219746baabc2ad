// The catalog of a SQLite-format file, loaded from the schema rows SQLite
// itself wrote: objects in row order with their indexes, triggers and
// statistics, the aliases at the end, strays and the failures that name the
// object. Rows SQLite would never write (a trigger or index of no table, a
// table without text) are planted through writable_schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "catalog/sqlite_catalog.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/testing/test_support.h"
#include "vfs/os.h"

namespace qv {
namespace {

using sqlite::test::text_of;
using sqlite::test::TempDir;

// Keeps the directory object beside the path made from it, so both last as long as the test's
// local variable.
struct Written {
  TempDir dir;
  std::string path;
  std::int64_t schema_version = 0;
};

// A file SQLite writes from the script.
void write_file(Written& file, const std::string& script) {
  file.path = file.dir.file("c.db");
  // The connection is local and closes on return, so SQLite no longer has the file open when
  // load_file reads it.
  oracle::Database db(file.path);
  // Fatal assertions need a function returning void, which is why the result goes out through the
  // reference. A failure here leaves this helper only; the calling test runs on.
  ASSERT_TRUE(db.execute(script).ok()) << script;
  // Read after the script, because schema changes in it raise the number.
  const auto version = db.query("PRAGMA schema_version");
  ASSERT_TRUE(version.status.ok());
  file.schema_version = version.rows.at(0).at(0).integer;
}

// Database 0 loads as "main" and any other number as "temp". The pager is local, so callers work
// with the loaded result after the file has been closed.
Result<load::LoadedSqliteCatalog> load_file(const Written& file, std::uint64_t database = 0) {
  auto pager = sqlite::Pager::open_read_only(OsVfs::create(), DbPath::from(file.path), sqlite::PagerOptions{});
  if (!pager) return fail(std::move(pager).error());
  // The schema is read inside a read transaction, so this must come before the load.
  QV_TRY_VOID((*pager)->begin_read());
  return load::load_database_catalog_with_strays(**pager, database == 0 ? "main" : "temp", database);
}

std::vector<std::string> names_of(const DatabaseCatalog& catalog) {
  std::vector<std::string> names;
  for (const sql::TableHandle& t : catalog.tables) names.push_back(t->name);
  return names;
}

TEST(SqliteCatalog, ObjectsIndexesTriggersStatisticsAndAliases) {
  Written file;
  // The recursion yields i = 1 to 50, so child holds 50 rows and parent 3, the counts expected
  // from the statistics below. The planted rows come after ANALYZE; SQLite refuses plain inserts
  // into sqlite_schema until writable_schema is on.
  write_file(file,
             "CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
             "CREATE TABLE child(a, p REFERENCES parent(id));"
             "CREATE VIEW v AS SELECT a FROM child;"
             "CREATE INDEX child_a ON child(a);"
             "CREATE TRIGGER t1 AFTER INSERT ON child BEGIN SELECT 1; END;"
             "CREATE TRIGGER t2 AFTER DELETE ON child BEGIN SELECT 2; END;"
             "CREATE TRIGGER t3 AFTER UPDATE ON child BEGIN SELECT 3; END;"
             "INSERT INTO parent(code) VALUES('a'),('b'),('c');"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
             " INSERT INTO child SELECT i % 5, 1 + i % 3 FROM n;"
             "ANALYZE;"
             "PRAGMA writable_schema = ON;"
             "INSERT INTO sqlite_schema VALUES('trigger', 'lost', 'gone', 0,"
             " 'CREATE TRIGGER lost AFTER INSERT ON gone BEGIN SELECT 1; END');"
             "INSERT INTO sqlite_schema VALUES('index', 'orphan', 'gone', 0, 'CREATE INDEX orphan ON gone(x)');"
             "INSERT INTO sqlite_schema VALUES('table', 'husk', 'husk', 0, '');");
  auto loaded = load_file(file);
  ASSERT_TRUE(loaded) << text_of(loaded.error());
  const DatabaseCatalog& catalog = loaded->catalog;
  EXPECT_EQ(catalog.name, "main");
  EXPECT_EQ(static_cast<std::int64_t>(catalog.schema_cookie), file.schema_version);
  // Tables and views share one list in row order. sqlite_stat1 stands where ANALYZE created it,
  // before the planted husk, and the two aliases follow the last row.
  EXPECT_EQ(names_of(catalog), (std::vector<std::string>{"parent", "child", "v", "sqlite_stat1", "husk",
                                                         "sqlite_schema", "sqlite_master"}));

  const sql::TableInfo* parent = catalog.table("parent");
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(parent->indexes.size(), 1u);  // the UNIQUE constraint's automatic index, given its root
  EXPECT_NE(parent->indexes[0].root, 0u);
  // ANALYZE writes no row for a table alone when it has a full index, so this 3 has to come from
  // the row of the automatic index on code.
  EXPECT_EQ(parent->analysed_rows, std::optional<std::uint64_t>(3));

  const sql::TableInfo* child = catalog.table("child");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->indexes.size(), 1u);
  EXPECT_EQ(child->indexes[0].name, "child_a");
  EXPECT_EQ(child->analysed_rows, std::optional<std::uint64_t>(50));
  ASSERT_EQ(child->triggers.size(), 3u);  // the reverse of schema order
  EXPECT_EQ(child->triggers[0].name, "t3");
  EXPECT_EQ(child->triggers[2].name, "t1");
  EXPECT_FALSE(child->foreign_keys.empty());
  // Holds as soon as either side of the reference carries a foreign key trigger; it does not say
  // which.
  EXPECT_FALSE(parent->foreign_key_triggers.empty() && child->foreign_key_triggers.empty());

  EXPECT_EQ(catalog.table("v")->kind, sql::TableKind::View);
  const sql::TableInfo* husk = catalog.table("husk");
  // A table row with empty text still loads: it becomes a virtual table that names no module and
  // has no columns.
  EXPECT_EQ(husk->kind, sql::TableKind::Virtual);
  EXPECT_FALSE(husk->module.has_value());
  EXPECT_TRUE(husk->columns.empty());

  // Only the trigger is kept as a stray. The index planted on the same absent table neither fails
  // the load nor shows up here.
  ASSERT_EQ(loaded->strays.size(), 1u);
  EXPECT_EQ(loaded->strays[0].name, "lost");
}

// Each loaded table's columns and each index's keys as SQLite's
// table_info and index_xinfo describe them.
TEST(SqliteCatalog, ColumnsAndKeysAsSqliteDescribesThem) {
  Written file;
  // The tables cover a rowid alias, a default, a column collation and a key declared in another
  // order than its columns; the indexes add a descending term, an expression and a collation of
  // their own.
  write_file(file,
             "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT NOT NULL DEFAULT 'x', b NUMERIC, c COLLATE NOCASE, d);"
             "CREATE TABLE w(k1, k2 INT, v BLOB, PRIMARY KEY(k2, k1)) WITHOUT ROWID;"
             "CREATE INDEX t_cb ON t(c DESC, b);"
             "CREATE INDEX t_lower ON t(lower(a));"
             "CREATE UNIQUE INDEX w_v ON w(v COLLATE RTRIM);");
  auto loaded = load_file(file);
  ASSERT_TRUE(loaded) << text_of(loaded.error());
  oracle::Database db(file.path);
  for (const char* name : {"t", "w"}) {
    const sql::TableInfo* table = loaded->catalog.table(name);
    ASSERT_NE(table, nullptr);
    // table_info rows hold position, name, type, not-null flag, default text and key position, in
    // fields 0 to 5.
    const auto info = db.text_rows(std::string("PRAGMA table_info(") + name + ")");
    ASSERT_EQ(info.size(), table->columns.size()) << name;
    for (std::size_t i = 0; i < info.size(); ++i) {
      const sql::ColumnInfo& column = table->columns[i];
      EXPECT_EQ(info[i][1].value_or(""), column.name);
      EXPECT_EQ(info[i][2].value_or(""), column.declared_type);
      // Neither k1 nor k2 in w is declared NOT NULL, yet SQLite reports both so, as key columns of
      // a WITHOUT ROWID table.
      EXPECT_EQ(info[i][3].value_or("") == "1", column.not_null) << column.name;
      // Compared as optionals, so a column without a default differs from one whose default text
      // is empty.
      EXPECT_EQ(info[i][4], column.default_sql) << column.name;
      // Key positions count from 1 in key order, and 0 means not in the key. PRIMARY KEY(k2, k1)
      // therefore gives k2 position 1 and k1 position 2.
      EXPECT_EQ(std::stoi(info[i][5].value_or("0")), column.primary_key_position.value_or(0)) << column.name;
    }
    for (const sql::IndexInfo& index : table->indexes) {
      const auto xinfo = db.text_rows("PRAGMA index_xinfo(" + index.name + ")");
      std::size_t keys = 0;
      // Field 5 is 1 for a key term and 0 for the columns SQLite appends to find the row. t_cb
      // lists c, b and the rowid, so it counts 2 keys. Key terms come first, which lets the loop
      // below index xinfo by k.
      for (const auto& row : xinfo) keys += row[5].value_or("0") == "1";
      ASSERT_EQ(keys, index.columns.size()) << index.name;
      for (std::size_t k = 0; k < keys; ++k) {
        const sql::IndexColumnInfo& term = index.columns[k];
        // SQLite gives -2 for an expression and -1 for the rowid; the fallback -3 can be mistaken
        // for neither.
        const int cid = std::stoi(xinfo[k][1].value_or("-3"));
        EXPECT_EQ(cid == -2, term.expr_sql.has_value()) << index.name << " key " << k;
        if (cid >= 0) { EXPECT_EQ(term.column, std::optional<sql::ColumnNumber>(cid)) << index.name << " key " << k; }
        EXPECT_EQ(xinfo[k][3].value_or("") == "1", term.descending) << index.name << " key " << k;
        const std::string collation = xinfo[k][4].value_or("");
        // A term's own collation wins, then that of its column, and an expression without one has
        // none. So w_v compares as RTRIM, c in t_cb as NOCASE, and lower(a) falls back to BINARY.
        const std::string ours = !term.collation.empty() ? term.collation
                                 : term.column           ? table->columns[*term.column].collation
                                                         : std::string();
        EXPECT_EQ(collation, ours.empty() ? "BINARY" : ours) << index.name << " key " << k;
      }
    }
  }
}

TEST(SqliteCatalog, TempAliases) {
  Written file;
  write_file(file, "CREATE TABLE t(x);");
  // The same kind of file loaded as database 1; only the names of the trailing aliases change with
  // the number.
  auto loaded = load_file(file, 1);
  ASSERT_TRUE(loaded) << text_of(loaded.error());
  EXPECT_EQ(names_of(loaded->catalog), (std::vector<std::string>{"t", "sqlite_temp_schema", "sqlite_temp_master"}));
}

TEST(SqliteCatalog, AFailingObjectNamesItself) {
  struct Case {
    const char* planted;
    const char* prefix;
  };
  // Each row breaks off or misspells its SQL, so parsing fails whatever the rest of the schema
  // holds. The prefix names the kind of object, except that a table is called just "object".
  for (const Case& c : {Case{"('table', 'bad', 'bad', 0, 'CREATE TABLE bad(')", "in object bad: "},
                        Case{"('view', 'vv', 'vv', 0, 'CREATE VIEW vv AS SELEC 1')", "in view vv: "},
                        Case{"('index', 'ix', 't', 0, 'CREATE INDEX ix ON t(nosuch')", "in index ix: "},
                        Case{"('trigger', 'tr', 't', 0, 'CREATE TRIGGER tr')", "in trigger tr: "}}) {
    Written file;
    write_file(file, std::string("CREATE TABLE t(x); PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES") +
                         c.planted + ";");
    auto loaded = load_file(file);
    ASSERT_FALSE(loaded) << c.planted;
    const std::string message(loaded.error().message());
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    ASSERT_NE(loaded.error().context_ptr(), nullptr);
    // The context's detail must repeat the whole message, prefix included.
    EXPECT_EQ(loaded.error().context_ptr()->detail, message);
  }
}

}  // namespace
}  // namespace qv
