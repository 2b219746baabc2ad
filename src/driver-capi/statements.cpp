// Statements, bindings, execution and cancel.
#include <cstring>
#include <string>
#include <string_view>

#include "driver-capi/handles.h"
#include "driver-capi/shield.h"
#include "driver/connection.h"
#include "driver/utf8.h"
#include "driver/wire.h"

using namespace qv;
using namespace qv::capi;
using DValue = qv::driver::value::Value;

namespace qv::capi {

// Used for one-off results from quorvandel_execute. The handle is given no home here, so
// free_rows_handle later frees it outright instead of parking it for reuse.
quorvandel_rows* rows_handle(driver::rows::Rows rows) {
  auto handle = std::make_unique<quorvandel_rows>();
  // The column texts are built before the move below, while rows still holds its columns.
  handle->columns = column_texts(rows.columns);
  handle->rows = std::move(rows);
  return made(std::move(handle));
}

// Frees a rows handle or parks it in its statement's spare slot, where the next
// quorvandel_stmt_execute picks it up.
void free_rows_handle(quorvandel_rows* rows) {
  if (!lookup_handle(rows)) return;
  const std::shared_ptr<RowsSpare> home = rows->home.lock();
  // The lock fails for a handle without a home or once the spare slot is gone. The slot holds one
  // handle: with A and B both open on a statement, freeing A parks it and freeing B then deletes
  // B.
  if (!home || home->handle) {
    free_handle(rows);
    return;
  }
  retire_handle(rows);
  // The object stays allocated, so its tag is cleared while parked; quorvandel_stmt_execute sets
  // HandleTag::Rows again on reuse.
  rows->tag = HandleTag{};
  // The JSON text describes the old rows and must not be handed out for the next result.
  rows->json.reset();
  rows->home.reset();
  home->handle.reset(rows);
}

}  // namespace qv::capi

namespace {

// Shared by run_param_rows and quorvandel_bind_json, so both report a count mismatch in the same
// words.
driver::error::Error wrong_count(std::size_t given, std::uint32_t declared) {
  return driver::error::Error::of(driver::Status::InvalidState,
                                  std::to_string(given) + " values were bound to a statement that declares " +
                                      std::to_string(declared) + " parameters.");
}

// Sets the parameter's value where the statement holds it: text and bytes
// go into the buffer of the value bound there before, with no copy between.
template <typename Set>
std::int32_t bind_value(quorvandel_stmt* stmt, std::uint32_t index, Set&& set) {
  // Indexes start at 1. The binders have no error pointer, so a bad handle and a bad index both
  // come back as a bare 12.
  if (!lookup_handle(stmt) || index == 0 || index > stmt->parameter_count) return 12;
  // Grows on demand: binding index 3 first makes three slots, and 1 and 2 hold default values. The
  // check above keeps the size within parameter_count.
  if (stmt->bound.size() < index) stmt->bound.resize(index);
  set(stmt->bound[index - 1]);
  return 0;
}

// A view, not a copy. The length decides where it ends, so zero bytes inside the value are kept.
std::string_view bytes_of(const void* bytes, std::size_t length) {
  return std::string_view(static_cast<const char*>(bytes), length);
}

// The null test comes first, so a null pointer is refused even with length 0.
bool utf8_bytes(const char* bytes, std::size_t length) { return bytes && driver::is_utf8(std::string_view(bytes, length)); }

}  // namespace

std::int32_t qv::capi::run_param_rows(quorvandel_stmt* stmt, quorvandel_db* db, const driver::ParamRows& rows,
                                      std::uint64_t* affected, quorvandel_error** error, bool whole_rows) {
  std::uint64_t total = 0;
  // Both exits go through here, so affected is written on failure too: if two rows insert and the
  // third breaks a constraint, the caller reads 2.
  const auto finish = [&](const driver::error::Error* failure, bool keep_detail) {
    if (affected) *affected = total;
    return failure ? failed(error, *failure, keep_detail) : 0;
  };
  // The counts of the whole list are checked before anything runs, so a mismatch in the last row
  // leaves the earlier ones unexecuted and affected at 0. Short rows pass unless whole_rows is
  // set.
  for (const auto& row : rows)
    if (row.size() > stmt->parameter_count || (whole_rows && row.size() < stmt->parameter_count)) {
      const driver::error::Error e = wrong_count(row.size(), stmt->parameter_count);
      return finish(&e, false);
    }
  (void)db;
  driver::Outcome<void> ran = stmt->compiled->execute_many(rows, total);
  return finish(ran ? nullptr : &ran.error(), true);
}

