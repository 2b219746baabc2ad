// Rows written into sqlite_schema while writable_schema is on: only rows
// declaring a virtual table by its CREATE VIRTUAL TABLE text are taken, and
// they make working tables, also once the file is opened again; every other
// row, and every UPDATE or DELETE of the schema table, is refused with its
// own message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/accessors.h"
#include "engine/connect.h"
#include "engine/introspection/schema_rows.h"
#include "engine/tests/query_lines.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

// Writes rows straight into sqlite_schema through a connection, then checks either that the
// declared tables answer queries or that the refusal carries the right code, message and feature.
// The reopen tests keep one in-memory file system alive while the databases on it come and go, so
// whatever the second open finds must have been stored by the first. Reads go through a helper
// that returns each row as one string with a bar after every cell. The refusal tests run on a
// private in-memory database, and the last test calls the text helpers with no database at all.
const DbPath kPath = DbPath::from("schema_rows.tvb");

using testing::lines;

// The one text value the query answers.
std::string text_of(connect::Connection& c, const std::string& sql) {
  // A one-column row arrives as "abc|", so dropping the last character gives "abc". Any result
  // other than exactly one row becomes an empty string, not a test failure.
  const std::vector<std::string> got = lines(c, sql);
  return got.size() == 1 ? got[0].substr(0, got[0].size() - 1) : std::string();
}

