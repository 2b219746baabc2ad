// The row-returning pragmas: the schema pragmas, the checks, and the lists
// of functions, modules, pragmas, collations and compile options.
#include <algorithm>
#include <array>
#include <map>

#include "engine/errors.h"
#include "engine/maintenance/integrity.h"
#include "engine/outcomes.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/schema.h"
#include "engine/pragma/tables.h"
#include "sql/declaration/declare.h"
#include "sql/function_registry.h"

namespace qv::engine::pragma {
namespace {

constexpr std::array<std::string_view, 17> kRowPragmas = {
    "optimize",      "table_info",    "table_xinfo",    "index_info",    "index_xinfo",     "index_list",
    "table_list",    "foreign_key_list", "foreign_key_check", "collation_list", "integrity_check", "quick_check",
    "database_list", "module_list",   "pragma_list",    "function_list", "compile_options",
};

// The modules the application registered.
std::vector<std::string> registered_module_names(const DatabaseState&) { return {}; }

Outcome module_list_rows(const DatabaseState& db) {
  std::vector<std::string> names = registered_module_names(db);
  for (std::string_view builtin : {"bytecode", "completion", "dbstat", "sqlite_dbpage", "sqlite_stmt", "tables_used"})
    names.emplace_back(builtin);
  // unique drops only neighbouring duplicates, so the sort has to come first; it also puts the
  // rows in name order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The views point into the strings of names, which must stay unchanged until the rows are built.
  std::vector<std::string_view> views(names.begin(), names.end());
  return outcomes::name_rows(views);
}

// The values are positional and must keep the order of the column names set in function_list_rows.
tree::OwnedRow function_list_row(std::string_view name, bool builtin, std::string_view type, std::int64_t narg,
                                 std::int64_t flags) {
  return {tree::OwnedDatum::text(name), tree::OwnedDatum::integer(builtin ? 1 : 0), tree::OwnedDatum::text(type),
          tree::OwnedDatum::text("utf8"), tree::OwnedDatum::integer(narg), tree::OwnedDatum::integer(flags)};
}

Outcome function_list_rows(const DatabaseState& db) {
  Outcome out;
  out.names = {"name", "builtin", "type", "enc", "narg", "flags"};
  // Maps a folded name and argument count to the index of its row, so a registered function can
  // find the row it replaces. An index stays valid while rows grows, where a pointer to a row
  // might not.
  std::map<std::pair<std::string, std::int64_t>, std::size_t> positions;
  for (const sql::FunctionListRow& f : sql::function::every_function()) {
    // Taken before the push_back, so the size is the index the new row is about to get. If two
    // built-ins share a key, both rows stay and the map points to the later one.
    positions[{sql::fold_name(f.name), f.arg_count}] = out.rows.size();
    out.rows.push_back(function_list_row(f.name, true, f.type, f.arg_count, static_cast<std::int64_t>(f.flags)));
  }
  for (const sql::ExternalFunction& f : db.function_names()) {
    const std::int64_t flags = ((f.flags & sql::ExternalFunction::kInnocuous) ? 0x800 : 0) +
                               ((f.flags & sql::ExternalFunction::kDeterministic) ? 0x80000 : 0);
    tree::OwnedRow row = function_list_row(sql::fold_name(f.name), false, f.aggregate ? "a" : "s", f.arg_count, flags);
    const auto key = std::make_pair(sql::fold_name(f.name), static_cast<std::int64_t>(f.arg_count));
    if (const auto it = positions.find(key); it != positions.end()) {
      // Overwrites in place: a registered function with a built-in's name and argument count takes
      // over that row's position, and its builtin column turns from 1 to 0. The same name with
      // another argument count has a different key and gets a row of its own at the end.
      out.rows[it->second] = std::move(row);
    } else {
      positions[key] = out.rows.size();
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

bool is_row_pragma(std::string_view name) {
  return std::find(kRowPragmas.begin(), kRowPragmas.end(), name) != kRowPragmas.end();
}

Result<Outcome> pragma_integrity_rows(DatabaseState& db, std::string_view name, const PragmaArgument& argument,
                                      Prefix prefix) {
  maintenance::IntegrityOptions options;
  options.quick = name == "quick_check";
  // A number is the most faults to report; any other argument names a table.
  if (argument.kind() != PragmaArgument::Kind::None) {
    const std::string text = sql::declare::argument_text(argument);
    // Skips at most one sign, the true or false of the test serving as offset 1 or 0. "-5" leaves
    // "5" and counts as a number; "+" leaves nothing and "12ab" has letters, so both are taken as
    // table names.
    const std::string_view digits = std::string_view(text).substr(!text.empty() && (text[0] == '-' || text[0] == '+'));
    const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) options.max_errors = sql::declare::argument_integer(argument);
    else options.table = text;
  }
  // Each database is checked in its own state: a named one alone, else
  // main and then every other one, whose faults follow main's.
  std::vector<std::uint64_t> slots = prefix ? std::vector<std::uint64_t>{*prefix} : database_slots(db);
  if (options.table && prefix) {
    const std::string schema = pragma_schema_name(db, *prefix);
    if (!db.catalog()->find_table(schema, sql::fold_name(*options.table)))
      return fail(engine_error("no such table: " + schema + "." + *options.table));
  } else if (options.table) {
    // The database the name finds first.
    if (const sql::TableInfo* table = db.catalog()->find_table(std::nullopt, sql::fold_name(*options.table)))
      slots = {table->database};
    else
      slots = {0};
  }
  std::vector<std::string> found;
  for (std::uint64_t slot : slots) {
    DatabaseState* checked = db.database_at(slot);
    // A slot may have no state behind it; it is passed over and adds nothing to the answer.
    if (!checked) continue;
    QV_TRY(std::vector<std::string> faults, maintenance::integrity_check(*checked, options));
    // The "ok" of a single database is dropped here, because it would be wrong beside another's
    // faults. If main answers "ok" and a second database reports one fault, the result is that
    // fault alone; the "ok" below is added when no database reported any.
    for (std::string& fault : faults)
      if (fault != "ok") found.push_back(std::move(fault));
  }
  if (found.empty()) found.emplace_back("ok");
  std::vector<std::string_view> texts(found.begin(), found.end());
  return outcomes::text_rows(std::string(name), texts);
}

Result<std::optional<Outcome>> query_pragma(DatabaseState& db, std::string_view name,
                                            const PragmaArgument& argument, Prefix prefix) {
  using R = std::optional<Outcome>;
  // Answers with the column name and no rows, and starts no work on the database.
  if (name == "optimize") return R(outcomes::text_rows("optimize", {}));
  if (name == "table_info") return R(table_info_rows(db, argument, prefix, false));
  if (name == "table_xinfo") return R(table_info_rows(db, argument, prefix, true));
  if (name == "index_info") return R(index_info_rows(db, argument, prefix, false));
  if (name == "index_xinfo") return R(index_info_rows(db, argument, prefix, true));
  if (name == "index_list") return R(index_list_rows(db, argument, prefix));
  if (name == "table_list") return R(table_list_rows(db, argument, prefix));
  if (name == "foreign_key_list") return R(foreign_key_list_rows(db, argument, prefix));
  if (name == "foreign_key_check") {
    // Unlike the catalog lists, this check can fail while it runs, so its rows are unwrapped first
    // and an error goes back to the caller instead of an empty table.
    QV_TRY(Outcome rows, foreign_key_check_rows(db, argument, prefix));
    return R(std::move(rows));
  }
  if (name == "collation_list") return R(collation_list_rows(db));
  if (name == "integrity_check" || name == "quick_check") {
    QV_TRY(Outcome rows, pragma_integrity_rows(db, name, argument, prefix));
    return R(std::move(rows));
  }
  if (name == "database_list") return R(database_list_rows(db));
  if (name == "module_list") return R(module_list_rows(db));
  if (name == "pragma_list") {
    const std::vector<std::string_view> names = pragma_names();
    return R(outcomes::text_rows("name", names));
  }
  if (name == "function_list") return R(function_list_rows(db));
  if (name == "compile_options") return R(outcomes::compile_options());
  return R();
}

}  // namespace qv::engine::pragma
