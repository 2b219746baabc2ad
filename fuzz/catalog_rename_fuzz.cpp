// The rename and ALTER TABLE rewriters over CREATE texts made from the input:
// the first byte chooses between the input as raw text and a text built from
// a small grammar driven by the following bytes. Every rewriter must return
// a text or an error, never crash, and leave a text without the renamed name
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/alter_text.h"
#include "catalog/ddl.h"
#include "catalog/rename.h"

namespace {

// A cursor over the input that the entry point and grammar_text share by reference, so the order
// of next() calls decides what each byte means. Adding, removing or moving one shifts the meaning
// of the bytes after it, and saved inputs then build different texts.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end this yields 0 and the cursor stays put, so a short input still gives a complete
  // text: picks fall to the first option and modulo counts to their minimum.
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool done() const { return pos_ >= size_; }
  // N comes from the array type, so the index stays in range when a table grows. With the 12
  // entries of kNames, byte 13 picks index 1, the upper-case T.
  template <std::size_t N>
  const char* pick(const char* const (&options)[N]) { return options[next() % N]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

const char* const kNames[] = {"t", "T", "\"t\"", "[t]", "`a`", "a", "b", "u", "main.t", "\"a\"\"b\"", "'t'", "excluded"};
const char* const kTypes[] = {"", " INTEGER", " INT", " TEXT", " VARCHAR(10)", " ANY", " a"};
// Entries are appended in any order and may repeat. The line comment must keep its newline, or it
// would swallow the rest of the statement; the block comment hides a comma that separates nothing.
const char* const kColumnConstraints[] = {
    " PRIMARY KEY", " PRIMARY KEY DESC AUTOINCREMENT", " NOT NULL", " NOT NULL ON CONFLICT IGNORE", " NULL",
    " UNIQUE", " CHECK(a > 0)", " CHECK(t.a <> b)", " DEFAULT 1", " DEFAULT -1", " DEFAULT (a + 1)",
    " COLLATE nocase", " REFERENCES t(a) ON DELETE SET NULL", " REFERENCES u(a, b) MATCH x DEFERRABLE INITIALLY DEFERRED",
    " GENERATED ALWAYS AS (a * 2) STORED", " AS (b)", " CONSTRAINT c", " CONSTRAINT a CHECK(a)", " /* , */", " -- x\n"};
const char* const kTableConstraints[] = {", PRIMARY KEY(a, b)", ", UNIQUE(a COLLATE rtrim DESC)", ", CHECK(a > b)",
                                         ", CONSTRAINT k CHECK(a)", ", FOREIGN KEY(a) REFERENCES t(b)",
                                         ", CONSTRAINT \"q\" UNIQUE(b)"};
const char* const kOthers[] = {
    "CREATE INDEX i ON t(a, b DESC) WHERE a > 0",
    "CREATE VIEW v AS SELECT a, t.a, x.b FROM t AS x JOIN u ON u.a = x.a WHERE a IN (SELECT a FROM t)",
    "CREATE VIEW v(a) AS WITH t AS (SELECT 1 AS a) SELECT a FROM t UNION SELECT b FROM u ORDER BY a",
    ("CREATE TRIGGER r AFTER UPDATE OF a ON t WHEN new.a > 0 BEGIN INSERT INTO t(a) VALUES (new.a) ON CONFLICT(a) DO "
     "UPDATE SET a = excluded.a; UPDATE OR REPLACE t SET (a, b) = (1, 2) WHERE a = old.a; END"),
    "CREATE TRIGGER r BEFORE DELETE ON u BEGIN DELETE FROM t WHERE t.a = old.a; SELECT a FROM t; END",
};

std::string grammar_text(Bytes& in) {
  if (in.next() % 4 == 0) return in.pick(kOthers);
  std::string sql = "CREATE TABLE ";
  sql += in.pick(kNames);
  sql += "(";
  // One to four columns, so the list is never empty: byte 6 gives 1 + 6 % 4 = 3.
  const int columns = 1 + in.next() % 4;
  for (int c = 0; c < columns; ++c) {
    if (c > 0) sql += ", ";
    sql += in.pick(kNames);
    sql += in.pick(kTypes);
    const int constraints = in.next() % 4;
    for (int k = 0; k < constraints; ++k) sql += in.pick(kColumnConstraints);
  }
  const int table_constraints = in.next() % 3;
  for (int k = 0; k < table_constraints; ++k) sql += in.pick(kTableConstraints);
  sql += ")";
  // The low three bits act independently: 5 adds WITHOUT ROWID and the trailing comment. That
  // comment goes last because it would hide whatever followed it.
  const std::uint8_t options = in.next();
  if (options & 1) sql += " WITHOUT ROWID";
  if (options & 2) sql += " STRICT";
  if (options & 4) sql += " ; -- end";
  return sql;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Bytes in(data, size);
  // The size test comes first because an empty input has no data[0]; it also keeps size - 1 below
  // from wrapping.
  const bool raw = size > 0 && data[0] == 'R';
  std::string sql;
  if (raw) {
    sql.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    // Drops the mode byte, so the grammar starts at the second one.
    in.next();
    sql = grammar_text(in);
  }
  using namespace qv;
  // The identity checks hold only for texts that never mention the names.
  const bool mentions = alter_text::folded(sql).find("zz_absent") != std::string::npos;

  for (bool fk : {false, true}) {
    (void)rename::rewrite_table(sql, "t", "n\"ew", fk, !fk);
    // An error is an accepted answer here; only a successful rewrite is compared with the source.
    auto same = rename::rewrite_table(sql, "zz_absent_name", "n", fk, fk);
    if (!mentions && same && *same != sql) std::abort();
  }
  // In raw mode nothing has been consumed yet, so this reads the 'R' itself: 82 is even and the
  // flag is false.
  rename::ColumnRename column{"t", "a", "renamed", {{"t", {"a", "b"}}, {"u", {"a"}}}, (in.next() & 1) != 0};
  // Each kind is tried whatever statement the text holds, so mismatched pairs are covered too.
  for (auto kind : {rename::EntryKind::Table, rename::EntryKind::Index, rename::EntryKind::View, rename::EntryKind::Trigger}) {
    for (bool altered : {false, true}) (void)rename::rewrite_column(sql, kind, "t", altered, column);
  }
  rename::ColumnRename absent{"t", "zz_absent_column", "x", {{"t", {"zz_absent_column"}}}, false};
  auto unchanged = rename::rewrite_column(sql, rename::EntryKind::Table, "t", true, absent);
  if (!mentions && unchanged && *unchanged != sql) std::abort();

  // Ranges over 0 to 4, while a grammar table has at most columns 0 to 3, so 4 lies past its end.
  const std::uint32_t position = in.next() % 5;
  (void)alter_text::set_not_null(sql, position, "NOT NULL");
  (void)alter_text::drop_not_null(sql, position);
  // These names match the CONSTRAINT entries in the tables above, including the quoted one.
  for (const char* name : {"a", "c", "k", "q"}) (void)alter_text::drop_constraint(sql, name);
  (void)alter_text::constraint_names(sql);
  (void)rename::add_column(sql, "z INT");
  (void)rename::add_column_definition(sql, " z INT ");
  if (auto dropped = rename::drop_column(sql, position)) (void)rename::reparsed(*dropped);
  (void)ddl::canonical_sql("CREATE TABLE", sql, in.next(), static_cast<std::uint32_t>(sql.size()));
  (void)ddl::canonical_index_sql("CREATE INDEX", sql, 0, in.next());
  (void)rename::referenced_tables(sql);
  return 0;
}
