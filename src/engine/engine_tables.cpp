#include "engine/engine_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace qv::engine {
namespace {

enum class Hidden : std::uint8_t { None, Schema, Arg, ArgSchema };

struct PragmaTable {
  std::string_view pragma;
  std::vector<std::string_view> columns;  // empty: one column named as the pragma
  Hidden hidden = Hidden::None;
};

// The pragmas read as tables, in their listed order.
const std::array<PragmaTable, 59> kPragmaTables = {{
    {"analysis_limit", {}, Hidden::None},
    {"application_id", {}, Hidden::None},
    {"auto_vacuum", {}, Hidden::Schema},
    {"automatic_index", {}, Hidden::None},
    {"busy_timeout", {"timeout"}, Hidden::None},
    {"cache_size", {}, Hidden::Schema},
    {"cache_spill", {}, Hidden::Schema},
    {"cell_size_check", {}, Hidden::None},
    {"checkpoint_fullfsync", {}, Hidden::None},
    {"count_changes", {}, Hidden::None},
    {"data_version", {}, Hidden::None},
    {"default_cache_size", {"cache_size"}, Hidden::Schema},
    {"defer_foreign_keys", {}, Hidden::None},
    {"empty_result_callbacks", {}, Hidden::None},
    {"encoding", {}, Hidden::None},
    {"foreign_key_check", {"table", "rowid", "parent", "fkid"}, Hidden::ArgSchema},
    {"foreign_keys", {}, Hidden::None},
    {"freelist_count", {}, Hidden::None},
    {"full_column_names", {}, Hidden::None},
    {"fullfsync", {}, Hidden::None},
    {"hard_heap_limit", {}, Hidden::None},
    {"ignore_check_constraints", {}, Hidden::None},
    {"integrity_check", {}, Hidden::ArgSchema},
    {"journal_mode", {}, Hidden::Schema},
    {"journal_size_limit", {}, Hidden::Schema},
    {"legacy_alter_table", {}, Hidden::None},
    {"locking_mode", {}, Hidden::Schema},
    {"max_page_count", {}, Hidden::Schema},
    {"optimize", {}, Hidden::Arg},
    {"page_count", {}, Hidden::Schema},
    {"page_size", {}, Hidden::Schema},
    {"query_only", {}, Hidden::None},
    {"quick_check", {}, Hidden::ArgSchema},
    {"read_uncommitted", {}, Hidden::None},
    {"recursive_triggers", {}, Hidden::None},
    {"reverse_unordered_selects", {}, Hidden::None},
    {"schema_version", {}, Hidden::None},
    {"secure_delete", {}, Hidden::None},
    {"short_column_names", {}, Hidden::None},
    {"soft_heap_limit", {}, Hidden::None},
    {"synchronous", {}, Hidden::Schema},
    {"temp_store", {}, Hidden::None},
    {"threads", {}, Hidden::None},
    {"trusted_schema", {}, Hidden::None},
    {"user_version", {}, Hidden::None},
    {"writable_schema", {}, Hidden::None},
    {"collation_list", {"seq", "name"}, Hidden::ArgSchema},
    {"compile_options", {}, Hidden::ArgSchema},
    {"database_list", {"seq", "name", "file"}, Hidden::ArgSchema},
    {"foreign_key_list", {"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"}, Hidden::ArgSchema},
    {"function_list", {"name", "builtin", "type", "enc", "narg", "flags"}, Hidden::ArgSchema},
    {"index_info", {"seqno", "cid", "name"}, Hidden::ArgSchema},
    {"index_list", {"seq", "name", "unique", "origin", "partial"}, Hidden::ArgSchema},
    {"index_xinfo", {"seqno", "cid", "name", "desc", "coll", "key"}, Hidden::ArgSchema},
    {"module_list", {"name"}, Hidden::ArgSchema},
    {"pragma_list", {"name"}, Hidden::ArgSchema},
    {"table_info", {"cid", "name", "type", "notnull", "dflt_value", "pk"}, Hidden::ArgSchema},
    {"table_list", {"schema", "name", "type", "ncol", "wr", "strict"}, Hidden::ArgSchema},
    {"table_xinfo", {"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"}, Hidden::ArgSchema},
}};

struct EngineTable {
  std::string_view name;
  std::vector<std::string_view> columns;
  std::vector<std::string_view> hidden;
};

// The size is written by hand. One entry too many fails to compile, but one too few compiles and
// leaves a blank entry at the end, which the build would turn into a table with an empty name.
const std::array<EngineTable, 6> kEngineTables = {{
    {"bytecode",
     {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment", "subprog", "nexec", "ncycle"},
     {"stmt"}},
    {"tables_used", {"type", "schema", "name", "wr", "subprog"}, {"stmt"}},
    {"sqlite_stmt", {"sql", "ncol", "ro", "busy", "nscan", "nsort", "naidx", "nstep", "reprep", "run", "mem"}, {}},
    {"completion", {"candidate"}, {"prefix", "wholeline", "phase"}},
    {"dbstat", {"name", "path", "pageno", "pagetype", "ncell", "payload", "unused", "mx_payload", "pgoffset", "pgsize"},
     {"schema"}},
    {"sqlite_dbpage", {"pgno", "data"}, {"schema"}},
}};

// A column the engine declares: no declared type (BLOB affinity), no
// collation, default, key or constraint.
sql::ColumnInfo engine_column(std::string_view name, bool hidden) {
  sql::ColumnInfo column = sql::ColumnInfo::named(name);
  column.hidden = hidden;
  return column;
}

// The table is its own module: the module reference carries the table's name, as given and folded.
// The handle points to a const TableInfo, so holders share one description that cannot be changed
// through it.
sql::TableHandle describe(std::string_view name, std::vector<sql::ColumnInfo> columns) {
  sql::TableInfo table = sql::TableInfo::eponymous(
      name, std::move(columns), sql::ModuleRef{std::string(name), sql::fold_name(name), {}}, false);
  return std::make_shared<const sql::TableInfo>(std::move(table));
}

std::vector<sql::TableHandle> build() {
  std::vector<sql::TableHandle> out;
  out.reserve(kPragmaTables.size() + kEngineTables.size());
  for (const PragmaTable& p : kPragmaTables) {
    std::vector<sql::ColumnInfo> columns;
    columns.reserve(std::max<std::size_t>(p.columns.size(), 1) + 2);
    if (p.columns.size() == 0) columns.push_back(engine_column(p.pragma, false));
    for (std::string_view c : p.columns) columns.push_back(engine_column(c, false));
    if (p.hidden == Hidden::Arg || p.hidden == Hidden::ArgSchema) columns.push_back(engine_column("arg", true));
    if (p.hidden == Hidden::Schema || p.hidden == Hidden::ArgSchema) columns.push_back(engine_column("schema", true));
    out.push_back(describe("pragma_" + std::string(p.pragma), std::move(columns)));
  }
  for (const EngineTable& t : kEngineTables) {
    std::vector<sql::ColumnInfo> columns;
    columns.reserve(t.columns.size() + t.hidden.size());
    for (std::string_view c : t.columns) columns.push_back(engine_column(c, false));
    for (std::string_view c : t.hidden) columns.push_back(engine_column(c, true));
    out.push_back(describe(t.name, std::move(columns)));
  }
  return out;
}

}  // namespace

const std::vector<sql::TableHandle>& engine_tables() {
  // The language runs this initializer once, even when threads make the first call together. The
  // returned reference stays valid until static objects are destroyed at exit.
  static const std::vector<sql::TableHandle> tables = build();
  return tables;
}

// The comparison is exact, so the caller must fold the name first. The scan is linear over the 65
// tables, and the first call also builds them.
bool is_engine_table(std::string_view folded) {
  for (const sql::TableHandle& table : engine_tables())
    if (table->folded == folded) return true;
  return false;
}

}  // namespace qv::engine
