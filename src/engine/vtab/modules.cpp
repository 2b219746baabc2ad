#include "engine/vtab/modules.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "engine/errors.h"
#include "engine/engine_tables.h"
#include "engine/state.h"
#include "engine/vtab/hosts.h"
#include "engine/vtab/stages.h"
#include "ext/shadow/owned_shadow_tables.h"
#include "search/functions.h"

namespace qv::engine::vtab {
namespace {

sql::ColumnInfo column_of(const sql::DeclaredColumn& declared) {
  sql::ColumnInfo column = sql::ColumnInfo::named(declared.name, declared.declared_type);
  column.affinity = declared.affinity;
  column.hidden = declared.hidden;
  if (!sql::equals_ignoring_case(declared.collation, "binary")) column.collation = declared.collation;
  return column;
}

void declare_columns(sql::TableInfo& table, const ::qv::vtab::TableDeclaration& declaration) {
  table.columns.clear();
  for (const sql::DeclaredColumn& declared : declaration.columns) table.columns.push_back(column_of(declared));
  table.without_rowid = declaration.without_rowid;
}

// Takes each connected table out of the map in turn (so that a module
// reaching back into the engine does not find its own table), runs the step
// and puts it back whatever the outcome. `stop_at_failure` ends the walk at
// the first failure; otherwise every table is reached.
template <class Step>
Result<void> each_table(DatabaseState& db, bool stop_at_failure, Step step) {
  Modules& modules = db.modules();
  std::vector<TableKey> keys;
  for (const auto& [key, connected] : modules.tables) keys.push_back(key);
  std::optional<DbError> first;
  for (const TableKey& key : keys) {
    auto node = modules.tables.extract(key);
    if (node.empty()) continue;
    Result<void> done =
        with_host(db, key.first, [&](::qv::vtab::ModuleHost& host) { return step(*node.mapped().table, host); });
    modules.tables.insert(std::move(node));
    if (!done) {
      if (stop_at_failure) return done;
      if (!first) first = std::move(done.error());
    }
  }
  if (first) return fail(std::move(*first));
  return {};
}

// The folded names of the registry's modules only top-level SQL may name.
std::shared_ptr<const std::vector<std::string>> direct_only_of(const registry::Registry& registry) {
  auto out = std::make_shared<std::vector<std::string>>();
  for (const std::string& name : registry.module_names())
    if (std::shared_ptr<const ::qv::vtab::Module> module = registry.module(name); module && module->direct_only())
      out->push_back(sql::fold_name(name));
  return out;
}

// The built-in registry, made once for the process; every open starts from a
// copy, which shares its modules and functions (none of them changes after
// it is made). Its direct-only modules are listed with it.
struct BuiltInRegistry {
  registry::Registry registry;
  std::shared_ptr<const std::vector<std::string>> direct_only;
};

const BuiltInRegistry& built_in() {
  static const BuiltInRegistry built = [] {
    registry::Registry registry = registry::Registry::with_builtins();
    search::register_search(registry);
    std::shared_ptr<const std::vector<std::string>> direct_only = direct_only_of(registry);
    return BuiltInRegistry{std::move(registry), std::move(direct_only)};
  }();
  return built;
}

const registry::Registry& built_in_registry() { return built_in().registry; }

// The description of an eponymous module's table, from a connection with the
// arguments every database gives it; none when the module will not connect.
std::optional<sql::TableHandle> describe_eponymous(const ::qv::vtab::Module& module) {
  sql::vtab::ModuleArguments arguments;
  arguments.module = std::string(module.name());
  arguments.database = "main";
  arguments.table = std::string(module.name());
  Result<std::unique_ptr<::qv::vtab::VirtualTable>> connected = module.connect(arguments, false);
  if (!connected) return std::nullopt;
  sql::TableInfo table = sql::TableInfo::eponymous(
      module.name(), {}, sql::ModuleRef{std::string(module.name()), sql::fold_name(module.name()), {}}, false);
  declare_columns(table, (*connected)->declaration());
  return std::make_shared<const sql::TableInfo>(std::move(table));
}

// The eponymous modules of `registry`, in the order of its names.
std::vector<std::shared_ptr<const ::qv::vtab::Module>> eponymous_modules(const registry::Registry& registry) {
  std::vector<std::shared_ptr<const ::qv::vtab::Module>> found;
  for (const std::string& name : registry.module_names())
    if (std::shared_ptr<const ::qv::vtab::Module> module = registry.eponymous(name)) found.push_back(std::move(module));
  return found;
}

// The eponymous tables as the binder sees them: the modules' tables the
// described list holds (in the modules' order), then the engine's own, by
// folded name.
std::vector<sql::TableHandle> sorted_with_engine_tables(std::vector<sql::TableHandle> tables) {
  tables.insert(tables.end(), engine_tables().begin(), engine_tables().end());
  std::ranges::stable_sort(tables, {}, [](const sql::TableHandle& t) -> const std::string& { return t->folded; });
  return tables;
}

// The built-in registry's eponymous tables: its eponymous modules and, beside
// them, the whole list an open of that registry sees. Made once for the
// process and shared read-only.
struct BuiltInEponymous {
  std::vector<const ::qv::vtab::Module*> modules;
  std::vector<std::optional<sql::TableHandle>> described;  // one per module
  std::vector<sql::TableHandle> listed;
};

const BuiltInEponymous& built_in_eponymous() {
  static const BuiltInEponymous built = [] {
    BuiltInEponymous out;
    std::vector<sql::TableHandle> tables;
    for (const std::shared_ptr<const ::qv::vtab::Module>& module : eponymous_modules(built_in_registry())) {
      out.modules.push_back(module.get());
      out.described.push_back(describe_eponymous(*module));
      if (out.described.back()) tables.push_back(*out.described.back());
    }
    out.listed = sorted_with_engine_tables(std::move(tables));
    return out;
  }();
  return built;
}

}  // namespace

registry::Registry builtin_registry() { return built_in_registry(); }

DbError module_failure(DbError error) {
  if (error.detail().empty() || error.message() == error.detail()) return error;
  // A stopped statement (Ctrl-C, a time or row cap) keeps its own words.
  if (budget::exceeded_kind(error)) return error;
  std::string sentence(error.detail());
  return with_message(std::move(error), std::move(sentence));
}

TableKey key_of(std::uint64_t database, std::string_view name) { return {database, sql::fold_name(name)}; }

std::string shadow_table_name(std::string_view base, std::string_view suffix) {
  if (suffix.empty()) return std::string(base);
  return std::string(base) + "_" + std::string(suffix);
}

Result<std::vector<sql::vtab::ShadowTable>> find_shadow_tables(const std::vector<::qv::vtab::ShadowTableSpec>& specs,
                                                              const std::vector<sql::TableInfo>& tables,
                                                              std::string_view table) {
  std::vector<sql::vtab::ShadowTable> found;
  for (const ::qv::vtab::ShadowTableSpec& spec : specs) {
    const std::string name = shadow_table_name(spec.prefix ? *spec.prefix : table, spec.suffix);
    const std::string folded = sql::fold_name(name);
    const sql::TableInfo* match = nullptr;
    for (const sql::TableInfo& t : tables)
      if (!match && t.kind == sql::TableKind::Table && t.folded == folded) match = &t;
    if (!match)
      return fail(misuse_error("the catalog does not name " + name + ", which " + std::string(table) + " needs"));
    found.push_back({spec.suffix, match->root});
  }
  return found;
}

Result<void> connect_virtual_tables(DatabaseState& db, std::uint64_t database, std::string_view database_name,
                                    std::vector<sql::TableInfo>& tables, const std::vector<sql::TableInfo>& own) {
  Modules& modules = db.modules();
  std::set<TableKey> present;
  for (sql::TableInfo& table : tables) {
    if (table.kind != sql::TableKind::Virtual || !table.module) continue;
    const TableKey key = key_of(database, table.name);
    present.insert(key);
    auto it = modules.tables.find(key);
    if (it == modules.tables.end() || it->second.create_sql != table.create_sql) {
      std::shared_ptr<const ::qv::vtab::Module> module = modules.registry.module(table.module->name);
      if (!module) continue;
      sql::vtab::ModuleArguments arguments;
      arguments.module = table.module->name;
      arguments.database = std::string(database_name);
      arguments.table = table.name;
      arguments.arguments = table.module->arguments;
      QV_TRY(std::vector<::qv::vtab::ShadowTableSpec> specs, module->shadow_tables(arguments));
      QV_TRY(arguments.shadow_tables, find_shadow_tables(specs, own, table.name));
      QV_TRY(std::unique_ptr<::qv::vtab::VirtualTable> connected, module->connect(arguments, false));
      std::vector<std::string> owned = shadow::owned_shadow_names(table.name, specs);
      modules.tables.insert_or_assign(
          key, Connected{std::move(arguments), std::move(connected), table.create_sql, std::move(owned)});
      it = modules.tables.find(key);
    }
    declare_columns(table, it->second.table->declaration());
  }
  std::erase_if(modules.tables, [&](const auto& entry) {
    return entry.first.first == database && !present.contains(entry.first);
  });
  for (auto& [key, connected] : modules.tables)
    if (key.first == database) connected.table->catalog_changed();
  return {};
}

void announce_external_change(DatabaseState& db) {
  db.modules().null_rows.clear();
  for (auto& [key, connected] : db.modules().tables) connected.table->external_change();
}

void forget_database(DatabaseState& db, std::uint64_t slot) {
  db.modules().null_rows.clear();
  std::map<TableKey, Connected>& tables = db.modules().tables;
  std::map<TableKey, Connected> kept;
  for (auto& [key, connected] : tables) {
    if (key.first < slot) kept.insert_or_assign(key, std::move(connected));
    else if (key.first > slot) kept.insert_or_assign(TableKey{key.first - 1, key.second}, std::move(connected));
  }
  tables = std::move(kept);
}

bool is_shadow_table(DatabaseState& db, std::uint64_t database, std::string_view name) {
  const std::string folded = sql::fold_name(name);
  for (const auto& [key, connected] : db.modules().tables) {
    if (key.first != database) continue;
    if (std::ranges::find(connected.owned_shadow, folded) != connected.owned_shadow.end()) return true;
  }
  return false;
}

std::shared_ptr<const std::vector<std::string>> direct_only_modules(DatabaseState& db) {
  Modules& modules = db.modules();
  const std::uint64_t stamp = modules.registry.modules_stamp();
  if (modules.direct_only && modules.direct_only_stamp == stamp) return modules.direct_only;
  const BuiltInRegistry& shared = built_in();
  modules.direct_only = stamp == shared.registry.modules_stamp() ? shared.direct_only : direct_only_of(modules.registry);
  modules.direct_only_stamp = stamp;
  return modules.direct_only;
}

std::shared_ptr<const EponymousList> eponymous_list(DatabaseState& db) {
  Modules& modules = db.modules();
  if (modules.eponymous_listed && modules.eponymous) return modules.eponymous;
  modules.eponymous_listed = true;
  // The built-in modules (a copy of the built-in registry keeps its stamp):
  // the process's one list.
  if (modules.registry.modules_stamp() == built_in_registry().modules_stamp()) {
    static const std::shared_ptr<const EponymousList> shared =
        std::make_shared<const EponymousList>([] { return built_in_eponymous().listed; });
    modules.eponymous = shared;
    return modules.eponymous;
  }
  // Modules registered on this database: those the built-in registry has
  // keep their shared description, the others are described when listed.
  modules.eponymous = std::make_shared<const EponymousList>([own = eponymous_modules(modules.registry)] {
    const BuiltInEponymous& built_in = built_in_eponymous();
    std::vector<sql::TableHandle> tables;
    for (const std::shared_ptr<const ::qv::vtab::Module>& module : own) {
      const auto at = std::ranges::find(built_in.modules, module.get());
      std::optional<sql::TableHandle> described =
          at != built_in.modules.end() ? built_in.described[static_cast<std::size_t>(at - built_in.modules.begin())]
                                       : describe_eponymous(*module);
      if (described) tables.push_back(std::move(*described));
    }
    return sorted_with_engine_tables(std::move(tables));
  });
  return modules.eponymous;
}

const std::vector<sql::TableHandle>& eponymous_tables(DatabaseState& db) { return eponymous_list(db)->tables(); }

Result<void> notify_modules(DatabaseState& db, ModuleEvent event, std::int32_t savepoint) {
  if (event == ModuleEvent::Rollback || event == ModuleEvent::RollbackTo) db.modules().null_rows.clear();
  return each_table(db, false, [&](::qv::vtab::VirtualTable& table, ::qv::vtab::ModuleHost& host) -> Result<void> {
    switch (event) {
      case ModuleEvent::Begin: return table.begin(host);
      case ModuleEvent::Rollback: return table.rollback(host);
      case ModuleEvent::RollbackTo: return table.rollback_to(host, savepoint);
      case ModuleEvent::Savepoint: return table.savepoint(host, savepoint);
      case ModuleEvent::Release: return table.release(host, savepoint);
    }
    return {};
  });
}

Result<void> commit_modules(DatabaseState& db) {
  return each_table(db, true, [&](::qv::vtab::VirtualTable& table, ::qv::vtab::ModuleHost& host) -> Result<void> {
    QV_TRY_VOID(table.sync(host));
    return table.commit(host);
  });
}

Result<void> commit_modules_at_statement_end(DatabaseState& db) {
  return each_table(db, true, [&](::qv::vtab::VirtualTable& table, ::qv::vtab::ModuleHost& host) -> Result<void> {
    if (table.undoes_to_savepoints()) return {};
    QV_TRY_VOID(table.sync(host));
    return table.commit(host);
  });
}

Result<void> before_commit(DatabaseState& db) {
  Modules& modules = db.modules();
  if (!modules.begun) return {};
  QV_TRY_VOID(commit_modules(db));
  modules.begun = false;
  modules.savepoints.clear();
  return {};
}

void after_rollback(DatabaseState& db) {
  Modules& modules = db.modules();
  // The undone rows' changes reached the kept rows without a vector.
  modules.null_rows.clear();
  if (!modules.begun) return;
  modules.begun = false;
  modules.savepoints.clear();
  (void)notify_modules(db, ModuleEvent::Rollback);
}

std::int32_t statement_savepoint_level(std::uint32_t depth) {
  constexpr std::int32_t kBase = 1 << 30;
  return depth >= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max() - kBase)
             ? std::numeric_limits<std::int32_t>::max()
             : kBase + static_cast<std::int32_t>(depth);
}

