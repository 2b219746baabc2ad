/*
 * Answers a scan of an engine table by running a producer and filtering what it returns.
 * engine_rows first collects the Eq values of hidden columns into a vector indexed by declared
 * column position, and produced_rows picks the producer by folded table name and hands it those
 * values. The rows are then widened, numbered and tested against the remaining constraints, and
 * engine_scan projects the survivors. Between these steps a row has one slot per declared column
 * plus the row id at index `width`, a layout that the checks and the projection both rely on.
 */
#include "engine/introspection/engine_rows.h"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/errors.h"
#include "engine/engine_tables.h"
#include "engine/pragma/introspection.h"
#include "engine/pragma/pragma.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "exec/expr/tree.h"
#include "pool/page.h"
#include "sql/parse_error.h"
#include "tree/leaf/read.h"
#include "value/numeric.h"

namespace qv::engine::introspection {
namespace {

using tree::OwnedDatum;
using tree::OwnedRow;

constexpr std::string_view kPragmaPrefix = "pragma_";

// A constraint value as a producer's argument text: NULL empty, numbers in
// their SQL text, text and blobs as their bytes.
std::string argument_text(const Value& v) {
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_real()) return numeric::real_to_text(v.as_real());
  // Copied by length, so zero bytes inside a blob or text survive.
  if (v.is_text() || v.is_blob()) return std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size());
  return {};
}

// The value the last Eq constraint gives each hidden column, by declared position.
std::vector<std::optional<Value>> hidden_values(const sql::TableInfo& table, std::span<const vtab::Offered> offered) {
  // One slot per declared column, so a column's position indexes it directly; slots of visible
  // columns stay empty.
  std::vector<std::optional<Value>> out(table.columns.size());
  for (const vtab::Offered& o : offered) {
    // An IN list offers several values where a producer takes one argument, and a negative column
    // stands for the row id, so neither can fill a slot.
    if (!o.usable || o.in_list || o.op != ::qv::vtab::ConstraintOp::Eq || o.values.empty() || o.column < 0) continue;
    const auto c = static_cast<std::size_t>(o.column);
    if (c < table.columns.size() && table.columns[c].hidden) out[c] = o.values.front();
  }
  return out;
}

std::size_t visible_width(const sql::TableInfo& table) {
  return static_cast<std::size_t>(
      std::ranges::count_if(table.columns, [](const sql::ColumnInfo& c) { return !c.hidden; }));
}

// The first hidden column's constraint value as text (empty without one).
std::string first_hidden_text(const sql::TableInfo& table, const std::vector<std::optional<Value>>& hidden) {
  // The search ends at the first hidden column even when it has no value; a value on a later
  // hidden column is not used instead.
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].hidden) return hidden[c] ? argument_text(*hidden[c]) : std::string();
  return {};
}

// A pragma read as a table: its rows, or none when it answers no rows.
Result<std::optional<exec::RowSet>> pragma_rows(DatabaseState& db, std::string_view pragma,
                                                const sql::TableInfo& table,
                                                const std::vector<std::optional<Value>>& hidden) {
  std::optional<Value> argument;
  std::optional<Value> schema;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (!table.columns[c].hidden || !hidden[c]) continue;
    // Any hidden column not called "arg" is taken as the database name.
    if (table.columns[c].folded == "arg") argument = hidden[c];
    else schema = hidden[c];
  }
  pragma::Prefix prefix;
  if (schema) {
    const std::string name = argument_text(*schema);
    // Without a schema value the prefix stays empty; a name that matches no database is an error,
    // not an empty result.
    prefix = db.database_index(name);
    if (!prefix) return fail(misuse_error("unknown database '" + sql::lossy_utf8(name) + "'"));
  }
  sql::PragmaArgument pragma_argument;
  if (argument) pragma_argument.value = sql::PragmaArgument::Name{argument_text(*argument)};
  QV_TRY(std::optional<Outcome> answer, pragma::query_pragma(db, pragma, pragma_argument, prefix));
  if (!answer && !argument) {
    QV_TRY(answer, pragma::value_pragma(db, pragma, prefix));
    // The settings kept by name are read the same way (reading never changes them).
    if (!answer) answer = pragma::compat_pragma(db, pragma, pragma_argument);
  }
  if (!answer) return std::optional<exec::RowSet>();
  // A pragma fills only the columns it shows.
  const std::size_t visible = visible_width(table);
  // Cutting a longer row here matters because engine_rows fills a hidden column only where the
  // slot is null; a leftover value would take its place.
  for (OwnedRow& row : answer->rows) row.resize(visible);
  return std::optional<exec::RowSet>(std::move(answer->rows));
}

