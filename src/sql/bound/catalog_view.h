#pragma once
// The binder's read-only view of the schema (`CatalogView`) and its fixed
// implementation (`StaticCatalog`), which the engine assembles from its schema
// and binds every statement against.
//
// A database argument is an optional database name, matched ASCII
// case-insensitively; table, index and trigger names are folded names,
// matched byte for byte. No lookup fails: a missing object answers none.
//
// Lookup rules settled once for every caller:
// - tables without a database: "temp" first, then the other databases by
//   index, then the eponymous virtual tables; with a database: only that
//   database (temp.sqlite_master means sqlite_temp_master), never eponymous;
// - indexes follow the same database order as tables, and a database name
//   that names no database finds nothing;
// - triggers with a database name that names no database search everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/bound/schema_info.h"

namespace qv::sql {

struct IndexRef {
  const TableInfo* table = nullptr;
  const IndexInfo* index = nullptr;
};

struct TriggerRef {
  const TableInfo* table = nullptr;
  const TriggerInfo* trigger = nullptr;
};

class CatalogView {
 public:
  virtual ~CatalogView() = default;

  virtual std::size_t database_count() const = 0;
  // The database's name; empty for an index out of range.
  virtual std::string_view database_name(std::uint64_t index) const = 0;
  // The first database whose name equals `name` ignoring ASCII case.
  virtual std::optional<std::uint64_t> database_index(std::string_view name) const = 0;
  // Table, index and trigger names match ignoring ASCII case.
  // A table lent for as long as the catalog lives; null when none.
  virtual const TableInfo* find_table(std::optional<std::string_view> database, std::string_view name) const = 0;
  // The same lookup, answering a handle the caller may keep; null when none.
  virtual TableHandle shared_table(std::optional<std::string_view> database, std::string_view name) const = 0;
  virtual std::optional<IndexRef> find_index(std::optional<std::string_view> database, std::string_view name) const = 0;
  // Searches `every_table` (one database's tables when the name names one).
  virtual std::optional<TriggerRef> find_trigger(std::optional<std::string_view> database,
                                                 std::string_view name) const;
  // Every table of every database, eponymous tables excluded, in catalog order.
  virtual std::vector<const TableInfo*> every_table() const = 0;
  virtual std::vector<const TableInfo*> tables_of(std::uint64_t database) const = 0;
  // 0 for an index out of range.
  virtual std::uint32_t schema_cookie(std::uint64_t database) const = 0;
  // An opaque word of the catalog; the binder keeps it without reading it.
  virtual std::uint64_t word() const = 0;
};

class StaticCatalog final : public CatalogView {
 public:
  struct Database {
    std::string name;
    std::uint32_t schema_cookie = 0;
    friend bool operator==(const Database&, const Database&) = default;
  };

  // One database, "main" with cookie 0; no tables; word 0.
  static StaticCatalog empty();

  // Builders: each returns the catalog with one more entry.
  StaticCatalog with_database(std::string name, std::uint32_t schema_cookie = 0) &&;
  StaticCatalog with_table(TableInfo table) &&;
  StaticCatalog with_eponymous(TableInfo table) &&;
  StaticCatalog with_shared_eponymous(TableHandle table) &&;
  StaticCatalog with_word(std::uint64_t word) &&;

  // The first table of any database whose folded name equals `name`.
  const TableInfo* table_named(std::string_view name) const;

  const std::vector<Database>& databases() const { return databases_; }
  const std::vector<TableHandle>& tables() const { return tables_; }
  const std::vector<TableHandle>& eponymous() const { return eponymous_; }

  std::size_t database_count() const override { return databases_.size(); }
  std::string_view database_name(std::uint64_t index) const override;
  std::optional<std::uint64_t> database_index(std::string_view name) const override;
  const TableInfo* find_table(std::optional<std::string_view> database, std::string_view name) const override;
  TableHandle shared_table(std::optional<std::string_view> database, std::string_view name) const override;
  std::optional<IndexRef> find_index(std::optional<std::string_view> database, std::string_view name) const override;
  std::vector<const TableInfo*> every_table() const override;
  std::vector<const TableInfo*> tables_of(std::uint64_t database) const override;
  std::uint32_t schema_cookie(std::uint64_t database) const override;
  std::uint64_t word() const override { return word_; }

 private:
  StaticCatalog() = default;
  // The table entry a lookup finds, or null.
  const TableHandle* lookup(std::optional<std::string_view> database, std::string_view name) const;
  // Calls `visit` with database indexes in search order (temp first, then the
  // rest ascending) until it answers true; answers whether it did.
  template <class Visit>
  bool in_search_order(Visit&& visit) const;

  std::vector<Database> databases_;
  std::vector<TableHandle> tables_;
  std::vector<TableHandle> eponymous_;
  std::uint64_t word_ = 0;
};

}  // namespace qv::sql
