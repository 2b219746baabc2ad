/*
 * Compares a reopened target database with the source store it was migrated from and returns one
 * verdict per check. verify_tables goes from cheap to deep: row counts, digests over whole tables,
 * tombstoned ids, the sets of sources and labels, and last the ranking probes. The source side is
 * computed in memory and the destination side through SQL, so both must visit rows and columns in
 * the same order. A query error becomes a failed check, and the checks after it still run.
 */
#include "table_checks.h"

#include <algorithm>
#include <set>

#include "legacy_values.h"
#include "ranking_probes.h"
#include "table_digest.h"

namespace qv::migrate_program {

namespace {

using retrieval::store::Store;

// An absent value goes in as null and not as empty text, matching a NULL column on the destination
// side.
void add_optional_text(DigestStream& stream, const std::optional<std::string>& text) {
  if (text) {
    stream.add_text(*text);
  } else {
    stream.add_null();
  }
}

Check count_check(connect::Connection& connection, std::string_view name, std::string_view table,
                  std::uint64_t expected) {
  auto got = count_query(connection, "SELECT count(*) FROM " + std::string(table));
  if (!got) return remote::failed_check(std::string(name), got.error());
  if (*got == expected) return remote::passed_check(std::string(name), std::to_string(*got) + " rows");
  return remote::failed_check(std::string(name), "the source has " + std::to_string(expected) +
                                                     " and the destination has " + std::to_string(*got));
}

// The verdict rests on the digest alone; the row count is there for the message. The expected
// digest must come from a stream fed in the column order of the SELECT, or equal data would digest
// differently.
Check digest_check(const ReopenedTarget& target, std::string_view name, std::string_view sql, std::string_view noun,
                   const std::string& expected) {
  auto connection = target.fresh_connection();
  auto got = table_digest(connection, sql);
  if (!got) return remote::failed_check(std::string(name), got.error());
  const std::string rows = std::to_string(got->rows) + " " + std::string(noun);
  if (got->digest == expected) return remote::passed_check(std::string(name), rows + ", " + got->digest);
  return remote::failed_check(std::string(name), rows + " digest " + got->digest + ", the source digests " + expected);
}

// Quotes and backslashes get a backslash in front, so an entry containing ", " cannot be mistaken
// for two entries.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

Check dictionary_check(const Store& store, connect::Connection& connection) {
  // Sets drop duplicates and sort, which gives the same shape as SELECT DISTINCT with ORDER BY.
  // Names are collected by walking the documents, so a stored source name that no document uses is
  // not expected in the destination.
  std::set<std::string> sources;
  std::set<std::string> labels;
  for (std::uint32_t i = 0; i < store.documents.size(); ++i) {
    if (const std::string* source = store.source_names.value(store.documents[i].source)) sources.insert(*source);
    for (auto& label : document_labels(store, i)) labels.insert(std::move(label));
  }
  const std::vector<std::string> source_list(sources.begin(), sources.end());
  const std::vector<std::string> label_list(labels.begin(), labels.end());
  std::vector<std::string> problems;
  // Both queries run whatever the first one gives, and their problems are joined with "; " into
  // one detail.
  if (auto got = text_column(connection, "SELECT DISTINCT source FROM document ORDER BY source"); !got) {
    problems.push_back(got.error());
  } else if (*got != source_list) {
    problems.push_back("sources: " + quoted_list(source_list) + " in the source, " + quoted_list(*got) +
                       " in the destination");
  }
  if (auto got = text_column(connection, "SELECT DISTINCT label FROM document_label ORDER BY label"); !got) {
    problems.push_back(got.error());
  } else if (*got != label_list) {
    // The label lists are compared text by text, but only their sizes are reported, while sources
    // are printed in full.
    problems.push_back("labels: " + std::to_string(label_list.size()) + " in the source, " +
                       std::to_string(got->size()) + " in the destination");
  }
  if (problems.empty()) {
    return remote::passed_check("dictionary", std::to_string(source_list.size()) + " sources and " +
                                                  std::to_string(label_list.size()) +
                                                  " labels resolve to the same text");
  }
  std::string detail;
  for (std::size_t i = 0; i < problems.size(); ++i) detail += (i > 0 ? "; " : "") + problems[i];
  return remote::failed_check("dictionary", detail);
}

}  // namespace

// Returns the first column in the order the query gives. An error part way discards the values
// read so far, no rows gives an empty list, and values that are not integers are left out.
std::expected<std::vector<std::int64_t>, std::string> integer_column(connect::Connection& connection,
                                                                     std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::string(sql) + ": " + std::string(statement.error().message()));
  std::vector<std::int64_t> values;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::string(sql) + ": " + std::string(stepped.error().message()));
    if (!*stepped) return values;
    auto value = statement->column(0);
    if (!value) return std::unexpected(std::string(sql) + ": " + std::string(value.error().message()));
    if (value->is_integer()) values.push_back(value->as_integer());
  }
}