// The check is an EXPECT because the ASSERT macros return without a value, which a function
// returning a Database cannot do.
connect::Database open(const VfsRef& vfs) {
  auto db = connect::Database::open_on(vfs, kPath);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

TEST(SchemaRows, AVirtualTableRowMakesAWorkingTableThatOutlivesAReopen) {
  // Held outside the block below, so the file outlives the first database and connection, which
  // are destroyed at the closing brace before the second open.
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  {
    connect::Database db = open(vfs);
    connect::Connection c = db.connect();
    ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = ON"));
    // Type and words compared without case; tbl_name defaults to the name;
    // the row count is the statement's changes.
    auto written = c.execute(
        "INSERT INTO sqlite_schema(type, name, sql) VALUES ('TABLE', 's', 'create   virtual table s using "
        "generate_series'), ('table', 'r', 'CREATE VIRTUAL TABLE r USING generate_series')");
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, 2);
    EXPECT_EQ(c.total_changes(), 2);
    // Row s was inserted first with type 'TABLE', yet reads back in lower case. Neither row gave a
    // tbl_name or rootpage: the first comes back as the name, the second as 0.
    EXPECT_EQ(lines(c, "SELECT type, name, tbl_name, rootpage FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"table|r|r|0|", "table|s|s|0|"}));
    // Table s is the one declared in lower case with repeated spaces, so this also shows that such
    // text yields a usable table.
    EXPECT_EQ(lines(c, "SELECT value FROM s WHERE start = 1 AND stop = 3"),
              (std::vector<std::string>{"1|", "2|", "3|"}));
    // The statement is listed as one that writes the schema table.
    EXPECT_EQ(lines(c, "SELECT name, wr FROM tables_used('INSERT INTO sqlite_schema VALUES (1, 2, 3, 4, 5)')"),
              (std::vector<std::string>{"sqlite_schema|1|"}));
  }
  connect::Database db = open(vfs);
  connect::Connection c = db.connect();
  EXPECT_EQ(lines(c, "SELECT value FROM r WHERE start = 4 AND stop = 5"), (std::vector<std::string>{"4|", "5|"}));
}

// The dump's way back for a full-text table: its shadow tables made and
// filled as ordinary tables, then its row written into sqlite_schema.
TEST(SchemaRows, AFullTextTableComesBackOverItsShadowTables) {
  // Source and target are two files in this one file system, which lets the ATTACH below reach the
  // source by its plain name.
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath source = DbPath::from("source.tvb");
  std::vector<std::string> shadow_sql;
  std::vector<std::string> shadow_names;
  std::string create_sql;
  {
    auto db = connect::Database::open_on(vfs, source);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("CREATE VIRTUAL TABLE docs USING fts5(body);"
                                "INSERT INTO docs VALUES ('red apple'), ('green pear'), ('red cherry')"));
    // An unescaped underscore in LIKE matches any single character, so the escape limits the match
    // to names that really begin with "docs_". Each name then loses its trailing bar.
    for (const std::string& line : lines(c, "SELECT name FROM sqlite_schema WHERE name LIKE 'docs\\_%' ESCAPE '\\' "
                                            "AND type = 'table' ORDER BY name"))
      shadow_names.push_back(line.substr(0, line.size() - 1));
    // Filled in the order of the names, so the same index later picks a table's name and its
    // CREATE text.
    for (const std::string& name : shadow_names)
      shadow_sql.push_back(text_of(c, "SELECT sql FROM sqlite_schema WHERE name = '" + name + "'"));
    create_sql = text_of(c, "SELECT sql FROM sqlite_schema WHERE name = 'docs'");
  }
  // With no names the copy loop below would do nothing, and the test would no longer exercise
  // shadow tables.
  ASSERT_FALSE(shadow_names.empty());
  {
    connect::Database db = open(vfs);
    connect::Connection c = db.connect();
    // The transaction spans the shadow tables, their contents and the schema row, so all of them
    // are committed together.
    ASSERT_TRUE(c.execute_batch("ATTACH 'source.tvb' AS src; BEGIN; PRAGMA writable_schema = ON"));
    for (std::size_t i = 0; i < shadow_names.size(); ++i) {
      // The table is made from the source's own CREATE text, so its columns line up with the
      // SELECT * that fills it.
      ASSERT_TRUE(c.execute_batch(shadow_sql[i]));
      ASSERT_TRUE(c.execute_batch("INSERT INTO " + shadow_names[i] + " SELECT * FROM src." + shadow_names[i]));
    }
    // The CREATE text is bound as a parameter, so quotes inside it need no escaping.
    auto written = c.query_with("INSERT INTO sqlite_schema VALUES ('table', 'docs', 'docs', 0, ?1)",
                                {*Value::owned_text(create_sql)});
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = OFF; COMMIT; DETACH src"));
    // Nothing was inserted into docs in this database, so both matches come from the copied shadow
    // tables.
    EXPECT_EQ(lines(c, "SELECT body FROM docs WHERE docs MATCH 'red' ORDER BY rowid"),
              (std::vector<std::string>{"red apple|", "red cherry|"}));
  }
  connect::Database db = open(vfs);
  connect::Connection c = db.connect();
  // Writing after the reopen shows the index can still grow: two copied matches and this new one
  // make 3.
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs VALUES ('red plum')"));
  EXPECT_EQ(lines(c, "SELECT count(*) FROM docs WHERE docs MATCH 'red'"), (std::vector<std::string>{"3|"}));
}

TEST(SchemaRows, EveryOtherWriteIsRefusedWithItsOwnMessage) {
  const std::string only_virtual =
      "only a CREATE VIRTUAL TABLE row can be written into sqlite_schema; every other object is restored by running "
      "its own CREATE statement";
  const std::string needs_name = "a row of sqlite_schema needs a name";
  // A prefix: 'Widget' adds "widget" in lower case, while NULL and 7 add nothing, so the message
  // then ends after "not ".
  const std::string type_is = "sqlite_schema.type has to be table, index, view or trigger, not ";
  // Carries its own SQL quotes so it can be spliced into a statement. The text itself is
  // acceptable, so rows using it are refused for another column or for a name clash.
  const std::string vt = "'CREATE VIRTUAL TABLE v USING generate_series'";
  struct Case {
    std::string sql;
    std::int32_t code;
    std::string message;
    std::string feature;  // empty: none
  };
  const std::vector<Case> cases = {
      {"UPDATE sqlite_schema SET name = 'x'", 21, "only an INSERT into sqlite_schema is built, not an UPDATE or a DELETE",
       "changing a row of sqlite_schema"},
      {"DELETE FROM sqlite_master", 21, "only an INSERT into sqlite_schema is built, not an UPDATE or a DELETE",
       "changing a row of sqlite_schema"},
      {"INSERT INTO sqlite_schema SELECT 'table', 'v', 'v', 0, " + vt, 21,
       "an INSERT ... SELECT into sqlite_schema is not built", "an INSERT ... SELECT into sqlite_schema"},
      {"INSERT INTO sqlite_schema VALUES ('Widget', 'v', 'v', 0, " + vt + ")", 21, type_is + "widget", ""},
      {"INSERT INTO sqlite_schema VALUES (NULL, 'v', 'v', 0, " + vt + ")", 21, type_is, ""},
      {"INSERT INTO sqlite_schema VALUES (7, 'v', 'v', 0, " + vt + ")", 21, type_is, ""},
      {"INSERT INTO sqlite_schema VALUES ('table', NULL, 'v', 0, " + vt + ")", 21, needs_name, ""},
      {"INSERT INTO sqlite_schema VALUES ('table', '', 'v', 0, " + vt + ")", 21, needs_name, ""},
      {"INSERT INTO sqlite_schema VALUES ('table', 5, 'v', 0, " + vt + ")", 21, needs_name, ""},
      {"INSERT INTO sqlite_schema VALUES ('index', 'v', 'v', 0, " + vt + ")", 21, only_virtual,
       "writing an arbitrary row into sqlite_schema"},
      {"INSERT INTO sqlite_schema VALUES ('table', 't', 't', 0, 'CREATE TABLE t(x)')", 21, only_virtual,
       "writing an arbitrary row into sqlite_schema"},
      {"INSERT INTO sqlite_schema(type, name) VALUES ('table', 't')", 21, only_virtual,
       "writing an arbitrary row into sqlite_schema"},
      // A name the schema has already, or an earlier row of the statement.
      {"INSERT INTO sqlite_schema VALUES ('table', 'KEPT', 'KEPT', 0, " + vt + ")", 21, "table KEPT already exists", ""},
      {"INSERT INTO sqlite_schema VALUES ('table', 'kept_i', 'kept_i', 0, " + vt + ")", 21,
       "there is already an index named kept_i", ""},
      {"INSERT INTO sqlite_schema VALUES ('table', 'v', 'v', 0, " + vt + "), ('table', 'V', 'V', 0, " + vt + ")", 21,
       "table V already exists", ""},
      // The row before the refused one is undone with the statement.
      {"INSERT INTO sqlite_schema VALUES ('table', 'v', 'v', 0, " + vt + "), ('view', 'w', 'w', 0, 'x')", 21,
       only_virtual, "writing an arbitrary row into sqlite_schema"},
  };
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  // These two objects supply the name clashes, and they are the whole schema that must remain
  // after each refusal.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE kept(a); CREATE INDEX kept_i ON kept(a)"));
  // Off, every write of the schema table is refused by name.
  for (const std::string& sql : {"INSERT INTO sqlite_schema VALUES ('table', 'v', 'v', 0, " + vt + ")",
                                std::string("UPDATE sqlite_schema SET name = 'x'")}) {
    auto refused = c.execute(sql);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().code(), PrimaryCode::Error) << sql;
    EXPECT_EQ(refused.error().message(), "table sqlite_master may not be modified") << sql;
  }
  ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = ON"));
  // All cases share one connection, so a row v left behind by one would also upset later cases
  // that use the name.
  for (const Case& k : cases) {
    auto refused = c.execute(k.sql);
    ASSERT_FALSE(refused) << k.sql;
    EXPECT_EQ(static_cast<std::int32_t>(refused.error().code()), k.code) << k.sql;
    EXPECT_EQ(refused.error().message(), k.message) << k.sql;
    const ErrorContext* context = refused.error().context_ptr();
    // A refusal without a context and one whose context has no feature both count as the empty
    // string.
    EXPECT_EQ(context && context->feature ? *context->feature : "", k.feature) << k.sql;
    EXPECT_EQ(lines(c, "SELECT name FROM sqlite_schema"), (std::vector<std::string>{"kept|", "kept_i|"})) << k.sql;
  }
  // A compiled INSERT is not reused once writable_schema is off again.
  const std::string insert = "INSERT INTO sqlite_schema VALUES ('table', 'v', 'v', 0, " + vt + ")";
  ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = OFF"));
  auto off = c.execute(insert);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "table sqlite_master may not be modified");
}

