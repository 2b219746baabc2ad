#pragma once
// The shadow tables of one connected virtual table, addressed by suffix, and
// the row operations on them through the host of the current call.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "ext/shadow/shadow_store.h"
#include "sql/vtab/module_arguments.h"

namespace qv::shadow {

class ShadowTables {
 public:
  // Every suffix's root from the arguments; CORRUPT naming the first missing one.
  static Result<ShadowTables> of(const sql::vtab::ModuleArguments& arguments,
                                 const std::vector<std::string>& suffixes);

  Result<PageId> root(std::string_view suffix) const;
  Result<std::uint32_t> root_id(std::string_view suffix) const;

  Result<std::optional<Row>> read_row(vtab::ModuleHost& host, std::string_view suffix, std::int64_t rowid) const;
  Result<void> write_row(vtab::ModuleHost& host, std::string_view suffix, std::int64_t rowid, const Row& values) const;
  Result<void> delete_row(vtab::ModuleHost& host, std::string_view suffix, std::int64_t rowid) const;
  Result<std::int64_t> max_rowid(vtab::ModuleHost& host, std::string_view suffix) const;
  Result<std::optional<Row>> read_keyed(vtab::ModuleHost& host, std::string_view suffix, const Row& key,
                                        std::size_t width) const;
  Result<void> write_keyed(vtab::ModuleHost& host, std::string_view suffix, std::size_t key_count,
                           const Row& row) const;
  Result<void> delete_keyed(vtab::ModuleHost& host, std::string_view suffix, const Row& key) const;

  const std::map<std::string, std::uint32_t, std::less<>>& roots() const { return roots_; }

 private:
  std::map<std::string, std::uint32_t, std::less<>> roots_;
};

}  // namespace qv::shadow