// The producer's rows for the engine table, or none.
Result<std::optional<exec::RowSet>> produced_rows(DatabaseState& db, const sql::TableInfo& table,
                                                  const std::vector<std::optional<Value>>& hidden) {
  const std::string_view name = table.folded;
  if (name.starts_with(kPragmaPrefix)) return pragma_rows(db, name.substr(kPragmaPrefix.size()), table, hidden);
  if (name == "dbstat") return std::optional<exec::RowSet>(dbstat_rows(db));
  if (name == "sqlite_dbpage") return std::optional<exec::RowSet>(dbpage_rows(db));
  const std::string text = first_hidden_text(table, hidden);
  if (name == "bytecode") {
    QV_TRY(exec::RowSet rows, bytecode_rows(db, text));
    return std::optional<exec::RowSet>(std::move(rows));
  }
  if (name == "tables_used") {
    QV_TRY(exec::RowSet rows, tables_used_rows(db, text));
    return std::optional<exec::RowSet>(std::move(rows));
  }
  if (name == "sqlite_stmt") {
    QV_TRY(exec::RowSet rows, sqlite_stmt_rows(db));
    return std::optional<exec::RowSet>(std::move(rows));
  }
  if (name == "completion") {
    QV_TRY(exec::RowSet rows, completion_rows(db, text));
    return std::optional<exec::RowSet>(std::move(rows));
  }
  // An engine table without a producer here; engine_rows turns this into an empty set.
  return std::optional<exec::RowSet>();
}

std::int64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing first detects overflow without causing it, and the zero test keeps the division
  // valid. For a = 2^52 and b = 4096, most / a is 2047, so the result is clamped to the largest
  // int64.
  if (a != 0 && b > most / a) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(a * b);
}

std::string leaf_path(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Pads to at least four digits: 7 gives "/0007", while 12345 stays "/12345".
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "/" + digits;
}

}  // namespace

// Walks each tree's leaves from the first one along their right links, numbering them from 0 for
// the path. A tree that fails partway keeps the rows already made, and the walk goes on with the
// next entry.
exec::RowSet dbstat_rows(DatabaseState& db) {
  exec::RowSet rows;
  for (const auto& [id, entry] : db.schema_entries()) {
    if (entry.tree_id == 0) continue;
    tree::PagedTree* tree = db.open_tree(entry.tree_id);
    pool::Pool* pool = tree ? db.pool_for(entry.tree_id) : nullptr;
    if (!pool) continue;
    Result<std::uint64_t> first = tree->first_leaf(*pool);
    if (!first || *first == 0) continue;
    const std::uint64_t page_size = pool->page_size();
    // A chain cannot have more distinct pages than the pool holds, so this bound ends the walk
    // even when damaged links form a loop.
    const std::uint64_t bound = pool->page_count() + 1;
    std::uint64_t page = *first;
    for (std::uint64_t number = 0; page != 0 && number < bound; ++number) {
      Result<pool::PageGuard> guard = pool->fetch(page);
      // The link to the next leaf is inside the page, so an unreadable page ends this tree's walk.
      if (!guard) break;
      Result<tree::LeafRef> leaf = tree::LeafRef::parse(guard->bytes());
      if (!leaf) break;
      // Entries in the leaf's delta count as cells too; widening first keeps the sum from
      // overflowing.
      const std::uint64_t ncell = std::uint64_t{leaf->rows()} + leaf->delta_count();
      // Payload is the span from the heap start to the page end, or 0 if the start lies beyond it,
      // which avoids unsigned wraparound. With a 4096-byte page and a heap start of 3000, payload
      // is 1096 and unused 3000; 10 cells give 1096 / 10 = 109, and no cells give 0.
      const std::uint64_t payload = page_size > leaf->heap_start() ? page_size - leaf->heap_start() : 0;
      rows.push_back({OwnedDatum::text(entry.name), OwnedDatum::text(leaf_path(number)),
                      OwnedDatum::integer(static_cast<std::int64_t>(page)), OwnedDatum::text("leaf"),
                      OwnedDatum::integer(static_cast<std::int64_t>(ncell)),
                      OwnedDatum::integer(static_cast<std::int64_t>(payload)),
                      OwnedDatum::integer(static_cast<std::int64_t>(page_size - payload)),
                      OwnedDatum::integer(static_cast<std::int64_t>(ncell == 0 ? 0 : payload / ncell)),
                      OwnedDatum::integer(saturating_product(page, page_size)),
                      OwnedDatum::integer(static_cast<std::int64_t>(page_size))});
      // A missing right link becomes 0, which ends the loop.
      const std::uint64_t right = pool::page::right_of(guard->bytes()).value_or(0);
      // A page linked to itself would otherwise be listed again until the bound is reached.
      if (right == page) break;
      page = right;
    }
  }
  return rows;
}