TEST(SchemaRows, DefensiveKeepsTheSchemaTableClosed) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  set_defensive(db->state(), true);
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = ON"));
  auto refused = c.execute("INSERT INTO sqlite_schema VALUES ('table', 'v', 'v', 0, 'CREATE VIRTUAL TABLE v USING "
                           "generate_series')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "table sqlite_master may not be modified");
}

TEST(SchemaRows, TheFirstThreeWordsDecide) {
  EXPECT_TRUE(introspection::is_create_virtual_table("CREATE VIRTUAL TABLE v USING m"));
  // Newlines, tabs and repeated spaces all separate words, and nothing has to follow the third
  // one. TEMP fails below because it pushes VIRTUAL out of second place.
  EXPECT_TRUE(introspection::is_create_virtual_table("\n create\tVirtual   table"));
  EXPECT_FALSE(introspection::is_create_virtual_table("CREATE VIRTUAL"));
  EXPECT_FALSE(introspection::is_create_virtual_table("CREATE TEMP VIRTUAL TABLE v USING m"));
  EXPECT_FALSE(introspection::is_create_virtual_table("CREATE VIRTUALTABLE v"));
  EXPECT_EQ(introspection::value_text(std::nullopt), "");
  // An integer gives empty text and not "3", the same result as no value at all.
  EXPECT_EQ(introspection::value_text(Value::integer(3)), "");
  EXPECT_EQ(introspection::value_text(*Value::owned_text("abc")), "abc");
}

}  // namespace
}  // namespace qv::engine
