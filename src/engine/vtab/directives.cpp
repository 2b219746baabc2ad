/*
 * Turns CREATE VIRTUAL TABLE and the drop of such a table into schema entry changes plus upkeep of
 * the connection's map of connected tables. Two states take part: `db` is the connection, which
 * runs internal SQL and holds the modules, while `owner` is the state of the database written to,
 * whose entries change. Creation keeps the names of the module's own shadow tables in the map, and
 * a drop reads them there to decide which entries go too. A completed change ends by loading the
 * schemas again through `db`.
 */
#include "engine/vtab/directives.h"

#include "catalog/ddl.h"
#include "engine/errors.h"
#include "engine/vtab/hosts.h"
#include "ext/shadow/owned_shadow_tables.h"

namespace qv::engine::vtab {
namespace {

// The text with `name` put in place of each '%': after a double quote with
// its double quotes doubled, after a single quote with its single quotes
// doubled, elsewhere unchanged.
std::string expand_template(std::string_view text, std::string_view name) {
  // Only the character directly before '%' decides the doubling: with the name a"b, the template
  // "%_x" in double quotes gives "a""b_x", while a bare %_x gives a"b_x.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const char before = i > 0 ? text[i - 1] : '\0';
    for (char c : name) {
      out += c;
      if ((before == '"' || before == '\'') && c == before) out += c;
    }
  }
  return out;
}

// The tables of a state's own main database, under their stored tree ids.
std::vector<sql::TableInfo> own_tables(DatabaseState& owner) {
  // Slot 0 is a state's own main database, so an attached database's tables are found here through
  // its owner, not through the connection's slot number.
  std::vector<sql::TableInfo> out;
  for (const sql::TableInfo* t : owner.catalog()->every_table())
    if (t->database == 0) out.push_back(*t);
  return out;
}

std::string double_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += c;
  }
  return out + "\"";
}

// A shadow table's CREATE TABLE text made to name its table in the schema:
// "CREATE TABLE "<schema>"."<name>"…", the name given quoted (either
// quote) or bare.
Result<std::string> in_schema(std::string_view schema, const std::string& text) {
  constexpr std::string_view kPrefix = "CREATE TABLE ";
  if (text.size() < kPrefix.size() || !sql::equals_ignoring_case(std::string_view(text).substr(0, kPrefix.size()), kPrefix))
    return fail(internal_error("a shadow table's text does not begin with CREATE TABLE"));
  std::size_t at = kPrefix.size();
  std::string name;
  // Reads the name with its quoting undone, so that it can be quoted afresh below: 'it''s' is read
  // as it's. A doubled quote is one character of the name, a single one ends it.
  if (at < text.size() && (text[at] == '\'' || text[at] == '"')) {
    const char quote = text[at++];
    for (; at < text.size(); ++at) {
      if (text[at] != quote) {
        name += text[at];
      } else if (at + 1 < text.size() && text[at + 1] == quote) {
        name += quote;
        ++at;
      } else {
        break;
      }
    }
    // Reaching the end of the text means no closing quote was met; otherwise `at` stands on that
    // quote and is moved past it.
    if (at >= text.size()) return fail(internal_error("a shadow table's name is not closed"));
    ++at;
  } else {
    while (at < text.size() && text[at] != '(' && text[at] != ' ') name += text[at++];
  }
  // With the schema aux, CREATE TABLE 'a''b'(x) becomes CREATE TABLE "aux"."a'b"(x); everything
  // after the name is carried over unchanged.
  return std::string(kPrefix) + double_quoted(schema) + "." + double_quoted(name) + text.substr(at);
}

}  // namespace

namespace {

Result<Outcome> create_unmapped(DatabaseState& db, const CompiledStatement& compiled,
                                const sql::BoundDirective::CreateVirtualTable& c);

}  // namespace

Result<Outcome> create_virtual_table(DatabaseState& db, const CompiledStatement& compiled,
                                     const sql::BoundDirective::CreateVirtualTable& c) {
  // The work sits in a separate function so that an error from any of its early returns passes
  // through this one conversion.
  return as_statement_result(create_unmapped(db, compiled, c));
}