extern "C" {

int32_t quorvandel_prepare(quorvandel_conn* conn, const char* sql, quorvandel_stmt** stmt, quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    if (!db || !is_utf8_text(sql) || !stmt) return invalid("quorvandel_prepare", error);
    auto handle = std::make_unique<quorvandel_stmt>();
    // The statement gets a connection of its own on the same state, so it goes on working after
    // the caller frees conn.
    handle->connection = std::make_unique<driver::Connection>(connection_of(conn->state, db));
    driver::Outcome<driver::Statement> prepared = handle->connection->prepare(sql);
    if (!prepared) return failed(error, prepared.error(), false);
    // Read before the next line moves the prepared statement away. The binders and count checks
    // use this copy.
    handle->parameter_count = prepared->parameter_count();
    handle->compiled.emplace(std::move(*prepared));
    handle->sql = sql;
    handle->state = conn->state;
    *stmt = made(std::move(handle));
    return 0;
  });
}

int32_t quorvandel_execute(quorvandel_conn* conn, const char* sql, uint64_t limit, quorvandel_rows** rows,
                           quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    // A null rows pointer is refused before the query, so a write cannot run and then have nowhere
    // to put its result.
    if (!db || !is_utf8_text(sql) || !rows) return invalid("quorvandel_execute", error);
    driver::Outcome<driver::rows::Rows> got = connection_of(conn->state, db).query(sql, {}, limit);
    if (!got) return failed(error, got.error(), true);
    *rows = rows_handle(std::move(*got));
    return 0;
  });
}

int32_t quorvandel_execute_batch(quorvandel_conn* conn, const char* sql, quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    if (!db || !is_utf8_text(sql)) return invalid("quorvandel_execute_batch", error);
    driver::Outcome<void> done = connection_of(conn->state, db).execute_batch(sql);
    return done ? 0 : failed(error, done.error(), false);
  });
}

int32_t quorvandel_stmt_execute(quorvandel_stmt* stmt, uint64_t limit, quorvandel_rows** rows, quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(stmt) ? database_of(stmt->state) : nullptr;
    if (!db || !rows) return invalid("quorvandel_stmt_execute", error);
    // The guard needs a name: an unnamed temporary would end on this line instead of covering the
    // query below.
    const budget::Guard guard = stmt->connection->arm_budget();
    if (!stmt->spare) stmt->spare = std::make_shared<RowsSpare>();
    // The last rows handle freed is filled again: its rows, values and
    // texts are written over, and it keeps its place in the registry.
    std::unique_ptr<quorvandel_rows> handle = std::move(stmt->spare->handle);
    // Taking the spare empties the slot, so executing again while an earlier result is still open
    // allocates a second handle and leaves the first one's rows alone.
    if (!handle) handle = std::make_unique<quorvandel_rows>();
    driver::Outcome<void> got = stmt->compiled->query_into(stmt->bound, limit, handle->rows);
    if (!got) {
      // After a failed query the handle returns to the slot for the next call, and the caller's
      // rows pointer is not written.
      stmt->spare->handle = std::move(handle);
      return failed(error, got.error(), true);
    }
    // The column texts are made again only when the columns changed.
    if (!stmt->columns || stmt->columns->source != handle->rows.columns) stmt->columns = column_texts(handle->rows.columns);
    handle->columns = stmt->columns;
    handle->home = stmt->spare;
    // A reused handle had its tag cleared when it was parked, so it is set before the handle is
    // given out.
    handle->tag = HandleTag::Rows;
    *rows = made(std::move(handle));
    return 0;
  });
}

