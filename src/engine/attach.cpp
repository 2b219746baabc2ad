// ATTACH and DETACH. Each attached database is a database state of its own,
// opened (and recovered) as a main database would be; this state lends its
// trees to the executor under run-time ids, writes them through the attached
// state's own transaction, and commits and undoes that transaction with the
// batch.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "engine/attach.h"

#include "catalog/catalog_tables.h"
#include "catalog/catalog_tree.h"
#include "catalog/load.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/multi_journal.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/state/attached.h"
#include "engine/vtab/followers.h"
#include "engine/vtab/modules.h"
#include "sql/bound/schema_info.h"
#include "sql/plan/foreign_key_plan.h"
#include "vfs/os.h"

namespace qv::engine {
namespace {

constexpr std::size_t kMaxAttached = 10;

bool same_name(std::string_view a, std::string_view b) { return sql::fold_name(a) == sql::fold_name(b); }

DbError error_text(std::string message) { return DbError::with_text(code::kError, std::move(message)); }

// The planner's figures of an attached database's tables, as its own
// catalog read them from its sqlite_stat1.
void copy_statistics(const CatalogSnapshot& own, std::vector<sql::TableInfo>& tables) {
  for (sql::TableInfo& table : tables) {
    const sql::TableInfo* analysed = own.find_table("main", table.name);
    if (!analysed) continue;
    table.analysed_rows = analysed->analysed_rows;
    for (sql::IndexInfo& index : table.indexes)
      for (const sql::IndexInfo& measured : analysed->indexes)
        if (measured.folded == index.folded) {
          index.prefix_rows = measured.prefix_rows;
          index.analysed_rows = measured.analysed_rows;
        }
  }
}

}  // namespace

AttachedDatabases::AttachedDatabases() = default;
AttachedDatabases::AttachedDatabases(AttachedDatabases&&) noexcept = default;
AttachedDatabases& AttachedDatabases::operator=(AttachedDatabases&&) noexcept = default;
AttachedDatabases::~AttachedDatabases() = default;

const AttachedDatabases::Database* AttachedDatabases::temp_of(std::uint64_t session) const {
  for (const Database& temp : temps_)
    if (temp.owner == session) return &temp;
  return nullptr;
}

AttachedDatabases::Database* AttachedDatabases::temp_of(std::uint64_t session) {
  return const_cast<Database*>(std::as_const(*this).temp_of(session));
}

std::vector<std::reference_wrapper<AttachedDatabases::Database>> AttachedDatabases::joined() {
  std::vector<std::reference_wrapper<Database>> out(named_.begin(), named_.end());
  out.insert(out.end(), temps_.begin(), temps_.end());
  return out;
}

const AttachedDatabases::Tree* AttachedDatabases::tree(std::uint64_t tree_id) const {
  if (tree_id < kFirstTreeId || tree_id == paged::kCatalogTreeId) return nullptr;
  const auto it = trees_.find(tree_id);
  return it == trees_.end() ? nullptr : &it->second;
}

std::uint64_t AttachedDatabases::take_tree_id() { return next_tree_id_ < UINT32_MAX ? next_tree_id_++ : UINT32_MAX; }

std::optional<std::uint64_t> DatabaseState::database_index(std::string_view name) const {
  if (same_name(name, "main")) return 0;
  if (same_name(name, "temp")) return 1;
  for (std::size_t i = 0; i < attached_.named().size(); ++i)
    if (same_name(name, attached_.named()[i].name)) return i + 2;
  return std::nullopt;
}

DatabaseState* DatabaseState::attached_at(std::uint64_t slot) { return slot == 0 ? nullptr : database_at(slot); }

const DatabaseState* DatabaseState::database_at(std::uint64_t slot) const {
  if (slot == 0) return this;
  if (slot == 1) {
    const AttachedDatabases::Database* temp = attached_.temp_of(sessions_.current());
    return temp ? temp->db.get() : nullptr;
  }
  if (slot - 2 >= attached_.named().size()) return nullptr;
  return attached_.named()[slot - 2].db.get();
}

DatabaseState* DatabaseState::database_at(std::uint64_t slot) {
  return const_cast<DatabaseState*>(std::as_const(*this).database_at(slot));
}

std::vector<std::uint64_t> DatabaseState::database_slots() const {
  std::vector<std::uint64_t> slots{0};
  if (has_temp_database()) slots.push_back(1);
  for (std::size_t i = 0; i < attached_.named().size(); ++i) slots.push_back(i + 2);
  return slots;
}

// The session's temporary database, made when it has none (without loading
// the schemas again).
Result<DatabaseState*> DatabaseState::make_temp_database() {
  if (DatabaseState* found = database_at(1)) return found;
  // In memory, as large as the main pool allows but never written to a file.
  OpenOptions options;
  options.page_size = static_cast<std::uint32_t>(database().page_size());
  options.frames = std::max<std::uint64_t>(processes_.frames, 64);
  options.connects_modules = false;
  QV_TRY(std::unique_ptr<DatabaseState> made, DatabaseState::in_memory(options));
  made->settings_.limits = settings_.limits;
  attached_.temps().push_back(AttachedDatabases::Database{"temp", std::move(made), {}, sessions_.current()});
  return attached_.temps().back().db.get();
}

Result<DatabaseState*> DatabaseState::database_for_writing(std::uint64_t slot) {
  if (DatabaseState* found = database_at(slot)) return found;
  if (slot != 1) return fail(misuse_error("a statement names a database that is not attached"));
  QV_TRY(DatabaseState * made, make_temp_database());
  attached_.catalog_session() = sessions_.current();
  if (auto loaded = load_schemas(); !loaded) {
    attached_.temps().pop_back();
    (void)load_schemas();
    return fail(std::move(loaded.error()));
  }
  return made;
}

// The state and stored tree id a run-time tree id names outside this
// database's own trees; null for one of its own.
std::pair<DatabaseState*, std::uint64_t> DatabaseState::foreign_tree(std::uint64_t tree_id) {
  if (tree_id == AttachedDatabases::kAbsentTempCatalogId) {
    Result<DatabaseState*> temp = make_temp_database();
    return {temp ? *temp : nullptr, paged::kCatalogTreeId};
  }
  if (const AttachedDatabases::Tree* attached = attached_.tree(tree_id)) return {attached->db, attached->stored};
  return {nullptr, 0};
}

void DatabaseState::use_session(std::uint64_t id) {
  sessions_.switch_to(id);
  if (id == attached_.catalog_session()) return;
  // The view shows "temp" as the session's own: assembled again when either
  // session has a temporary database. An error of the reload is dropped:
  // the view is assembled all the same.
  const bool differs = attached_.temp_of(attached_.catalog_session()) || attached_.temp_of(id);
  attached_.catalog_session() = id;
  if (differs) (void)load_schemas();
}

DatabaseState* DatabaseState::owner_of_tree(std::uint64_t tree_id) {
  const AttachedDatabases::Tree* t = attached_.tree(tree_id);
  return t ? t->db : nullptr;
}

// The catalogs of the databases of slot 1 (the session's temporary one, when
// it has one) and of the attached databases by slot, their trees entered
// under run-time ids and their virtual tables connected (called when the
// snapshot is assembled).
Result<std::vector<DatabaseCatalog>> DatabaseState::attached_catalogs() {
  std::vector<DatabaseCatalog> out;
  attached_.trees().clear();
  temp_triggers_.clear();
  if (AttachedDatabases::Database* temp = attached_.temp_of(sessions_.current())) {
    QV_TRY(DatabaseCatalog catalog, catalog_of(*temp, 1));
    out.push_back(std::move(catalog));
  } else {
    // No temporary database yet: its schema table alone, read as empty.
    // Described once for the process and shared read-only, as the main
    // database's schema table is.
    static const std::vector<sql::TableHandle> absent_temp = [] {
      std::vector<sql::TableHandle> aliases;
      for (sql::TableInfo& alias : load::schema_table_aliases(1)) {
        alias.root = static_cast<std::uint32_t>(AttachedDatabases::kAbsentTempCatalogId);
        aliases.push_back(std::make_shared<const sql::TableInfo>(std::move(alias)));
      }
      return aliases;
    }();
    DatabaseCatalog catalog;
    catalog.name = "temp";
    catalog.tables = absent_temp;
    out.push_back(std::move(catalog));
  }
  for (std::size_t i = 0; i < attached_.named().size(); ++i) {
    QV_TRY(DatabaseCatalog catalog, catalog_of(attached_.named()[i], i + 2));
    out.push_back(std::move(catalog));
  }
  return out;
}

Result<DatabaseCatalog> DatabaseState::catalog_of(AttachedDatabases::Database& a, std::uint64_t slot) {
  auto run_id = [&](std::uint64_t stored) {
    auto [it, made] = a.root_map.try_emplace(stored, 0);
    if (made) it->second = attached_.take_tree_id();
    return it->second;
  };
  auto enter = [&](std::uint64_t stored, std::uint64_t id) {
    std::shared_ptr<const exec::TreeLayout> shape = a.db->layout(stored);
    if (!shape) return;
    exec::TreeLayout renamed = *shape;
    renamed.tree_id = id;
    attached_.trees().insert_or_assign(
        id, AttachedDatabases::Tree{a.db.get(), stored, std::make_shared<const exec::TreeLayout>(std::move(renamed))});
  };
  std::vector<paged::SchemaEntry> entries;
  std::vector<std::uint32_t> ids;
  for (const auto& [row, entry] : a.db->schema_entries()) {
    entries.push_back(entry);
    const bool has_tree = entry.tree_id != 0 &&
                          (entry.kind == paged::SchemaKind::Table || entry.kind == paged::SchemaKind::Index);
    const std::uint64_t id = has_tree ? run_id(entry.tree_id) : 0;
    ids.push_back(static_cast<std::uint32_t>(id));
    if (has_tree) enter(entry.tree_id, id);
  }
  DatabaseCatalog catalog;
  catalog.name = a.name;
  catalog.schema_cookie = static_cast<std::uint64_t>(static_cast<std::uint32_t>(a.db->schema_version()));
  Result<std::vector<sql::TableInfo>> tables = paged::tables_from_entries(entries, ids, slot);
  if (tables) sql::foreign_key::plan_schema(*tables, a.name, settings_.limits);
  if (tables) copy_statistics(*a.db->catalog(), *tables);
  if (tables) {
    // The modules name their shadow tables by the stored tree ids of the
    // attached file, which a re-ATTACH keeps; the run-time ids it does not.
    std::vector<sql::TableInfo> own;
    if (std::ranges::any_of(*tables, [](const sql::TableInfo& t) { return t.kind == sql::TableKind::Virtual; })) {
      std::vector<std::uint32_t> stored;
      for (const paged::SchemaEntry& entry : entries) stored.push_back(static_cast<std::uint32_t>(entry.tree_id));
      QV_TRY(own, paged::tables_from_entries(entries, stored, 0));
    }
    QV_TRY_VOID(vtab::connect_virtual_tables(*this, slot, a.name, *tables, own));
    // Its vector indexes, as entries of the tables they follow.
    vtab::index_sources(*this, slot, *tables);
  }
  if (tables && slot == 1) QV_TRY_VOID(temp_triggers_.keep(entries, *tables));
  if (tables)
    for (sql::TableInfo& table : *tables)
      catalog.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(table)));
  // Its schema table, on its catalog tree.
  const std::uint64_t catalog_id = run_id(paged::kCatalogTreeId);
  enter(paged::kCatalogTreeId, catalog_id);
  for (sql::TableInfo& alias : load::schema_table_aliases(slot)) {
    alias.root = static_cast<std::uint32_t>(catalog_id);
    catalog.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(alias)));
  }
  return catalog;
}

