#pragma once
// ParsedTables: the tables a catalog's entries describe, as they were last
// parsed from their CREATE statements. A catalog read again that holds the
// same statements over the same trees (another process's commits seldom
// change the schema, and a replay of the log asks the catalog's shapes more
// than once) takes a copy of what was parsed instead of parsing each
// statement again. The counts an entry keeps beside its statement (rows,
// leaves) are no part of what is parsed, so their changing parses nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"
#include "sql/bound/schema_info.h"

namespace qv::engine {

class ParsedTables {
 public:
  // What paged::tables_from_entries(entries, roots, database) answers,
  // parsed only when the entries' statements, the roots or the database
  // differ from the last parse's. A failed parse is not kept.
  Result<std::vector<sql::TableInfo>> of(std::span<const paged::SchemaEntry> entries,
                                         std::span<const std::uint32_t> roots, std::uint64_t database);

 private:
  // What the parse reads of an entry.
  struct Statement {
    paged::SchemaKind kind = paged::SchemaKind::Table;
    std::string name;
    std::string table_name;
    std::string sql;
    friend bool operator==(const Statement&, const Statement&) = default;
  };
  bool parsed_from(std::span<const paged::SchemaEntry> entries, std::span<const std::uint32_t> roots,
                   std::uint64_t database) const;

  std::vector<Statement> statements_;
  std::vector<std::uint32_t> roots_;
  std::uint64_t database_ = 0;
  std::optional<std::vector<sql::TableInfo>> tables_;
};

}  // namespace qv::engine
