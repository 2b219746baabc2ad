/*
 * Answers by-name questions about engine features from one constant table. Short arrays of SQL
 * strings come first, then small builders that pair such an array with a statement, then the table
 * whose records hold those pairs beside a name, a description and a support value. A lookup scans
 * the table and hands back a pointer into it, and the support query is built on that lookup. All
 * of it is constant data with static lifetime, so lookups need no lock and no set-up call, and the
 * pointers and views handed out stay valid while the program runs.
 */
#include "driver/capability.h"

#include <array>

namespace qv::driver::capability {
namespace {

using Kind = CapabilityProbe::Kind;
using S = std::string_view;

// The SQL to run, in order, before a probe's statement. N is written by hand: too many strings
// fail to compile, but too few leave empty strings at the end without a warning. None of the
// CREATE statements says IF NOT EXISTS and some setups serve two records, so each record needs a
// database where its names are not yet taken.
template <std::size_t N>
using Setup = std::array<S, N>;

// For statements that need no table of their own.
constexpr std::span<const S> kNone{};

constexpr Setup<1> kDml = {"CREATE TABLE cap_dml (a INTEGER PRIMARY KEY, b TEXT)"};
// A probe has no field for bound values, so whoever runs it must choose the one for ?1; binding 1
// finds the row 'one'.
constexpr Setup<2> kParameters = {"CREATE TABLE cap_param (a INTEGER PRIMARY KEY, b TEXT)",
                                  "INSERT INTO cap_param VALUES (1, 'one')"};
// BEGIN comes last, so the probed INSERT runs inside a transaction that nothing in the record
// ends. The connection is still in it afterwards.
constexpr Setup<2> kTransactions = {"CREATE TABLE cap_txn (a INTEGER PRIMARY KEY)", "BEGIN"};
// The savepoint is opened inside an explicit transaction, which also stays open after the probe.
constexpr Setup<2> kSavepoints = {"CREATE TABLE cap_save (a INTEGER PRIMARY KEY)", "BEGIN"};
constexpr Setup<1> kReturning = {"CREATE TABLE cap_ret (a INTEGER PRIMARY KEY, b TEXT)"};
// Shared by the inner and outer join records. Both tables stay empty, so those probes show that
// the join is accepted and say nothing about the rows it would give.
constexpr Setup<2> kJoin = {"CREATE TABLE cap_l (a INTEGER PRIMARY KEY, b TEXT)",
                            "CREATE TABLE cap_r (a INTEGER PRIMARY KEY, c TEXT)"};
// Group 1 sums to 2 + 3 = 5 over two rows and group 2 to 4 over one, so both pass the probe's
// HAVING sum(v) > 1.
constexpr Setup<2> kAggregates = {"CREATE TABLE cap_agg (g INTEGER, v INTEGER)",
                                  "INSERT INTO cap_agg VALUES (1, 2), (1, 3), (2, 4)"};
constexpr Setup<1> kPlan = {"CREATE TABLE cap_plan (a INTEGER PRIMARY KEY)"};
constexpr Setup<3> kForeign = {"CREATE TABLE cap_parent (a INTEGER PRIMARY KEY)",
                               "CREATE TABLE cap_child (a INTEGER PRIMARY KEY, p INTEGER REFERENCES cap_parent(a))",
                               "PRAGMA foreign_keys = ON"};
constexpr Setup<2> kTriggers = {"CREATE TABLE cap_trig (a INTEGER)", "CREATE TABLE cap_trig_log (a INTEGER)"};
constexpr Setup<1> kStrict = {"CREATE TABLE cap_strict (a INTEGER) STRICT"};
// The row must go in before the ALTER: the probe reads 'filled' from a row written when column b
// did not exist. Inserted afterwards, it would only show that a new row takes the default.
constexpr Setup<3> kAddColumn = {"CREATE TABLE cap_add (a INTEGER PRIMARY KEY)", "INSERT INTO cap_add VALUES (1)",
                                 "ALTER TABLE cap_add ADD COLUMN b TEXT DEFAULT 'filled'"};
// zeroblob(40000) is 40000 zero bytes, hex turns each into two '0' characters, and replace makes
// them 'p': a text of 80000 characters. That is where the expected "text:80000" comes from, so the
// two numbers must change together.
constexpr Setup<2> kLarge = {"CREATE TABLE cap_large (a)",
                             "INSERT INTO cap_large VALUES (replace(hex(zeroblob(40000)), '0', 'p'))"};
// The largest value is inserted last, so the expected 5 shows that ORDER BY a DESC was obeyed; a
// DELETE that took the first row in insertion order would return 1.
constexpr Setup<2> kLimited = {"CREATE TABLE cap_limited (a INTEGER)",
                               "INSERT INTO cap_limited VALUES (1), (2), (3), (4), (5)"};
constexpr Setup<1> kVirtual = {"CREATE TABLE cap_vsrc (a INTEGER)"};
// The trigger watches the first table and writes its count into the second, so its own INSERT does
// not fire it again.
constexpr Setup<2> kTriggerBody = {"CREATE TABLE cap_tb (a INTEGER)", "CREATE TABLE cap_tb_log (n INTEGER)"};
// Shared by two records. Both tables are empty, so each count(*) arm gives 0 and the single row
// left by LIMIT 1 is "0" whichever arm it comes from.
constexpr Setup<2> kCompound = {"CREATE TABLE cap_c1 (a INTEGER)", "CREATE TABLE cap_c2 (a INTEGER)"};
// No INSTEAD OF trigger is created, so the probed INSERT reaches the view itself.
constexpr Setup<2> kView = {"CREATE TABLE cap_vt (a INTEGER)", "CREATE VIEW cap_view AS SELECT a FROM cap_vt"};
// The upsert has to repeat the index's condition, WHERE b > 0, to name it as the target. The table
// is empty, so the probe shows that the target is accepted, not that a conflict is skipped.
constexpr Setup<2> kPartial = {"CREATE TABLE cap_part (a INTEGER, b INTEGER)",
                               "CREATE UNIQUE INDEX cap_part_a ON cap_part(a) WHERE b > 0"};
constexpr Setup<2> kExpression = {"CREATE TABLE cap_expr (a TEXT, b INTEGER)",
                                  "CREATE UNIQUE INDEX cap_expr_a ON cap_expr(lower(a))"};
// For group 1 the correlated subquery yields v = 1, and for group 2 it yields 2, so each group
// finds its own g and both are kept.
constexpr Setup<2> kGrouped = {"CREATE TABLE cap_grp (g INTEGER, v INTEGER)",
                               "INSERT INTO cap_grp VALUES (1, 1), (2, 2)"};
constexpr Setup<2> kReturningTrigger = {"CREATE TABLE cap_rt (a INTEGER)", "CREATE TABLE cap_rt_log (a INTEGER)"};
constexpr Setup<1> kMatch = {"CREATE VIRTUAL TABLE cap_m USING fts5(body)"};
constexpr Setup<1> kVector = {"CREATE TABLE cap_vec (a, b)"};
constexpr Setup<1> kInsertVirtual = {"CREATE VIRTUAL TABLE cap_ins USING fts5(body)"};
constexpr Setup<2> kSchemaRow = {"PRAGMA writable_schema = ON", "CREATE TABLE cap_x (a)"};

// The builders store views, not copies: the setup must be an array with static lifetime, like
// those above, or the record would point at dead storage. Here the expected text stays empty,
// since only the outcome of the statement counts.
constexpr CapabilityProbe succeeds(std::span<const S> setup, S statement) { return {Kind::Succeeds, setup, statement, {}}; }
// For features that consist of saying no: the statement has to fail for the feature to be present,
// as when a STRICT table turns away 'not a number'.
constexpr CapabilityProbe refused(std::span<const S> setup, S statement) { return {Kind::Refused, setup, statement, {}}; }
// The expected value is given as text even when the SQL result is a number, such as "5" for a
// deleted integer.
constexpr CapabilityProbe returns(std::span<const S> setup, S statement, S expected) {
  return {Kind::Returns, setup, statement, expected};
}

// Read the probe's kind together with the support value. Succeeds with 1 means the statement runs;
// Succeeds with 0 means it is expected to fail, as EXPLAIN EXPLAIN is; Refused with 1 means the
// failure is the feature. NotProbed goes with -1. A new record needs a unique name, because lookup
// stops at the first match, and the array size raised with it: a size too large compiles and
// leaves blank records that an empty name would find.
constexpr std::array<Capability, 53> kTable = {{
    {succeeds(kNone, "CREATE TABLE cap_ddl (a INTEGER PRIMARY KEY, b TEXT)"), "ddl",
     "CREATE TABLE, CREATE INDEX, DROP and ALTER TABLE run against the file.", 1},
    {succeeds(kDml, "INSERT INTO cap_dml VALUES (1, 'one')"), "dml",
     "INSERT, UPDATE and DELETE, with the changed-row count reported.", 1},
    {succeeds(kParameters, "SELECT b FROM cap_param WHERE a = ?1"), "parameters",
     "Values bound as ?1, ?2, rather than pasted into the statement.", 1},
    {succeeds(kTransactions, "INSERT INTO cap_txn VALUES (1)"), "transactions",
     "BEGIN, COMMIT and ROLLBACK group statements into one atomic change.", 1},
    {succeeds(kSavepoints, "SAVEPOINT one"), "savepoints", "SAVEPOINT, RELEASE and ROLLBACK TO.", 1},
    {succeeds(kReturning, "INSERT INTO cap_ret VALUES (1, 'one') RETURNING a, b"), "returning",
     "INSERT, UPDATE and DELETE hand back the rows they wrote with RETURNING.", 1},
    {succeeds(kJoin, "SELECT * FROM cap_l JOIN cap_r ON cap_l.a = cap_r.a"), "inner_join",
     "Inner joins of any number of tables, planned by the cost of each order.", 1},
    {succeeds(kAggregates, "SELECT g, sum(v), count(*) FROM cap_agg GROUP BY g HAVING sum(v) > 1"), "aggregates",
     "GROUP BY and HAVING with the built-in aggregate functions.", 1},
    {succeeds(kPlan, "EXPLAIN QUERY PLAN SELECT * FROM cap_plan WHERE a = 1"), "explain_query_plan",
     "EXPLAIN QUERY PLAN shows how a statement will be run.", 1},
    {succeeds(kNone, "PRAGMA integrity_check"), "integrity_check", "PRAGMA integrity_check walks every tree.", 1},
    {succeeds(kNone, "SELECT name, type FROM sqlite_schema"), "schema_introspection",
     "sqlite_schema and the table_info pragmas describe the schema.", 1},
    {succeeds(kJoin, "SELECT * FROM cap_l LEFT JOIN cap_r ON cap_l.a = cap_r.a"), "outer_join",
     "LEFT, RIGHT and FULL outer joins.", 1},
    {succeeds(kNone, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT i FROM n"),
     "recursive_cte", "WITH RECURSIVE common table expressions.", 1},
    {succeeds(kNone, "SELECT x FROM (SELECT 1 AS x) AS d"), "derived_table", "A subquery in FROM reads as a table.", 1},
    {refused(kForeign, "INSERT INTO cap_child VALUES (1, 999)"), "foreign_keys",
     "With PRAGMA foreign_keys on, a row that names a missing parent is refused.", 1},
    {succeeds(kTriggers,
              "CREATE TRIGGER cap_trig_after AFTER INSERT ON cap_trig BEGIN INSERT INTO cap_trig_log VALUES (new.a); END"),
     "triggers", "BEFORE, AFTER and INSTEAD OF triggers run with the statements that fire them.", 1},
    {succeeds(kNone, "ATTACH DATABASE ':memory:' AS cap_other"), "attach",
     "ATTACH DATABASE adds another database to the connection under a schema name.", 1},
    {succeeds(kNone, "CREATE TEMP TABLE cap_temp (a INTEGER)"), "temp_tables",
     "TEMP tables live with their connection and go when it closes.", 1},
    {refused(kStrict, "INSERT INTO cap_strict VALUES ('not a number')"), "strict_tables",
     "A STRICT table refuses a value that its column type cannot hold.", 1},
    {returns(kAddColumn, "SELECT b FROM cap_add WHERE a = 1", "filled"), "add_column_default",
     "ALTER TABLE ADD COLUMN with a default shows the default in the rows already there.", 1},
    {returns(kLarge, "SELECT typeof(a) || ':' || length(a) FROM cap_large", "text:80000"), "large_values",
     "Values larger than a page are kept whole.", 1},
    {{Kind::WithProbeFunction, kNone, "SELECT driver_probe(2)", "4"}, "user_functions",
     "Scalar and aggregate functions registered by the application are called from SQL.", 1},
    {{Kind::WithProbeFunction, kNone, "SELECT 'B' = 'b' COLLATE driver_probe_ci", "1"}, "user_collations",
     "Collating sequences registered by the application order and compare text.", 1},
    {{Kind::NotProbed, kNone, {}, {}}, "cancel",
     "A running statement is stopped by a cancel flag that is read at every leaf of a scan and every batch a result "
     "collects; it ends with interrupted and leaves the connection usable. One indivisible piece of work, such as a "
     "sort of what it has already read, finishes first.",
     -1},
    {{Kind::NotProbed, kNone, {}, {}}, "readonly_open",
     "Read-only is enforced by the driver above the engine: it refuses every statement that does not bind to a "
     "SELECT, by the binder's classification rather than a scan of the text, while the file itself stays open for "
     "writing.",
     -1},
    {succeeds(kNone, "SELECT abs(DISTINCT 1)"), "distinct_in_a_scalar_function",
     "DISTINCT inside a function that is not an aggregate is ignored, as SQLite ignores it: `abs(DISTINCT a)` answers "
     "the same as `abs(a)`.",
     1},
    {{Kind::Encrypted, kNone, "PRAGMA encryption", "xchacha20-poly1305"}, "encryption",
     "A database opened with a key is encrypted at rest with XChaCha20-Poly1305: the database file, its log, its "
     "journals and its temporary files. A passphrase is stretched with PBKDF2-HMAC-SHA256 at 600,000 iterations. "
     "PRAGMA encryption names the cipher, and PRAGMA rekey changes the key.",
     1},
    {succeeds(kNone,
              "ATTACH DATABASE ':memory:' AS o KEY "
              "\"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\""),
     "attach_with_key", "ATTACH takes a KEY clause and opens the attached database encrypted with it.", 1},
    {succeeds(kNone, "SELECT (1, 2) IN (SELECT 1, 2)"), "row_value_in_subquery",
     "A row value compares with the rows of a subquery.", 1},
    {succeeds(kNone, "ATTACH ? AS other"), "attach_computed_path",
     "ATTACH takes its file name as a string literal. A bound parameter or an expression in that place is refused, "
     "where SQLite evaluates it.",
     0},
    {succeeds(kMatch, "SELECT * FROM cap_m WHERE cap_m MATCH 'a' OR rowid = 1"),
     "match_in_an_or_reading_a_row",
     "MATCH inside an OR with a term that reads the row is refused; MATCH stands alone or joined by AND.", 0},
    {succeeds(kNone, "SELECT 1 LIMIT 1 + 1"), "computed_limit", "LIMIT and OFFSET take expressions.", 1},
    {returns(kLimited, "DELETE FROM cap_limited RETURNING a ORDER BY a DESC LIMIT 1", "5"), "update_delete_limit",
     "UPDATE and DELETE take ORDER BY and LIMIT.", 1},
    {succeeds(kVirtual, "SELECT * FROM generate_series(1, (SELECT 3))"), "subquery_value_in_a_virtual_table",
     "A subquery's value is an argument of a table-valued function.", 1},
    {succeeds(kTriggerBody,
              "CREATE TRIGGER cap_tb_after AFTER INSERT ON cap_tb BEGIN INSERT INTO cap_tb_log SELECT count(*) FROM "
              "cap_tb; END"),
     "subquery_in_a_trigger_body", "A trigger body may hold subqueries.", 1},
    {succeeds(kNone, "SELECT load_extension('cap_missing_extension')"), "load_extension",
     "Loadable extensions are refused: the engine runs only what it was built with.", 0},
    {succeeds(kNone, "SELECT * FROM (SELECT row_number() OVER () AS n FROM (SELECT 1))"), "window_in_derived_table",
     "Window functions inside a subquery in FROM.", 1},
    {succeeds(kNone, "SELECT row_number() OVER () FROM (SELECT 1) UNION ALL SELECT 2"), "window_in_compound_arm",
     "Window functions inside an arm of a compound SELECT.", 1},
    {returns(kCompound, "SELECT count(*) FROM cap_c1 UNION ALL SELECT count(*) FROM cap_c2 LIMIT 1", "0"),
     "aggregate_in_compound_arm", "Aggregates inside an arm of a compound SELECT.", 1},
    {succeeds(kCompound, "SELECT a FROM cap_c1 UNION SELECT a FROM cap_c2 ORDER BY a + 1"),
     "compound_ordered_by_expression",
     "A compound SELECT is ordered by its result columns; an ORDER BY expression over them is refused.", 0},
    {succeeds(kVector, "CREATE INDEX cap_vec_i ON cap_vec USING vector(a, b)"),
     "multi_column_vector_index", "A vector index covers one column; one over several is refused.", 0},
    {succeeds(kView, "INSERT INTO cap_view VALUES (1)"), "writing_to_a_view",
     "A view is read only: an INSERT, UPDATE or DELETE against one is refused, and an INSTEAD OF trigger is the way "
     "to write through it.",
     0},
    {succeeds(kNone, "EXPLAIN EXPLAIN SELECT 1"), "nested_explain", "EXPLAIN takes a statement, not another EXPLAIN.",
     0},
    {succeeds(kNone, "SELECT rerank(NULL, NULL)"), "rerank",
     "rerank scores a text against a query with the configured model; a NULL argument answers NULL without loading "
     "one.",
     1},
    {succeeds(kInsertVirtual, "INSERT INTO cap_ins SELECT 'x'"),
     "insert_select_into_virtual_table", "INSERT ... SELECT writes into a virtual table.", 1},
    {succeeds(kPartial, "INSERT INTO cap_part VALUES (1, 1) ON CONFLICT (a) WHERE b > 0 DO NOTHING"),
     "on_conflict_partial_index", "An upsert's conflict target may name a partial unique index.", 1},
    {succeeds(kExpression, "INSERT INTO cap_expr VALUES ('A', 1) ON CONFLICT (lower(a)) DO NOTHING"),
     "on_conflict_expression_index", "An upsert's conflict target may name an index on an expression.", 1},
    {succeeds(kGrouped, "SELECT g FROM cap_grp AS o GROUP BY g HAVING g IN (SELECT v FROM cap_grp WHERE v = o.g)"),
     "correlated_in_over_a_grouped_block", "A correlated IN subquery over a grouped query.", 1},
    {succeeds(kReturningTrigger,
              "CREATE TRIGGER cap_rt_after AFTER INSERT ON cap_rt BEGIN INSERT INTO cap_rt_log VALUES (new.a) "
              "RETURNING a; END"),
     "returning_inside_a_trigger", "RETURNING is refused inside a trigger body, as SQLite refuses it.", 0},
    {succeeds(kNone, "CREATE VIRTUAL TABLE cap_tok USING fts5(body, tokenize='icu')"), "fts5_unavailable_tokenizer",
     "An FTS5 table naming a tokenizer this build does not have is refused.", 0},
    {succeeds(kNone, "CREATE VIRTUAL TABLE d USING fts5(body, detail='none')"), "fts5_detail_option",
     "The FTS5 index stores full positions: `detail='none'` and `detail='column'` are refused rather than accepted "
     "and ignored.",
     0},
    {succeeds(kNone, "CREATE VIRTUAL TABLE cap_cs USING fts5(body, columnsize=0)"), "fts5_columnsize_option",
     "The FTS5 index keeps every document's size: `columnsize=0` is refused.", 0},
    {succeeds(kSchemaRow, "UPDATE sqlite_schema SET sql = 'CREATE TABLE cap_x (a, b)' WHERE name = 'cap_x'"), "changing_a_schema_row",
     "Rows of sqlite_schema change through schema statements only: an INSERT, UPDATE or DELETE against the schema table is refused, also with writable_schema on.", 0},
}};

}  // namespace

// A view of the table, not a copy. The extern declaration in the header is what gives this const
// object external linkage, so the include must stay. Its initializer is a constant expression, so
// code that runs during static initialization can already read it.
const std::span<const Capability> CAPABILITIES{kTable};

// A linear scan, so case and spaces count: "ddl" is found, "DDL" is not. The result points into
// the table and must not be freed.
const Capability* capability(std::string_view name) {
  // Bound by reference on purpose: a copy would make the returned address that of a loop variable.
  for (const Capability& record : kTable)
    if (record.name == name) return &record;
  return nullptr;
}

// Not a yes or no answer: -1 and 2 are both nonzero, so callers must compare with 1. For example
// "attach" gives 1, "attach_computed_path" 0, "cancel" -1 and a misspelt "atach" 2, which keeps an
// unknown name apart from a refused feature.
std::int32_t supports(std::string_view name) {
  const Capability* record = capability(name);
  return record ? record->support : 2;
}

}  // namespace qv::driver::capability
