// The engine's own tables read by name: the list of tables every statement
// may name without creating them, pragmas read as tables in other
// databases, and dbstat and sqlite_dbpage over this engine's page format
// (leaves of every tree, every page of the file).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/engine_tables.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"

namespace qv::engine {
namespace {

// Checks the engine's built-in tables by their definitions and by the rows SQL reads from them. A
// session owns one database and one connection, and the query helpers turn a failed statement into
// a recorded test failure plus a harmless value, so a test can go on. The definition test needs
// only the table lists. The others run statements first and then read the tables those statements
// should have affected. The page test writes a file, closes it and opens it again before comparing
// page numbers, sizes and offsets.
std::int64_t integer_of(const tree::OwnedDatum& d) { return d.view().as_integer(); }
// Copies by length, so the string may hold zero bytes and outlives the datum it came from.
std::string text_of(const tree::OwnedDatum& d) {
  const tree::Datum v = d.view();
  return std::string(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
}

// The order of the fields matters: c is made from db, so db must be declared first, and it is
// destroyed after c.
struct Session {
  connect::Database db;
  connect::Connection c;
  explicit Session(connect::Database opened) : db(std::move(opened)), c(db.connect()) {}
  // A failed statement gives an Outcome without rows, so callers check the row count before they
  // index into it.
  Outcome rows(const std::string& sql) {
    Result<Outcome> out = c.query(sql);
    EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
    return out ? std::move(*out) : Outcome{};
  }
  // Reads the first column of the first row as an integer. With no row it gives -1, which no count
  // can equal.
  std::int64_t one(const std::string& sql) {
    Outcome out = rows(sql);
    EXPECT_EQ(out.rows.size(), 1u) << sql;
    return out.rows.empty() ? -1 : integer_of(out.rows[0][0]);
  }
};

Session memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return Session(std::move(*db));
}

// Keeps the order of declaration, so comparing the result checks the positions of columns as well
// as their names.
std::vector<std::string> column_names(const sql::TableInfo& table, bool hidden) {
  std::vector<std::string> out;
  for (const sql::ColumnInfo& c : table.columns)
    if (c.hidden == hidden) out.push_back(c.name);
  return out;
}

// An unknown name records a failure and falls back to the first table, because the reference must
// refer to something.
const sql::TableInfo& engine_table(std::string_view name) {
  for (const sql::TableHandle& t : engine_tables())
    if (t->name == name) return *t;
  ADD_FAILURE() << name;
  return *engine_tables().front();
}

TEST(Introspection, DefinitionsAndTheirOrder) {
  // An exact count: adding or removing an engine table means changing this number too.
  EXPECT_EQ(engine_tables().size(), 65u);
  struct Case {
    std::string_view table;
    std::vector<std::string> shown, hidden;
  };
  const std::vector<Case> cases = {
      {"pragma_page_size", {"page_size"}, {"schema"}},
      {"pragma_threads", {"threads"}, {}},
      {"pragma_busy_timeout", {"timeout"}, {}},
      {"pragma_default_cache_size", {"cache_size"}, {"schema"}},
      {"pragma_optimize", {"optimize"}, {"arg"}},
      {"pragma_quick_check", {"quick_check"}, {"arg", "schema"}},
      {"pragma_table_info", {"cid", "name", "type", "notnull", "dflt_value", "pk"}, {"arg", "schema"}},
      {"completion", {"candidate"}, {"prefix", "wholeline", "phase"}},
      {"dbstat",
       {"name", "path", "pageno", "pagetype", "ncell", "payload", "unused", "mx_payload", "pgoffset", "pgsize"},
       {"schema"}},
      {"sqlite_dbpage", {"pgno", "data"}, {"schema"}},
  };
  for (const Case& c : cases) {
    const sql::TableInfo& t = engine_table(c.table);
    EXPECT_EQ(column_names(t, false), c.shown) << c.table;
    EXPECT_EQ(column_names(t, true), c.hidden) << c.table;
    EXPECT_EQ(t.kind, sql::TableKind::Virtual);
    EXPECT_FALSE(t.without_rowid);
  }

  // What the binder sees: the modules' tables and these, sorted by name.
  Session s = memory();
  const std::vector<sql::TableHandle>& listed = vtab::eponymous_tables(s.db.state());
  std::vector<std::string> names;
  for (const sql::TableHandle& t : listed) names.push_back(t->folded);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  // An absent name gives names.size(), so a name on the left of a passing comparison must be in
  // the list.
  auto at = [&](std::string_view n) { return std::ranges::find(names, n) - names.begin(); };
  EXPECT_LT(at("bytecode"), at("completion"));
  EXPECT_LT(at("completion"), at("dbstat"));
  EXPECT_LT(at("dbstat"), at("json_each"));
  EXPECT_LT(at("json_each"), at("pragma_analysis_limit"));
  EXPECT_LT(at("pragma_writable_schema"), at("sqlite_dbpage"));
  // Tests only that the name is present, not where it stands.
  EXPECT_LT(static_cast<std::size_t>(at("generate_series")), names.size());
}

TEST(Introspection, PragmaTablesOfOtherDatabases) {
  Session s = memory();
  // Table t exists only in main and q only in aux, so each answer shows which database was read.
  ASSERT_TRUE(s.c.execute_batch("CREATE TABLE t(a); ATTACH ':memory:' AS aux; CREATE TABLE aux.q(z, w)"));
  Outcome q = s.rows("SELECT name, schema FROM pragma_table_info('q', 'aux') ORDER BY cid");
  ASSERT_EQ(q.rows.size(), 2u);
  EXPECT_EQ(text_of(q.rows[1][0]), "w");
  EXPECT_EQ(text_of(q.rows[1][1]), "aux");
  // A known database without the table gives no rows, while an unknown database is an error.
  EXPECT_EQ(s.one("SELECT count(*) FROM pragma_table_info('q', 'main')"), 0);
  // With one argument the schema column reads as NULL; t has one column, hence one row.
  EXPECT_EQ(s.one("SELECT count(*) FROM pragma_table_info('t') WHERE schema IS NULL"), 1);

  for (const char* sql : {"SELECT * FROM pragma_table_info('t', 'nowhere')", "SELECT * FROM pragma_page_size('x')"}) {
    Result<Outcome> refused = s.c.query(sql);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().extended_code, 21) << sql;
  }
  Result<Outcome> refused = s.c.query("SELECT * FROM pragma_table_info('t', 'aux2')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown database 'aux2'");
  // The engine's tables take no more arguments than they have hidden columns.
  EXPECT_FALSE(s.c.query("SELECT * FROM pragma_user_version(5)"));
  // The refused call must not have set the version to 5.
  EXPECT_EQ(s.one("PRAGMA user_version"), 0);
}

TEST(Introspection, StatementTables) {
  Session s = memory();
  ASSERT_TRUE(s.c.execute_batch("CREATE TABLE t(a, b); CREATE TABLE u(x)"));
  Outcome used = s.rows("SELECT type, name, wr, stmt FROM tables_used('UPDATE u SET x = 1') ORDER BY name");
  ASSERT_FALSE(used.rows.empty());
  EXPECT_EQ(text_of(used.rows.back()[1]), "u");
  EXPECT_EQ(integer_of(used.rows.back()[2]), 1);
  EXPECT_EQ(text_of(used.rows.back()[3]), "UPDATE u SET x = 1");
  EXPECT_EQ(s.one("SELECT count(*) FROM completion('SEL') WHERE candidate = 'SELECT'"), 1);
  EXPECT_EQ(s.one("SELECT count(*) FROM completion('zzz')"), 0);
  // Setting the hidden column in WHERE works like passing the argument; the candidate is the table
  // u created above.
  EXPECT_EQ(s.one("SELECT count(*) FROM completion WHERE prefix = 'u' AND candidate = 'u'"), 1);
  // Run first so that sqlite_stmt has it to list; the text compared below must match it exactly.
  ASSERT_TRUE(s.c.query("SELECT a FROM t WHERE b = 1"));
  EXPECT_GE(s.one("SELECT count(*) FROM sqlite_stmt WHERE sql = 'SELECT a FROM t WHERE b = 1'"), 1);
  // The program listing is EXPLAIN's, one row per step.
  EXPECT_GE(s.one("SELECT count(*) FROM bytecode('SELECT 1')"), 1);
}

TEST(Introspection, PageTablesOverThisFormat) {
  // The process id keeps runs at the same time apart, and a leftover folder is cleared first.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qv_introspection_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "pages.qv").string();
  {
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    Session s(std::move(*db));
    // 3000 rows with 200 characters of padding make at least 600,000 bytes, enough to spread big
    // over several leaves.
    ASSERT_TRUE(s.c.execute_batch(
        "CREATE TABLE empty(a); CREATE TABLE big(id INTEGER PRIMARY KEY, pad TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO big SELECT i, printf('%0200d', i) FROM n"));
  }
  auto db = connect::Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  Session s(std::move(*db));
  const std::int64_t page_size = s.one("PRAGMA page_size");
  const std::int64_t page_count = s.one("PRAGMA page_count");

  // An empty table's tree is one empty leaf.
  EXPECT_EQ(s.one("SELECT count(*) FROM dbstat WHERE name = 'empty' AND ncell = 0 AND mx_payload = 0"), 1);
  Outcome leaves = s.rows("SELECT path, pageno, pagetype, ncell, payload, unused, mx_payload, pgoffset, pgsize "
                          "FROM dbstat WHERE name = 'big'");
  // Three leaves are needed for the paths '/0000' and '/0002' looked up below to exist.
  ASSERT_GE(leaves.rows.size(), 3u);
  std::int64_t cells = 0;
  for (std::size_t i = 0; i < leaves.rows.size(); ++i) {
    const tree::OwnedRow& r = leaves.rows[i];
    char expected[24];
    // Paths number the leaves from zero in the order returned: the thirteenth row must read
    // "/0012".
    std::snprintf(expected, sizeof expected, "/%04zu", i);
    EXPECT_EQ(text_of(r[0]), expected);
    const std::int64_t pageno = integer_of(r[1]);
    // Pages count from zero and the first two are the meta pages, so the last valid number is
    // page_count - 1.
    EXPECT_GE(pageno, 2);
    EXPECT_LT(pageno, page_count);
    EXPECT_EQ(text_of(r[2]), "leaf");
    const std::int64_t ncell = integer_of(r[3]), payload = integer_of(r[4]);
    cells += ncell;
    EXPECT_GT(ncell, 0);
    // Here payload is everything on the page that is not unused, so the two always fill it.
    EXPECT_EQ(payload + integer_of(r[5]), page_size);
    // mx_payload is the average per cell rounded down, not the largest cell: 8000 bytes in 37
    // cells give 216.
    EXPECT_EQ(integer_of(r[6]), payload / ncell);
    // No one is subtracted, as numbering starts at zero: page 2 of 4096 bytes starts at 8192.
    EXPECT_EQ(integer_of(r[7]), pageno * page_size);
    EXPECT_EQ(integer_of(r[8]), page_size);
  }
  // Each row is counted in exactly one leaf.
  EXPECT_EQ(cells, 3000);
  // Constraints on shown columns are tested on the rows.
  EXPECT_EQ(s.one("SELECT count(*) FROM dbstat WHERE name = 'big' AND path IN ('/0000', '/0002', '/9999')"), 2);
  EXPECT_EQ(s.one("SELECT count(*) FROM dbstat('main') WHERE name = 'big'"),
            static_cast<std::int64_t>(leaves.rows.size()));

  // The pages of the file the pool reads, numbered as the file numbers them;
  // the two meta pages, which the pool does not serve, and pages never
  // written are left out.
  const std::int64_t listed = s.one("SELECT count(*) FROM sqlite_dbpage");
  EXPECT_LE(listed, page_count - 2);
  // Strictly more, since the leaf of the empty table is listed as well.
  EXPECT_GT(listed, static_cast<std::int64_t>(leaves.rows.size()));
  EXPECT_EQ(s.one("SELECT min(pgno) FROM sqlite_dbpage"), 2);
  EXPECT_LT(s.one("SELECT max(pgno) FROM sqlite_dbpage"), page_count);
  EXPECT_EQ(s.one("SELECT count(*) FROM sqlite_dbpage WHERE length(data) <> " + std::to_string(page_size)), 0);
  // A leaf dbstat names is the page sqlite_dbpage holds under that number.
  EXPECT_EQ(s.one("SELECT count(*) FROM dbstat d JOIN sqlite_dbpage p ON p.pgno = d.pageno WHERE d.name = 'big'"),
            static_cast<std::int64_t>(leaves.rows.size()));
  // Not reached when an ASSERT above fails, so the files then stay in the folder.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