// ---- ATTACH and DETACH

namespace {

Result<void> refuse_attach(const DatabaseState& db, std::string_view name) {
  if (db.database_index(name)) return fail(error_text("database " + std::string(name) + " is already in use"));
  if (db.attached_count() >= kMaxAttached)
    return fail(error_text("too many attached databases - max " + std::to_string(kMaxAttached)));
  return {};
}

Result<void> adopt_attached(DatabaseState& main, std::unique_ptr<DatabaseState> db, std::string_view name) {
  db->settings().limits = main.settings().limits;
  db->database().set_busy_millis(main.database().busy_millis());  // the connection's busy timeout
  std::vector<AttachedDatabases::Database>& named = main.attached().named();
  named.push_back(AttachedDatabases::Database{std::string(name), std::move(db), {}});
  if (auto loaded = main.load_schemas(); !loaded) {
    named.pop_back();
    vtab::forget_database(main, named.size() + 2);
    (void)main.load_schemas();
    return loaded;
  }
  return {};
}

}  // namespace

Result<void> attach(DatabaseState& db, std::string_view path, std::string_view name) {
  if (path.empty() || path == ":memory:") {
    QV_TRY_VOID(refuse_attach(db, name));
    OpenOptions options;
    options.page_size = static_cast<std::uint32_t>(db.database().page_size());
    options.connects_modules = false;
    QV_TRY(std::unique_ptr<DatabaseState> made, DatabaseState::in_memory(options));
    return adopt_attached(db, std::move(made), name);
  }
  // A database in memory has no file system of its own for files.
  VfsRef vfs = db.memory() ? VfsRef(OsVfs::create()) : db.file_system();
  return attach_on(db, std::move(vfs), DbPath::from(path), name);
}