int32_t quorvandel_stmt_execute_many(quorvandel_stmt* stmt, const char* json, size_t length, uint64_t* affected,
                                     quorvandel_error** error) {
  return shielded(error, [&] {
    constexpr std::string_view kName = "quorvandel_stmt_execute_many";
    if (!utf8_bytes(json, length)) return invalid(kName, error);
    driver::Outcome<driver::ParamRows> read = driver::wire::param_rows_from_json(std::string_view(json, length));
    quorvandel_db* db = lookup_handle(stmt) ? database_of(stmt->state) : nullptr;
    if (!db) return invalid(kName, error);
    // The text is parsed before the handle is looked up, but a bad handle is reported first and
    // leaves affected untouched. Bad JSON on a good handle sets it to 0.
    if (!read) {
      if (affected) *affected = 0;
      return failed(error, read.error(), false);
    }
    return run_param_rows(stmt, db, *read, affected, error);
  });
}

void quorvandel_stmt_free(quorvandel_stmt* stmt) {
  quietly(0, [&] {
    free_handle(stmt);
    return 0;
  });
}

int32_t quorvandel_bind_null(quorvandel_stmt* stmt, uint32_t index) {
  // An exception, such as running out of memory while the slots grow, also gives 12 here.
  return quietly<int32_t>(12, [&] { return bind_value(stmt, index, [](DValue& slot) { slot.set_null(); }); });
}
int32_t quorvandel_bind_int(quorvandel_stmt* stmt, uint32_t index, int64_t value) {
  return quietly<int32_t>(12, [&] { return bind_value(stmt, index, [&](DValue& slot) { slot.set_integer(value); }); });
}
int32_t quorvandel_bind_real(quorvandel_stmt* stmt, uint32_t index, double value) {
  return quietly<int32_t>(12, [&] { return bind_value(stmt, index, [&](DValue& slot) { slot.set_real(value); }); });
}
int32_t quorvandel_bind_text(quorvandel_stmt* stmt, uint32_t index, const char* bytes, size_t length) {
  return quietly<int32_t>(12, [&] {
    return bind_value(stmt, index, [&](DValue& slot) {
      // A null pointer binds NULL whatever the length, while a non-null pointer with length 0
      // binds an empty value.
      if (bytes) slot.assign_bytes_as_text(bytes_of(bytes, length));
      else slot.set_null();
    });
  });
}
int32_t quorvandel_bind_blob(quorvandel_stmt* stmt, uint32_t index, const void* bytes, size_t length) {
  return quietly<int32_t>(12, [&] {
    return bind_value(stmt, index, [&](DValue& slot) {
      if (bytes) slot.assign_blob(bytes_of(bytes, length));
      else slot.set_null();
    });
  });
}

int32_t quorvandel_bind_json(quorvandel_stmt* stmt, const char* json, size_t length, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(stmt) || !utf8_bytes(json, length)) return invalid("quorvandel_bind_json", error);
    driver::Outcome<std::vector<DValue>> read = driver::wire::params_from_json(std::string_view(json, length));
    if (!read) return failed(error, read.error(), false);
    // Fewer values than parameters are accepted; more are refused.
    if (read->size() > stmt->parameter_count) return failed(error, wrong_count(read->size(), stmt->parameter_count), false);
    // Replaces the whole list, and comes after the checks so that a refused call leaves the old
    // bindings in place.
    stmt->bound = std::move(*read);
    return 0;
  });
}

void quorvandel_clear_bindings(quorvandel_stmt* stmt) {
  quietly(0, [&] {
    if (lookup_handle(stmt)) stmt->bound.clear();
    return 0;
  });
}

int32_t quorvandel_cancel(quorvandel_conn* conn, quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    if (!db) return invalid("quorvandel_cancel", error);
    // The signal belongs to the database, not to conn, so a call through one connection can stop a
    // statement running on another.
    db->cancel.cancel();
    return 0;
  });
}

}  // extern "C"
