/*
 * Copies a search index from its store into database tables in three stages: documents, chunks and
 * search rows. Each stage runs through copy_stage, which finds the start, writes batches in
 * transactions and notes each committed batch in the manifest, so a stopped copy can go on where
 * it ended. A record's position in the store is its row id, and that is why a table's largest id
 * tells how far its stage got. Errors are passed up as text, and the first one ends the stage.
 */
#include "index_copy.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "copy_progress.h"
#include "index_schema.h"
#include "legacy_values.h"

namespace qv::migrate_program {

namespace {

using Failure = std::unexpected<std::string>;

std::string message_of(const DbError& error) { return std::string(error.message()); }

// One row statement, prepared anew from its text, bound by number and
// stepped to its end.
class RowInsert {
 public:
  // Keeps a reference and a view only, so the connection and the SQL text must both outlive this
  // object.
  RowInsert(connect::Connection& connection, std::string_view sql) : connection_(connection), sql_(sql) {}

  std::expected<void, std::string> run(std::vector<Value> values) {
    auto statement = connection_.prepare(sql_);
    if (!statement) return Failure(message_of(statement.error()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Parameter numbers start at 1: values[0] is bound to ?1.
      if (auto bound = statement->bind(static_cast<std::uint32_t>(i + 1), std::move(values[i])); !bound) {
        return Failure(message_of(bound.error()));
      }
    }
    while (true) {
      // The statement does its work while it is stepped, so it is stepped until no row is
      // reported; an error on the way fails the whole row.
      auto stepped = statement->step();
      if (!stepped) return Failure(message_of(stepped.error()));
      if (!*stepped) return {};
    }
  }

 private:
  connect::Connection& connection_;
  std::string_view sql_;
};

std::expected<Value, std::string> text_value(std::string_view text) {
  auto value = Value::owned_text(text);
  if (!value) return Failure(message_of(value.error()));
  return std::move(*value);
}

// A missing text becomes NULL, while an empty one stays an empty text, so the two can be told
// apart in the table.
std::expected<Value, std::string> optional_text_value(const std::optional<std::string>& text) {
  if (!text) return Value::null();
  return text_value(*text);
}

// A missing blob becomes NULL; one of zero length is still passed on as a blob.
std::expected<Value, std::string> blob_value(const std::optional<std::vector<std::uint8_t>>& blob) {
  if (!blob) return Value::null();
  auto value = Value::owned_blob(*blob);
  if (!value) return Failure(message_of(value.error()));
  return std::move(*value);
}

Value integer(std::int64_t n) { return Value::integer(n); }

// The common frame: batches of kCopyBatch records from the resume point,
// one transaction each, a `copied` line after each commit.
template <typename WriteBatch>
std::expected<std::uint64_t, std::string> copy_stage(connect::Connection& connection, Manifest& manifest,
                                                     std::string_view word, std::uint64_t records,
                                                     std::string_view next_id_sql, WriteBatch&& write_batch) {
  const auto copied = manifest.values("copied");
  const std::uint64_t recorded = resume_point(copied, word);
  // A stage recorded as complete returns before the table is read. A store with no records ends
  // here too, without a transaction or a manifest line.
  if (recorded >= records) return recorded;
  // A batch that committed before its line was written ends at the table's
  // largest id: it is recorded now, and none of its rows is written again.
  auto start = stage_start(connection, recorded, next_id_sql);
  if (!start) return Failure(std::move(start.error()));
  // With "document 1024" recorded and 2047 as the largest id in the table, the start is 2048, and
  // "document 2048" is appended before any copying.
  if (*start > recorded) {
    if (auto line = manifest.append("copied", std::string(word) + " " + std::to_string(*start)); !line) {
      return Failure(std::move(line.error()));
    }
    // Without this return a finished stage would open one more transaction for an empty batch and
    // append a second line.
    if (*start >= records) return *start;
  }
  std::uint64_t s = *start;
  while (true) {
    if (auto begun = connection.execute_batch("BEGIN"); !begun) {
      return Failure("cannot begin: " + message_of(begun.error()));
    }
    // `e` is one past the last record of the batch, and the last batch may be shorter than
    // kCopyBatch.
    const std::uint64_t e = std::min(s + kCopyBatch, records);
    // The rollback takes back every row of the batch. Its own result is dropped so that the caller
    // sees the error that caused it.
    if (auto written = write_batch(s, e); !written) {
      (void)connection.execute_batch("ROLLBACK");
      return Failure(std::move(written.error()));
    }
    if (auto committed = connection.execute_batch("COMMIT"); !committed) {
      return Failure("cannot commit: " + message_of(committed.error()));
    }
    // The line must come after the commit. Written before it, a stop in between would record rows
    // that were never stored, and the next run would skip them. In this order a stop costs only
    // the line, and the next run makes up for it from the table's largest id.
    if (auto line = manifest.append("copied", std::string(word) + " " + std::to_string(e)); !line) {
      return Failure(std::move(line.error()));
    }
    if (e >= records) return e;
    // `e` was not part of this batch, so the next one begins with it and no record is skipped or
    // repeated.
    s = e;
  }
}

using Cell = std::expected<Value, std::string>;

// One row of the statement from its values in parameter order; the first
// value that could not be made is the failure.
std::expected<void, std::string> run_row(RowInsert& insert, std::vector<Cell> cells) {
  // All cells are checked before the statement is prepared, so a value that could not be made
  // leaves the table untouched.
  std::vector<Value> values;
  values.reserve(cells.size());
  for (auto& cell : cells) {
    if (!cell) return Failure(std::move(cell.error()));
    values.push_back(std::move(*cell));
  }
  return insert.run(std::move(values));
}

// One (document, text) row per text, in order.
std::expected<void, std::string> write_named_rows(RowInsert& insert, std::uint32_t document,
                                                  const std::vector<std::string>& texts) {
  // Stops at the first failure. Rows already written stay in the open transaction until copy_stage
  // rolls it back.
  for (const auto& text : texts) {
    if (auto done = run_row(insert, {integer(document), text_value(text)}); !done) return done;
  }
  return {};
}

// Writes the document row and all its label, attribute and flag rows in the batch's transaction.
// Resuming looks only at the largest document id, which is enough because the other rows are
// committed together with it.
std::expected<void, std::string> write_document(connect::Connection& connection, const retrieval::store::Store& store,
                                                std::uint32_t i) {
  const auto& doc = store.documents[i];
  RowInsert document(connection,
                     "INSERT INTO document(id, source, external_id, title, url, space_key, author, author_id, "
                     "updated_at, deleted, chunk_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  // The order of the values is the only link to ?1 to ?11, so it has to follow the column list.
  // Space key, author and author id may be NULL, and the deleted mark is stored as 1 or 0.
  if (auto done = run_row(document, {integer(i), text_value(document_source(store, i)), text_value(doc.external_id),
                                     text_value(doc.title), text_value(doc.url),
                                     optional_text_value(document_space_key(store, i)),
                                     optional_text_value(document_author(store, i)),
                                     optional_text_value(document_author_id(store, i)), integer(doc.updated_at),
                                     integer(doc.deleted ? 1 : 0), integer(doc.chunk_count)});
      !done) {
    return done;
  }
  RowInsert label_row(connection, "INSERT INTO document_label(document, label) VALUES (?1, ?2)");
  if (auto done = write_named_rows(label_row, i, document_labels(store, i)); !done) return done;
  RowInsert attribute_row(connection, "INSERT INTO document_attribute(document, name, value) VALUES (?1, ?2, ?3)");
  for (const auto& [name, value] : document_attributes(store, i)) {
    if (auto done = run_row(attribute_row, {integer(i), text_value(name), text_value(value)}); !done) return done;
  }
  RowInsert flag_row(connection, "INSERT INTO document_flag(document, flag) VALUES (?1, ?2)");
  return write_named_rows(flag_row, i, document_flags(store, i));
}

// The chunk's position in the store becomes its id; copy_search_rows uses the same number as
// rowid, so the two rows belong together.
std::expected<void, std::string> write_chunk(connect::Connection& connection, const retrieval::store::Store& store,
                                             std::uint32_t i) {
  const auto& chunk = store.chunks[i];
  RowInsert insert(connection,
                   "INSERT INTO chunk(id, document, chunk_index, external_id, heading, content) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  return run_row(insert, {integer(i), integer(chunk.document), integer(chunk.chunk_index),
                          text_value(chunk_external_id(store, i)), text_value(chunk_heading(store, i)),
                          text_value(chunk_content(store, i))});
}

using WriteRecord = std::expected<void, std::string> (*)(connect::Connection&, const retrieval::store::Store&,
                                                        std::uint32_t);

// A batch that writes records s to e - 1 one after another.
auto each_record(connect::Connection& connection, const retrieval::store::Store& store, WriteRecord write) {
  // The connection and the store are captured by reference and must outlive the returned function.
  // `write` is captured by value, because the parameter is gone once each_record returns.
  return [&connection, &store, write](std::uint64_t s, std::uint64_t e) -> std::expected<void, std::string> {
    for (std::uint64_t i = s; i < e; ++i) {
      // Batches count in 64 bits but records are addressed with 32, so positions have to fit in 32
      // bits.
      if (auto done = write(connection, store, static_cast<std::uint32_t>(i)); !done) return done;
    }
    return {};
  };
}

}  // namespace

// Gives back the position reached, which is the number of documents when the copy has just run to
// its end.
std::expected<std::uint64_t, std::string> copy_documents(connect::Connection& connection,
                                                         const retrieval::store::Store& store, Manifest& manifest) {
  return copy_stage(connection, manifest, "document", store.documents.size(), "SELECT max(id) + 1 FROM document",
                    each_record(connection, store, write_document));
}

std::expected<std::uint64_t, std::string> copy_chunks(connect::Connection& connection,
                                                      const retrieval::store::Store& store, Manifest& manifest) {
  return copy_stage(connection, manifest, "chunk", store.chunks.size(), "SELECT max(id) + 1 FROM chunk",
                    each_record(connection, store, write_chunk));
}

// Writes one search row for each chunk, with its text, its live mark and its vector; the vector is
// NULL for a chunk that has none.
std::expected<std::uint64_t, std::string> copy_search_rows(connect::Connection& connection,
                                                           const retrieval::store::Store& store,
                                                           const retrieval::vectors::VectorSet& vectors,
                                                           std::uint64_t dims, Manifest& manifest) {
  // The largest rowid is read from the search table's "_content" table, not through the search
  // table itself.
  const std::string next_id = "SELECT max(rowid) + 1 FROM " + std::string(kSearchTable) + "_content";
  return copy_stage(
      connection, manifest, "search", store.chunks.size(), next_id,
      [&](std::uint64_t s, std::uint64_t e) -> std::expected<void, std::string> {
        // RowInsert holds only a view of this text, so it needs a named string that lives as long
        // as `insert`.
        const std::string sql = "INSERT INTO " + std::string(kSearchTable) + "(rowid, content, " +
                                std::string(kLiveFacet) + ", vector) VALUES (?1, ?2, ?3, ?4)";
        RowInsert insert(connection, sql);
        for (std::uint64_t i = s; i < e; ++i) {
          const auto chunk = static_cast<std::uint32_t>(i);
          // The same position picks the text, the live mark and the vector, so `vectors` must be
          // numbered like the store's chunks.
          if (auto done = run_row(insert, {integer(static_cast<std::int64_t>(i)), text_value(chunk_content(store, chunk)),
                                           text_value(chunk_live(store, chunk)),
                                           blob_value(chunk_vector_blob(vectors, dims, chunk))});
              !done) {
            return done;
          }
        }
        return {};
      });
}

}  // namespace qv::migrate_program