Result<void> attach_on(DatabaseState& db, VfsRef vfs, const DbPath& path, std::string_view name) {
  QV_TRY_VOID(refuse_attach(db, name));
  OpenOptions options;
  options.page_size = static_cast<std::uint32_t>(db.database().page_size());
  options.connects_modules = false;
  QV_TRY(std::unique_ptr<DatabaseState> made, DatabaseState::open(std::move(vfs), path, options));
  return adopt_attached(db, std::move(made), name);
}

Result<void> detach(DatabaseState& db, std::string_view name) {
  const std::optional<std::uint64_t> slot = db.database_index(name);
  if (!slot) return fail(error_text("no such database: " + std::string(name)));
  if (*slot < 2) return fail(error_text("cannot detach database " + std::string(name)));
  std::vector<AttachedDatabases::Database>& named = db.attached().named();
  AttachedDatabases::Database& gone = named[*slot - 2];
  if (gone.db->batch().txn) return fail(error_text("database " + std::string(name) + " is locked"));
  std::unique_ptr<DatabaseState> detached = std::move(gone.db);
  named.erase(named.begin() + static_cast<std::ptrdiff_t>(*slot - 2));
  // Its virtual tables are disconnected; those of later databases move down a slot.
  vtab::forget_database(db, *slot);
  std::erase_if(db.attached().trees(), [&](const auto& entry) { return entry.second.db == detached.get(); });
  // The detached state folds its log as it closes.
  detached.reset();
  return db.load_schemas();
}