// The add calls follow the column order of the digest.document SELECT in verify_tables, and the
// loop index serves as the id that query sorts by. A column added, removed or moved in one place
// must change in the other. Tombstoned documents are included, with deleted as 1.
std::string source_document_digest(const Store& store) {
  DigestStream stream;
  for (std::uint32_t i = 0; i < store.documents.size(); ++i) {
    const auto& doc = store.documents[i];
    stream.add_integer(i);
    stream.add_text(document_source(store, i));
    stream.add_text(doc.external_id);
    stream.add_text(doc.title);
    stream.add_text(doc.url);
    add_optional_text(stream, document_space_key(store, i));
    add_optional_text(stream, document_author(store, i));
    add_optional_text(stream, document_author_id(store, i));
    stream.add_integer(doc.updated_at);
    stream.add_integer(doc.deleted ? 1 : 0);
    stream.add_integer(doc.chunk_count);
    stream.end_row();
  }
  return stream.hex();
}

// Paired in the same way with the digest.chunk SELECT: id, document, chunk_index, external_id,
// heading, content. end_row closes each chunk, as the row loop on the other side has its own row
// ends.
std::string source_chunk_digest(const Store& store) {
  DigestStream stream;
  for (std::uint32_t i = 0; i < store.chunks.size(); ++i) {
    const auto& chunk = store.chunks[i];
    stream.add_integer(i);
    stream.add_integer(chunk.document);
    stream.add_integer(chunk.chunk_index);
    stream.add_text(chunk_external_id(store, i));
    stream.add_text(chunk_heading(store, i));
    stream.add_text(chunk_content(store, i));
    stream.end_row();
  }
  return stream.hex();
}

// Returns the checks in a fixed order, ten before the probes: six counts, two digests, "tombstone"
// and "dictionary". If the probes add three, verify_staged reports 13 checks on its second round.
// The source is only read, so a second call works from the same expectations.
std::vector<Check> verify_tables(const retrieval::index::Index& source, const ReopenedTarget& target) {
  const Store& store = source.store();
  const SourceCounts counts = source_counts(store);
  std::vector<Check> checks;
  {
    auto connection = target.fresh_connection();
    checks.push_back(count_check(connection, "counts.document", "document", counts.documents));
    checks.push_back(count_check(connection, "counts.chunk", "chunk", counts.chunks));
    checks.push_back(count_check(connection, "counts.label", "document_label", counts.labels));
    checks.push_back(count_check(connection, "counts.attribute", "document_attribute", counts.attributes));
    checks.push_back(count_check(connection, "counts.flag", "document_flag", counts.flags));
    // The search index's content table must hold one row per source chunk, so it is measured
    // against the chunk count and has its own wording.
    auto indexed = count_query(connection, "SELECT count(*) FROM " + target.table + "_content");
    if (!indexed) {
      checks.push_back(remote::failed_check("counts.search", indexed.error()));
    } else if (*indexed == counts.chunks) {
      checks.push_back(remote::passed_check("counts.search", std::to_string(*indexed) + " indexed rows"));
    } else {
      checks.push_back(remote::failed_check("counts.search", "the source has " + std::to_string(counts.chunks) +
                                                                 " chunks and the index holds " +
                                                                 std::to_string(*indexed)));
    }
  }
  checks.push_back(digest_check(target, "digest.chunk",
                                "SELECT id, document, chunk_index, external_id, heading, content FROM chunk ORDER BY id",
                                "chunks", source_chunk_digest(store)));
  checks.push_back(digest_check(target, "digest.document",
                                "SELECT id, source, external_id, title, url, space_key, author, author_id, "
                                "updated_at, deleted, chunk_count FROM document ORDER BY id",
                                "documents", source_document_digest(store)));
  {
    std::vector<std::int64_t> expected;
    // Walking upwards yields ascending ids, as ORDER BY id does. The ids themselves must match:
    // with documents 1 and 3 deleted in the source, a destination answering 1 and 4 fails although
    // both sides have two.
    for (std::uint32_t i = 0; i < store.documents.size(); ++i) {
      if (store.documents[i].deleted) expected.push_back(i);
    }
    auto connection = target.fresh_connection();
    auto got = integer_column(connection, "SELECT id FROM document WHERE deleted = 1 ORDER BY id");
    if (!got) {
      checks.push_back(remote::failed_check("tombstone", got.error()));
    } else if (*got == expected) {
      checks.push_back(remote::passed_check("tombstone", std::to_string(expected.size()) +
                                                             " tombstoned documents preserved"));
    } else {
      checks.push_back(remote::failed_check("tombstone", "the source has " + std::to_string(expected.size()) +
                                                             " tombstones and the destination has " +
                                                             std::to_string(got->size())));
    }
  }
  {
    auto connection = target.fresh_connection();
    checks.push_back(dictionary_check(store, connection));
  }
  // The probes either yield their own list of checks, appended in order, or fail as a whole, which
  // is recorded as a single failed "retrieval" check.
  auto probes = run_ranking_probes(source, target);
  if (!probes) {
    checks.push_back(remote::failed_check("retrieval", probes.error()));
  } else {
    for (auto& check : *probes) checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace qv::migrate_program
