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
  RowInsert(connect::Connection& connection, std::string_view sql) : connection_(connection), sql_(sql) {}

  std::expected<void, std::string> run(std::vector<Value> values) {
    auto statement = connection_.prepare(sql_);
    if (!statement) return Failure(message_of(statement.error()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto bound = statement->bind(static_cast<std::uint32_t>(i + 1), std::move(values[i])); !bound) {
        return Failure(message_of(bound.error()));
      }
    }
    while (true) {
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

std::expected<Value, std::string> optional_text_value(const std::optional<std::string>& text) {
  if (!text) return Value::null();
  return text_value(*text);
}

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
  if (recorded >= records) return recorded;
  // A batch that committed before its line was written ends at the table's
  // largest id: it is recorded now, and none of its rows is written again.
  auto start = stage_start(connection, recorded, next_id_sql);
  if (!start) return Failure(std::move(start.error()));
  if (*start > recorded) {
    if (auto line = manifest.append("copied", std::string(word) + " " + std::to_string(*start)); !line) {
      return Failure(std::move(line.error()));
    }
    if (*start >= records) return *start;
  }
  std::uint64_t s = *start;
  while (true) {
    if (auto begun = connection.execute_batch("BEGIN"); !begun) {
      return Failure("cannot begin: " + message_of(begun.error()));
    }
    const std::uint64_t e = std::min(s + kCopyBatch, records);
    if (auto written = write_batch(s, e); !written) {
      (void)connection.execute_batch("ROLLBACK");
      return Failure(std::move(written.error()));
    }
    if (auto committed = connection.execute_batch("COMMIT"); !committed) {
      return Failure("cannot commit: " + message_of(committed.error()));
    }
    if (auto line = manifest.append("copied", std::string(word) + " " + std::to_string(e)); !line) {
      return Failure(std::move(line.error()));
    }
    if (e >= records) return e;
    s = e;
  }
}

#define QV_COPY_TRY(name, expr)                                  \
  auto name##_result = (expr);                                   \
  if (!name##_result) return Failure(std::move(name##_result.error())); \
  Value name = std::move(*name##_result)

// One (document, text) row per text, in order.
std::expected<void, std::string> write_named_rows(RowInsert& insert, std::uint32_t document,
                                                  const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    QV_COPY_TRY(value, text_value(text));
    std::vector<Value> values;
    values.push_back(integer(document));
    values.push_back(std::move(value));
    if (auto done = insert.run(std::move(values)); !done) return done;
  }
  return {};
}

std::expected<void, std::string> write_document(connect::Connection& connection, const retrieval::store::Store& store,
                                                std::uint32_t i) {
  const auto& doc = store.documents[i];
  QV_COPY_TRY(source, text_value(document_source(store, i)));
  QV_COPY_TRY(external_id, text_value(doc.external_id));
  QV_COPY_TRY(title, text_value(doc.title));
  QV_COPY_TRY(url, text_value(doc.url));
  QV_COPY_TRY(space_key, optional_text_value(document_space_key(store, i)));
  QV_COPY_TRY(author, optional_text_value(document_author(store, i)));
  QV_COPY_TRY(author_id, optional_text_value(document_author_id(store, i)));
  RowInsert document(connection,
                     "INSERT INTO document(id, source, external_id, title, url, space_key, author, author_id, "
                     "updated_at, deleted, chunk_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  std::vector<Value> row;
  row.push_back(integer(i));
  row.push_back(std::move(source));
  row.push_back(std::move(external_id));
  row.push_back(std::move(title));
  row.push_back(std::move(url));
  row.push_back(std::move(space_key));
  row.push_back(std::move(author));
  row.push_back(std::move(author_id));
  row.push_back(integer(doc.updated_at));
  row.push_back(integer(doc.deleted ? 1 : 0));
  row.push_back(integer(doc.chunk_count));
  if (auto done = document.run(std::move(row)); !done) return done;

  RowInsert label_row(connection, "INSERT INTO document_label(document, label) VALUES (?1, ?2)");
  if (auto done = write_named_rows(label_row, i, document_labels(store, i)); !done) return done;
  RowInsert attribute_row(connection, "INSERT INTO document_attribute(document, name, value) VALUES (?1, ?2, ?3)");
  for (const auto& [name, value] : document_attributes(store, i)) {
    QV_COPY_TRY(name_text, text_value(name));
    QV_COPY_TRY(value_text, text_value(value));
    std::vector<Value> values;
    values.push_back(integer(i));
    values.push_back(std::move(name_text));
    values.push_back(std::move(value_text));
    if (auto done = attribute_row.run(std::move(values)); !done) return done;
  }
  RowInsert flag_row(connection, "INSERT INTO document_flag(document, flag) VALUES (?1, ?2)");
  return write_named_rows(flag_row, i, document_flags(store, i));
}

std::expected<void, std::string> write_chunk(connect::Connection& connection, const retrieval::store::Store& store,
                                             std::uint32_t i) {
  const auto& chunk = store.chunks[i];
  QV_COPY_TRY(external_id, text_value(chunk_external_id(store, i)));
  QV_COPY_TRY(heading, text_value(chunk_heading(store, i)));
  QV_COPY_TRY(content, text_value(chunk_content(store, i)));
  RowInsert insert(connection,
                   "INSERT INTO chunk(id, document, chunk_index, external_id, heading, content) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  std::vector<Value> row;
  row.push_back(integer(i));
  row.push_back(integer(chunk.document));
  row.push_back(integer(chunk.chunk_index));
  row.push_back(std::move(external_id));
  row.push_back(std::move(heading));
  row.push_back(std::move(content));
  return insert.run(std::move(row));
}

using WriteRecord = std::expected<void, std::string> (*)(connect::Connection&, const retrieval::store::Store&,
                                                        std::uint32_t);

// A batch that writes records s to e - 1 one after another.
auto each_record(connect::Connection& connection, const retrieval::store::Store& store, WriteRecord write) {
  return [&connection, &store, write](std::uint64_t s, std::uint64_t e) -> std::expected<void, std::string> {
    for (std::uint64_t i = s; i < e; ++i) {
      if (auto done = write(connection, store, static_cast<std::uint32_t>(i)); !done) return done;
    }
    return {};
  };
}

}  // namespace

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

std::expected<std::uint64_t, std::string> copy_search_rows(connect::Connection& connection,
                                                           const retrieval::store::Store& store,
                                                           const retrieval::vectors::VectorSet& vectors,
                                                           std::uint64_t dims, Manifest& manifest) {
  const std::string next_id = "SELECT max(rowid) + 1 FROM " + std::string(kSearchTable) + "_content";
  return copy_stage(
      connection, manifest, "search", store.chunks.size(), next_id,
      [&](std::uint64_t s, std::uint64_t e) -> std::expected<void, std::string> {
        const std::string sql = "INSERT INTO " + std::string(kSearchTable) + "(rowid, content, " +
                                std::string(kLiveFacet) + ", vector) VALUES (?1, ?2, ?3, ?4)";
        RowInsert insert(connection, sql);
        for (std::uint64_t i = s; i < e; ++i) {
          const auto chunk = static_cast<std::uint32_t>(i);
          QV_COPY_TRY(content, text_value(chunk_content(store, chunk)));
          QV_COPY_TRY(live, text_value(chunk_live(store, chunk)));
          QV_COPY_TRY(vector, blob_value(chunk_vector_blob(vectors, dims, chunk)));
          std::vector<Value> row;
          row.push_back(integer(static_cast<std::int64_t>(i)));
          row.push_back(std::move(content));
          row.push_back(std::move(live));
          row.push_back(std::move(vector));
          if (auto done = insert.run(std::move(row)); !done) return done;
        }
        return {};
      });
}

}  // namespace qv::migrate_program