// ---- the batch's work in the attached databases (the rest is batch.cpp's)

// `journal`: the commit runs under a multi-database journal.
Result<void> DatabaseState::commit_attached(bool journal) {
  for (AttachedDatabases::Database& a : attached_.joined()) {
    if (!a.db->batch_.txn) continue;
    const bool participant = a.db->on_disk() && a.db->batch_.txn->undo_entries() > 0;
    QV_TRY_VOID(a.db->commit_transaction());
    if (journal && participant) multi::after_step("log");
  }
  return {};
}

// Whether the database lives in a file of the operating system's.
bool DatabaseState::on_disk() const {
  return !memory_ && !memory_vfs_;
}

// Refuses every later statement here and in every attached database.
void DatabaseState::close_with_attached() {
  closed_ = true;
  for (AttachedDatabases::Database& a : attached_.joined()) a.db->closed_ = true;
}

}  // namespace qv::engine

namespace qv::engine::statements {

Result<Outcome> run_attach_directive(DatabaseState& db, const sql::BoundDirective& directive) {
  using Directive = sql::BoundDirective;
  if (const auto* a = directive.as<Directive::Attach>()) {
    // Encrypted files are opened by key at open time only.
    if (a->key && !a->key->empty()) return fail(with_feature("ATTACH with a KEY"));
    QV_TRY_VOID(attach(db, a->file, a->schema));
  } else if (const auto* d = directive.as<Directive::Detach>()) {
    QV_TRY_VOID(detach(db, d->schema));
  } else {
    return fail(internal_error("not an ATTACH or DETACH statement"));
  }
  return Outcome{};
}

}  // namespace qv::engine::statements
