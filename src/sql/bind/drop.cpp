// DROP TABLE, DROP VIEW, DROP INDEX and DROP TRIGGER: the object's database,
// the objects that may not be dropped, and the roots the engine frees.
#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

bool is_temp_name(std::string_view name) { return fold_name(name) == "temp"; }

// The substr cuts at the end of text, so a text shorter than the prefix compares unequal and gives
// false without reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Shares its name with the ParseError factory it wraps and fills in an empty Span, so the errors
// built here carry no source position.
ParseError message(std::string text) { return ParseError::message(std::move(text), Span{}); }

// The schema tables refuse DROP TABLE and DROP VIEW before any lookup.
std::optional<ParseError> schema_table_refusal(std::string_view folded, std::string_view database) {
  if (folded == "sqlite_temp_schema" || folded == "sqlite_temp_master") {
    return message("table sqlite_temp_master may not be dropped");
  }
  if (folded == "sqlite_schema" || folded == "sqlite_master") {
    return message(is_temp_name(database) ? "table sqlite_temp_master may not be dropped"
                                          : "table sqlite_master may not be dropped");
  }
  return std::nullopt;
}

}  // namespace

ParseResult<BoundDirective> Binding::bind_drop(const ParsedStatement::Drop& drop) {
  const std::string_view folded = ast().folded(drop.name);
  const std::string written = name_text(drop.name);
  BoundDirective::Drop out;
  out.name = written;
  out.if_exists = drop.if_exists;
  // The cast carries the numeric value across, so DropKind and ObjectKind must keep the same
  // numbering; a kind added to one has to be added at the same place in the other.
  out.kind = static_cast<DropKind>(drop.kind);

  std::uint64_t database = 0;
  if (drop.database) {
    auto resolved = resolve_database(drop.database);
    if (!resolved) {
      // For a table an unknown database is reported as a missing table under its qualified name,
      // such as "no such table: x.t". The other kinds pass on the resolver's own error. IF EXISTS
      // is not consulted here, so it does not silence an unknown database.
      if (drop.kind != ObjectKind::Table) return parse_fail(std::move(resolved.error()));
      return parse_fail(message("no such table: " + name_text(*drop.database) + "." + written));
    }
    database = *resolved;
  } else if (drop.kind == ObjectKind::Index) {
    // With no database written, a search over the catalog picks the database that holds the
    // object. When nothing matches, database stays 0 and the lookup in the switch below decides
    // between an error and an IF EXISTS that finds nothing.
    if (auto found = catalog().find_index(std::nullopt, folded)) database = found->table->database;
  } else if (drop.kind == ObjectKind::Trigger) {
    if (auto found = catalog().find_trigger(std::nullopt, folded)) database = found->table->database;
  } else if (const TableInfo* found = catalog().find_table(std::nullopt, folded)) {
    database = found->database;
  }
  out.database = database;
  const std::string_view database_name = catalog().database_name(database);
  schema_cookie_of(database);

  switch (drop.kind) {
    case ObjectKind::Trigger: {
      // The second lookup is tied to the database settled above. Leaving found unset without an
      // error is how DROP ... IF EXISTS on a missing object still yields a bound directive.
      if (catalog().find_trigger(database_name, folded)) {
        out.found = true;
      } else if (!drop.if_exists) {
        return parse_fail(message("no such trigger: " + written));
      }
      break;
    }
    case ObjectKind::View: {
      if (auto refusal = schema_table_refusal(folded, database_name)) return parse_fail(std::move(*refusal));
      const TableInfo* found = catalog().find_table(database_name, folded);
      if (found != nullptr && found->kind != TableKind::View) {
        return parse_fail(message("use DROP TABLE to delete table " + written));
      }
      if (found != nullptr) {
        out.found = true;
      } else if (!drop.if_exists) {
        return parse_fail(message("no such view: " + written));
      }
      break;
    }
    case ObjectKind::Table: {
      if (auto refusal = schema_table_refusal(folded, database_name)) return parse_fail(std::move(*refusal));
      const TableInfo* found = catalog().find_table(database_name, folded);
      if (found == nullptr) {
        if (!drop.if_exists) return parse_fail(message("no such table: " + written));
        break;
      }
      // Names under sqlite_ are reserved, with two prefixes let through: sqlite_stat1 passes this
      // test and can be dropped, while sqlite_sequence is refused. The test comes after the
      // lookup, so a reserved name that does not exist gives "no such table", or nothing under IF
      // EXISTS.
      if (starts_with(folded, "sqlite_") && !starts_with(folded, "sqlite_stat") &&
          !starts_with(folded, "sqlite_parameters")) {
        return parse_fail(message("table " + found->name + " may not be dropped"));
      }
      if (found->kind == TableKind::View) return parse_fail(message("use DROP VIEW to delete view " + written));
      out.found = true;
      out.root = found->root;
      for (const IndexInfo& index : found->indexes) {
        // A root of 0 or one equal to the table's own is left out, so index_roots does not repeat
        // out.root. A table at root 5 with index roots 5, 7 and 0 yields index_roots of just 7.
        if (index.root != 0 && index.root != found->root) out.index_roots.push_back(index.root);
      }
      break;
    }
    case ObjectKind::Index: {
      const auto constraint_index = [] {
        return message("index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
      };
      if (auto found = catalog().find_index(database_name, folded)) {
        // Origin and name are both tested, so an index called sqlite_autoindex_... is refused even
        // if its origin says something else.
        if (found->index->origin == IndexOrigin::Unique || found->index->origin == IndexOrigin::PrimaryKey ||
            starts_with(folded, "sqlite_autoindex_")) {
          return parse_fail(constraint_index());
        }
        out.found = true;
        out.root = found->index->root;
      } else if (!drop.if_exists) {
        return parse_fail(message("no such index: " + written));
      }
      break;
    }
  }
  return BoundDirective{std::move(out)};
}

}  // namespace qv::sql