exec::RowSet dbpage_rows(DatabaseState& db) {
  exec::RowSet rows;
  pool::Pool& pool = db.database().pool();
  const std::uint64_t count = pool.page_count();
  for (std::uint64_t page = 0; page < count; ++page) {
    Result<pool::PageGuard> guard = pool.fetch(page);
    // Pages are reached by number, not by links, so one failed fetch does not hide those after it.
    if (!guard) continue;
    rows.push_back({OwnedDatum::integer(static_cast<std::int64_t>(page)), OwnedDatum::blob(guard->bytes())});
  }
  return rows;
}

Result<std::optional<exec::RowSet>> engine_rows(DatabaseState& db, const sql::TableInfo& table,
                                                std::span<const vtab::Offered> offered) {
  // None tells the caller that the table is not served here, which differs from an empty set of
  // rows.
  if (!is_engine_table(table.folded)) return std::optional<exec::RowSet>();
  if (db.modules().tables.contains(vtab::key_of(table.database, table.name))) return std::optional<exec::RowSet>();
  const std::vector<std::optional<Value>> hidden = hidden_values(table, offered);
  QV_TRY(std::optional<exec::RowSet> produced, produced_rows(db, table, hidden));
  exec::RowSet out;
  // The table is ours but nothing was produced, so the answer is an empty set.
  if (!produced) return std::optional<exec::RowSet>(std::move(out));
  // Every usable constraint on a column the row shows, or on its row id.
  const std::size_t width = table.columns.size();
  std::vector<vtab::RowCheck> checks;
  for (const vtab::Offered& o : offered) {
    if (!o.usable) continue;
    vtab::RowCheck check;
    check.candidates = o.values;
    // An IN list becomes Eq with all its values as candidates: pgno IN (2, 5) is Eq with
    // candidates 2 and 5.
    check.op = o.in_list ? ::qv::vtab::ConstraintOp::Eq : o.op;
    if (o.column < 0) {
      // Index `width` is where the row id is appended below.
      check.position = width;
    } else {
      check.position = static_cast<std::size_t>(o.column);
      // The range test must come first, since it guards the column lookup. Hidden columns get no
      // check; their Eq values have already gone to the producer.
      if (check.position >= width || table.columns[check.position].hidden) continue;
    }
    checks.push_back(std::move(check));
  }
  const bool case_sensitive = db.case_sensitive_like();
  std::int64_t rowid = 0;
  std::vector<Value> values;
  for (OwnedRow& row : *produced) {
    // Counted before filtering, so a row id does not depend on the constraints: if the first two
    // rows fail, the third still has row id 3.
    ++rowid;
    // The producer's columns (a producer may fill hidden ones too), then
    // the hidden values the constraints gave.
    row.resize(width);
    // Only null slots are filled, so a value the producer gave a hidden column wins over the
    // constraint's.
    for (std::size_t c = 0; c < width; ++c)
      if (hidden[c] && row[c].view().is_null()) row[c] = OwnedDatum::from(*hidden[c]);
    // Must follow the resize and the filling, so that the row id lands at index `width`.
    row.push_back(OwnedDatum::integer(rowid));
    values.clear();
    for (const OwnedDatum& d : row) values.push_back(exec::expr::value_of(d.view()));
    QV_TRY(bool pass, vtab::row_passes(values, checks, case_sensitive));
    // The row is moved out only after its check has run.
    if (pass) out.push_back(std::move(row));
  }
  return std::optional<exec::RowSet>(std::move(out));
}

Result<std::optional<exec::RowSet>> engine_scan(DatabaseState& db, const sql::TableInfo& table,
                                                std::span<const vtab::Offered> offered, const vtab::ScanShape& shape) {
  QV_TRY(std::optional<exec::RowSet> rows, engine_rows(db, table, offered));
  // None is passed on unchanged, keeping its meaning of a table not served here.
  if (!rows) return rows;
  const std::size_t width = table.columns.size();
  exec::RowSet out;
  out.reserve(rows->size());
  for (OwnedRow& row : *rows) {
    OwnedRow shaped;
    shaped.reserve(shape.columns.size() + 1);
    // A column asked for twice is copied twice.
    for (std::size_t c : shape.columns) shaped.push_back(c < width ? row[c] : OwnedDatum::null());
    // The row id comes last, after the requested columns, whatever their number.
    if (shape.rowid) shaped.push_back(row[width]);
    out.push_back(std::move(shaped));
  }
  return std::optional<exec::RowSet>(std::move(out));
}

}  // namespace qv::engine::introspection
