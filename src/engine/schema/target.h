#pragma once
// The database a schema change works in. Its catalog entries, trees, undo
// and schema reload belong to that database's own state (the main one, or
// an attached database's); statements over its rows run through the
// connection's state, which lends every database's tables, the table named
// with the database's name.
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/state.h"

namespace qv::engine::schema {

struct SchemaTarget {
  DatabaseState& connection;
  DatabaseState& owner;  // the connection itself for the main database
  std::string schema;       // "main", "temp" or the attached database's name

  bool attached() const { return &owner != &connection; }
  // "<schema>"."<name>", each part quoted.
  std::string qualified(std::string_view name) const;
  // The owner's table of that name (ordinary tables and views), as its own
  // catalog holds it: its root is a tree id of the owner's file.
  const sql::TableInfo* find_table(std::string_view name) const;
  // The owner's schemas loaded again, then the connection's, which lends
  // the attached databases' catalogs.
  Result<void> reload() const;
};

// The target of a directive's database slot: the main database for 0, the
// session's temporary database for 1 (made when it has none yet), an
// attached database from 2. A slot that names no database is refused with
// "<what> outside the main database".
Result<SchemaTarget> target_of(DatabaseState& db, std::uint64_t database, std::string_view what);

}  // namespace qv::engine::schema
