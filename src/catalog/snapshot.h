#pragma once
// The immutable schema of every database of a connection as the binder sees
// it: one DatabaseCatalog per database (position = database index: 0 main,
// 1 temp, 2 and up attached) plus the eponymous tables of no database. A
// schema change builds a new snapshot; lookups return references that live as
// long as the snapshot, and shared handles that may outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/bound/catalog_view.h"

namespace qv {

struct DatabaseCatalog {
  std::string name;  // "main", "temp" or an attached name
  std::vector<sql::TableHandle> tables;  // tables, views and virtual tables, in load order
  std::uint64_t schema_cookie = 0;

  // The first table whose folded name equals `folded`, or null.
  const sql::TableInfo* table(std::string_view folded) const;
};

// The eponymous tables, listed by the first lookup that reaches them (most
// statements name only their databases' tables) and kept from then on; the
// listing runs once, whichever thread asks first.
class EponymousList {
 public:
  explicit EponymousList(std::function<std::vector<sql::TableHandle>()> make) : make_(std::move(make)) {}
  explicit EponymousList(std::vector<sql::TableHandle> tables);
  EponymousList(const EponymousList&) = delete;
  EponymousList& operator=(const EponymousList&) = delete;

  const std::vector<sql::TableHandle>& tables() const;

 private:
  mutable std::once_flag listed_;
  mutable std::function<std::vector<sql::TableHandle>()> make_;
  mutable std::vector<sql::TableHandle> tables_;
};

class CatalogSnapshot final : public sql::CatalogView {
 public:
  CatalogSnapshot(std::vector<DatabaseCatalog> databases, std::vector<sql::TableHandle> eponymous,
                  std::uint64_t handle);
  // The eponymous tables from a list that may be shared with other snapshots.
  static CatalogSnapshot listing(std::vector<DatabaseCatalog> databases, std::shared_ptr<const EponymousList> eponymous,
                                 std::uint64_t handle);
  // A snapshot of one database (index 0) without eponymous tables.
  static CatalogSnapshot single(DatabaseCatalog database, std::uint64_t handle);

  const std::vector<DatabaseCatalog>& databases() const { return databases_; }
  const std::vector<sql::TableHandle>& eponymous() const { return eponymous_->tables(); }
  std::uint64_t handle() const { return handle_; }

  std::size_t database_count() const override { return databases_.size(); }
  std::string_view database_name(std::uint64_t index) const override;
  std::optional<std::uint64_t> database_index(std::string_view name) const override;
  const sql::TableInfo* find_table(std::optional<std::string_view> database, std::string_view name) const override;
  sql::TableHandle shared_table(std::optional<std::string_view> database, std::string_view name) const override;
  std::optional<sql::IndexRef> find_index(std::optional<std::string_view> database,
                                          std::string_view name) const override;
  std::vector<const sql::TableInfo*> every_table() const override;
  std::vector<const sql::TableInfo*> tables_of(std::uint64_t database) const override;
  // The cookie's low 32 bits, as the schema view carries it; 0 out of range.
  std::uint32_t schema_cookie(std::uint64_t database) const override;
  std::uint64_t word() const override { return handle_; }

 private:
  struct Listed {};
  CatalogSnapshot(Listed, std::vector<DatabaseCatalog> databases, std::shared_ptr<const EponymousList> eponymous,
                  std::uint64_t handle);
  // Database indexes in the order an unqualified lookup visits them: temp
  // first, then the others ascending.
  std::vector<std::uint64_t> search_order() const;
  const sql::TableHandle* lookup(std::optional<std::string_view> database, std::string_view name) const;

  std::vector<DatabaseCatalog> databases_;
  std::shared_ptr<const EponymousList> eponymous_;  // never null
  std::uint64_t handle_ = 0;
};

}  // namespace qv
