/*
 * Produces the SQL that lays out the migrated database, runs it as one transaction, and helps to
 * interpret the search table's stored options. Statement order matters, because each index names a
 * table created before it. The search table and its facet take their names from shared constants,
 * so the facet lookup tests for the same name that the schema wrote.
 */
#include "index_schema.h"

#include "white_space.h"

namespace qv::migrate_program {

std::vector<std::string> schema_statements(std::uint64_t dims) {
  return {
      "CREATE TABLE migration(k TEXT PRIMARY KEY, v TEXT)",
      "CREATE TABLE document(id INTEGER PRIMARY KEY, source TEXT NOT NULL, external_id TEXT NOT NULL, title TEXT, "
      "url TEXT, space_key TEXT, author TEXT, author_id TEXT, updated_at INTEGER, deleted INTEGER NOT NULL, "
      "chunk_count INTEGER NOT NULL)",
      "CREATE INDEX document_identity ON document(source, external_id)",
      "CREATE TABLE document_label(document INTEGER NOT NULL, label TEXT NOT NULL)",
      "CREATE INDEX document_label_document ON document_label(document)",
      "CREATE TABLE document_flag(document INTEGER NOT NULL, flag TEXT NOT NULL)",
      "CREATE INDEX document_flag_document ON document_flag(document)",
      "CREATE TABLE document_attribute(document INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL)",
      "CREATE INDEX document_attribute_document ON document_attribute(document)",
      "CREATE TABLE chunk(id INTEGER PRIMARY KEY, document INTEGER NOT NULL, chunk_index INTEGER NOT NULL, "
      "external_id TEXT, heading TEXT, content TEXT NOT NULL)",
      "CREATE INDEX chunk_document ON chunk(document)",
      "CREATE VIRTUAL TABLE " + std::string(kSearchTable) + " USING quorvandel_search(content, " +
          std::string(kLiveFacet) + " FACET, dims = " + std::to_string(dims) + ", mode = 'exact', compact = 0)",
  };
}

Result<void> create_schema(connect::Connection& connection, std::uint64_t dims) {
  QV_TRY_VOID(connection.execute_batch("BEGIN"));
  for (const auto& statement : schema_statements(dims)) {
    // The rollback's own result is dropped so that the caller gets the error of the statement that
    // failed.
    if (auto made = connection.execute_batch(statement); !made) {
      (void)connection.execute_batch("ROLLBACK");
      return made;
    }
  }
  return connection.execute_batch("COMMIT");
}

// Compares whole trimmed pieces: "tag, live" matches on its second piece, "alive" does not. For
// the last piece comma is npos, which substr takes as "the rest". An empty list gives one empty
// piece and false.
bool facets_include_live(std::string_view facets) {
  while (true) {
    const auto comma = facets.find(',');
    if (trim_white_space(facets.substr(0, comma)) == kLiveFacet) return true;
    if (comma == std::string_view::npos) return false;
    facets.remove_prefix(comma + 1);
  }
}

DbError config_read_error(std::string_view table, std::string_view key, DbError error) {
  // Copied out first, since the assignment below replaces the detail this text may come from.
  const std::string previous = error.detail().empty() ? std::string(error.message()) : std::string(error.detail());
  error.context_mut().detail =
      "reading " + std::string(key) + " out of " + std::string(table) + "_config: " + previous;
  return error;
}


}  // namespace qv::migrate_program
