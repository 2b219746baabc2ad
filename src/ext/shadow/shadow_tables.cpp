/*
 * Resolves suffixes to root ids once, when the tables are connected, then forwards each row
 * operation to the store of the host passed in. Every operation goes through target_of, which
 * pairs the root with the store for that one call. The object holds root ids but no host or store,
 * so it can outlive a call.
 */
#include "ext/shadow/shadow_tables.h"

#include "ext/module_host.h"

namespace qv::shadow {

// All or nothing: one missing suffix fails the whole set. For table "docs" and suffix "data" the
// error names "docs_data". A repeated suffix is harmless, as it just files its root again.
Result<ShadowTables> ShadowTables::of(const sql::vtab::ModuleArguments& arguments,
                                      const std::vector<std::string>& suffixes) {
  ShadowTables tables;
  for (const std::string& suffix : suffixes) {
    const std::optional<std::uint32_t> root = arguments.shadow(suffix);
    if (!root) {
      return fail(DbError::detailed(code::kCorrupt, "the shadow table " + arguments.table + "_" + suffix + " is missing"));
    }
    tables.roots_.insert_or_assign(suffix, *root);
  }
  return tables;
}

// An unknown suffix is a misuse by the caller, unlike a missing table in of(), which is reported
// as corruption. The map's transparent comparison lets the view be looked up without building a
// string.
Result<std::uint32_t> ShadowTables::root_id(std::string_view suffix) const {
  const auto it = roots_.find(suffix);
  if (it == roots_.end()) return fail(DbError::detailed(code::kMisuse, "no shadow table " + std::string(suffix)));
  return it->second;
}

Result<PageId> ShadowTables::root(std::string_view suffix) const {
  QV_TRY(const std::uint32_t id, root_id(suffix));
  return PageId::from_persisted(id);
}

namespace {

// The suffix's root, then the host's store: each error in that order.
struct Target {
  std::uint32_t root;
  // Not owned; valid only while the host's call lasts.
  ShadowStore* store;
};

// An unknown suffix is reported even when the host has no store, because the root is looked up
// first.
Result<Target> target_of(const ShadowTables& tables, vtab::ModuleHost& host, std::string_view suffix) {
  QV_TRY(const std::uint32_t root, tables.root_id(suffix));
  QV_TRY(ShadowStore* const store, store_of(host));
  return Target{root, store};
}

}  // namespace

// An empty optional means no such row; an unknown suffix or a host without a store is an error
// instead.
Result<std::optional<Row>> ShadowTables::read_row(vtab::ModuleHost& host, std::string_view suffix,
                                                  std::int64_t rowid) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->read_row(t.root, rowid);
}

Result<void> ShadowTables::write_row(vtab::ModuleHost& host, std::string_view suffix, std::int64_t rowid,
                                     const Row& values) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->write_row(t.root, rowid, values);
}

Result<void> ShadowTables::delete_row(vtab::ModuleHost& host, std::string_view suffix, std::int64_t rowid) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->delete_row(t.root, rowid);
}

Result<std::int64_t> ShadowTables::max_rowid(vtab::ModuleHost& host, std::string_view suffix) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->max_rowid(t.root);
}

Result<std::optional<Row>> ShadowTables::read_keyed(vtab::ModuleHost& host, std::string_view suffix, const Row& key,
                                                    std::size_t width) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->read_keyed(t.root, key, width);
}

// The first key_count values of the row form its key, so the caller must put them in front.
Result<void> ShadowTables::write_keyed(vtab::ModuleHost& host, std::string_view suffix, std::size_t key_count,
                                       const Row& row) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->write_keyed(t.root, key_count, row);
}

Result<void> ShadowTables::delete_keyed(vtab::ModuleHost& host, std::string_view suffix, const Row& key) const {
  QV_TRY(const Target t, target_of(*this, host, suffix));
  return t.store->delete_keyed(t.root, key);
}

}  // namespace qv::shadow
