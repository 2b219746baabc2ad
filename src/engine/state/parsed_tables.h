#pragma once
// ParsedTables: the tables a catalog's entries describe, as they were last
// parsed from their CREATE statements. A catalog read again that holds the
// same statements over the same trees (another process's commits seldom
// change the schema, and a replay of the log asks the catalog's shapes more
// than once) takes a copy of what was parsed instead of parsing each
// statement again. The counts an entry keeps beside its statement (rows,
// leaves) are no part of what is parsed, so their changing parses nothing.
//
// The last parse made by any ParsedTables of the process is kept for the
// others too: a database opened again, or by another connection, over the
// same statements and trees parses nothing. What is parsed depends on the
// statements, the roots and the database number alone, and a kept parse is
// never changed, so it is shared as it is.

#include <cstdint>
#include <memory>
#include <mutex>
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
  // differ from the last parse's (this one's, else the process's). A failed
  // parse is not kept.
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
  // One parse, with what it was parsed from; never changed once made.
  struct Parse {
    std::vector<Statement> statements;
    std::vector<std::uint32_t> roots;
    std::uint64_t database = 0;
    std::vector<sql::TableInfo> tables;

    bool parsed_from(std::span<const paged::SchemaEntry> entries, std::span<const std::uint32_t> roots,
                     std::uint64_t database) const;
  };

  // The last parse made in the process (by any ParsedTables), and the
  // lock its reading and replacing hold. Never destroyed: a database closed
  // by another object's destructor at exit still finds them.
  static std::shared_ptr<const Parse>& process_last();
  static std::mutex& process_lock();

  std::shared_ptr<const Parse> last_;
};

}  // namespace qv::engine