namespace {

Result<Outcome> create_unmapped(DatabaseState& db, const CompiledStatement& compiled,
                                const sql::BoundDirective::CreateVirtualTable& c) {
  if (c.exists) {
    if (c.if_not_exists) return Outcome{};
    return fail(misuse_error("table " + c.name + " already exists"));
  }
  QV_TRY(DatabaseState * owner, db.database_for_writing(c.database));
  const std::string schema(db.catalog()->database_name(c.database));
  Modules& modules = db.modules();
  std::shared_ptr<const ::qv::vtab::Module> module = modules.registry.module(c.module);
  if (!module) return fail(engine_error("no such module: " + c.module));
  if (!module->creatable()) return fail(engine_error(c.module + " may not be used with CREATE VIRTUAL TABLE"));
  sql::vtab::ModuleArguments arguments;
  arguments.module = c.module;
  arguments.database = schema;
  arguments.table = c.name;
  arguments.arguments = c.arguments;
  QV_TRY(std::vector<::qv::vtab::ShadowTableSpec> specs, module->shadow_tables(arguments));
  for (const ::qv::vtab::ShadowTableSpec& spec : specs) {
    // A spec with a prefix stands for a table that must exist already, so nothing is made for it;
    // the check below refuses when it is absent.
    if (spec.prefix) continue;
    std::string text = expand_template(spec.create_template, c.name);
    // The text runs on the connection, not on the owner, so outside slot 0 it has to name its
    // schema.
    if (c.database != 0) {
      QV_TRY(text, in_schema(schema, text));
    }
    QV_TRY(Outcome made, statements::run_internal_sql(db, text));
    (void)made;
  }
  {
    // Listed only after the internal SQL has run, so that the shadow tables just made are among
    // them.
    const std::vector<sql::TableInfo> tables = own_tables(*owner);
    for (const ::qv::vtab::ShadowTableSpec& spec : specs)
      if (spec.prefix && !db.catalog()->find_table(schema, shadow_table_name(*spec.prefix, spec.suffix)))
        return fail(misuse_error("no such table: " + shadow_table_name(*spec.prefix, spec.suffix)));
    QV_TRY(arguments.shadow_tables, find_shadow_tables(specs, tables, c.name));
  }
  const std::string sql = ddl::canonical_sql("CREATE VIRTUAL TABLE", compiled.text, c.name_offset,
                                             static_cast<std::uint32_t>(compiled.text.size()));
  // Connecting comes after the lookup above because the arguments carry the shadow tables found.
  QV_TRY(std::unique_ptr<::qv::vtab::VirtualTable> table, module->connect(arguments, true));
  QV_TRY(txn::Transaction * txn, db.writing());
  (void)txn;
  // A failure in any step returns before the table enters the map, and the table is then destroyed
  // with its pointer.
  QV_TRY_VOID(with_host(db, c.database, [&](::qv::vtab::ModuleHost& host) -> Result<void> {
    QV_TRY_VOID(table->begin(host));
    QV_TRY_VOID(table->sync(host));
    return table->commit(host);
  }));
  const TableKey key = key_of(c.database, c.name);
  std::vector<std::string> owned = shadow::owned_shadow_names(c.name, specs);
  // The map must hold the table before the schemas are loaded again, as a table's followers are
  // worked out from this map. `arguments` and `table` are moved from after this.
  modules.tables.insert_or_assign(key, Connected{std::move(arguments), std::move(table), sql, std::move(owned)});
  paged::SchemaEntry entry;
  entry.kind = paged::SchemaKind::Table;
  entry.name = entry.table_name = c.name;
  entry.sql = sql;
  // Run as a lambda so that a failing QV_TRY ends only this step and the map entry can still be
  // taken out below.
  auto recorded = [&]() -> Result<void> {
    QV_TRY(std::int64_t id, owner->insert_entry(entry));
    (void)id;
    return db.load_schemas_after_change(*owner);
  }();
  if (!recorded) {
    modules.tables.erase(key);
    return fail(std::move(recorded.error()));
  }
  return Outcome{};
}

}  // namespace

// False also for a name the catalog does not know, and for a drop of anything but a table.
bool is_virtual_table(DatabaseState& db, const sql::BoundDirective::Drop& drop) {
  if (drop.kind != sql::DropKind::Table) return false;
  const sql::TableInfo* table = db.catalog()->find_table(db.catalog()->database_name(drop.database), drop.name);
  return table && table->kind == sql::TableKind::Virtual;
}

Result<Outcome> drop_virtual_table(DatabaseState& db, const sql::BoundDirective::Drop& drop) {
  QV_TRY(DatabaseState * owner, db.database_for_writing(drop.database));
  Modules& modules = db.modules();
  const std::string folded = sql::fold_name(drop.name);
  // The shadow tables the module made (not those it adopted) go with it.
  std::set<std::string> owned;
  // A table that is not in the map leaves `owned` empty, so only its own entry is removed.
  if (auto it = modules.tables.find(key_of(drop.database, drop.name)); it != modules.tables.end())
    owned.insert(it->second.owned_shadow.begin(), it->second.owned_shadow.end());
  // Entries are collected first and deleted afterwards, since deleting while walking the entries
  // would change what is being walked. Each pair is the entry's id and the tree to forget, 0 for
  // none.
  std::vector<std::pair<std::int64_t, std::uint64_t>> picked;
  for (const auto& [id, e] : owner->schema_entries()) {
    const bool itself = e.kind == paged::SchemaKind::Table && sql::fold_name(e.name) == folded;
    // An index is matched by the table it belongs to, so the indexes of a shadow table go with it.
    // The names in `owned` have to be folded already for this to match.
    const bool shadow = (e.kind == paged::SchemaKind::Table || e.kind == paged::SchemaKind::Index) &&
                        owned.contains(sql::fold_name(e.table_name));
    if (itself || shadow) picked.emplace_back(id, itself ? 0 : e.tree_id);
  }
  for (const auto& [id, tree_id] : picked) {
    QV_TRY_VOID(owner->delete_entry(id));
    if (tree_id != 0) owner->catalog_trees().forget(tree_id);
  }
  QV_TRY_VOID(db.load_schemas_after_change(*owner));
  return Outcome{};
}

}  // namespace qv::engine::vtab