Result<void> begin_module_write(DatabaseState& db) {
  Modules& modules = db.modules();
  if (!modules.begun) {
    modules.begun = true;
    QV_TRY_VOID(notify_modules(db, ModuleEvent::Begin));
  }
  const std::uint32_t depth = db.batch().access_depth;
  if (depth > 0 && !modules.savepoints.contains(depth)) {
    modules.savepoints.insert(depth);
    QV_TRY_VOID(notify_modules(db, ModuleEvent::Savepoint, statement_savepoint_level(depth)));
  }
  return {};
}

Result<void> finish_statement(DatabaseState& db, std::uint32_t depth, bool succeeded) {
  Modules& modules = db.modules();
  if (!succeeded) modules.null_rows.clear();
  if (!modules.savepoints.contains(depth)) return {};
  modules.savepoints.erase(depth);
  const std::int32_t level = statement_savepoint_level(depth);
  if (!succeeded) {
    Result<void> back = notify_modules(db, ModuleEvent::RollbackTo, level);
    Result<void> released = notify_modules(db, ModuleEvent::Release, level);
    if (!back) return back;
    return released;
  }
  QV_TRY_VOID(notify_modules(db, ModuleEvent::Release, level));
  // What the modules hold goes into their shadow tables inside this
  // statement, so that a later statement's undo never reaches it; a
  // statement that ends its own batch leaves that to the batch's commit,
  // and a table that undoes to savepoints itself keeps holding it.
  if (depth == 1 && !db.in_explicit_batch()) return {};
  return commit_modules_at_statement_end(db);
}

}  // namespace qv::engine::vtab

namespace qv::engine::vtab {

ModuleStageNanos& stage_record() {
  thread_local ModuleStageNanos record;
  return record;
}

bool& stage_recording() {
  thread_local bool recording = false;
  return recording;
}

ModuleStageNanos module_stage_nanos() { return stage_record(); }

void record_module_stages(bool on) {
  stage_record() = {};
  stage_recording() = on;
}

Result<void> make_modules_ready(DatabaseState& db, std::vector<std::shared_ptr<const ::qv::vtab::Module>> modules) {
  if (modules.empty()) return {};
  Modules& own = db.modules();
  for (std::shared_ptr<const ::qv::vtab::Module>& module : modules) own.registry.register_module(std::move(module));
  // The eponymous tables are listed from the registry again.
  own.eponymous.reset();
  own.eponymous_listed = false;
  return db.load_schemas();
}

}  // namespace qv::engine::vtab

namespace qv::engine {

vtab::Modules& DatabaseState::modules() {
  if (!modules_) modules_ = std::make_shared<vtab::Modules>();
  return *modules_;
}

}  // namespace qv::engine
