// Rows, values, transactions, errors and capabilities.
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "driver-capi/handles.h"
#include "driver-capi/shield.h"
#include "driver/capability.h"
#include "driver/connection.h"
#include "driver/wire.h"

using namespace qv;
using namespace qv::capi;
using DValue = qv::driver::value::Value;

namespace {

// The one bounds check behind the four value functions. The handle is looked up before it is read,
// and null covers a dead handle, a row past the end and a column past the end alike. The pointer
// leads into the result itself, so it lasts no longer than the handle.
const DValue* value_at(quorvandel_rows* rows, std::uint64_t row, std::uint64_t column) {
  if (!lookup_handle(rows) || row >= rows->rows.rows.size()) return nullptr;
  const driver::rows::Row& r = rows->rows.rows[row];
  return column < r.size() ? &r[column] : nullptr;
}

// Shared by execute and commit, so that both refuse a finished transaction in the same words.
driver::error::Error finished_error() {
  return driver::error::Error::of(driver::Status::InvalidState,
                                  "this transaction has already been committed or rolled back.");
}

// One C string per distinct text, kept for the life of the process.
const char* lasting_c_text(std::string_view text) {
  // Mutex and table are allocated and never deleted, so the pointers handed out stay good even
  // while static objects are being destroyed at exit.
  static std::mutex* const mutex = new std::mutex();
  // A std::map keeps its entries in place when others are added, which is what keeps earlier
  // c_str() pointers valid. A container that moves its strings would break that. std::less<> lets
  // a string_view be looked up without building a string first.
  static auto* const table = new std::map<std::string, std::string, std::less<>>();
  std::lock_guard guard(*mutex);
  auto found = table->find(text);
  // The key is the original text and the value its c_text form, so asking again for the same text
  // finds the same entry and returns the same pointer.
  if (found == table->end()) found = table->emplace(std::string(text), c_text(text)).first;
  return found->second.c_str();
}

}  // namespace

extern "C" {

uint64_t quorvandel_rows_count(quorvandel_rows* rows) {
  return quietly<uint64_t>(0, [&]() -> uint64_t { return lookup_handle(rows) ? rows->rows.rows.size() : 0; });
}

uint64_t quorvandel_rows_column_count(quorvandel_rows* rows) {
  return quietly<uint64_t>(0, [&]() -> uint64_t { return lookup_handle(rows) ? rows->columns->names.size() : 0; });
}

const char* quorvandel_rows_column_name(quorvandel_rows* rows, uint64_t column) {
  return quietly<const char*>(nullptr, [&]() -> const char* {
    if (!lookup_handle(rows)) return nullptr;
    const std::vector<std::string>& names = rows->columns->names;
    return column < names.size() ? names[column].c_str() : nullptr;
  });
}

const char* quorvandel_rows_column_type(quorvandel_rows* rows, uint64_t column) {
  return quietly<const char*>(nullptr, [&]() -> const char* {
    if (!lookup_handle(rows)) return nullptr;
    const std::vector<std::string>& types = rows->columns->types;
    return column < types.size() ? types[column].c_str() : nullptr;
  });
}

int64_t quorvandel_rows_affected(quorvandel_rows* rows) {
  return quietly<int64_t>(-1, [&]() -> int64_t {
    // -1 stands for both a dead handle and a result without an affected count; a count of 0 is
    // returned as 0.
    if (!lookup_handle(rows) || !rows->rows.affected) return -1;
    const std::uint64_t n = *rows->rows.affected;
    // Saturates instead of wrapping: 2^63 would otherwise come out negative, and could be mistaken
    // for the -1 above.
    return n >= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                : static_cast<int64_t>(n);
  });
}

uint64_t quorvandel_rows_total(quorvandel_rows* rows) {
  return quietly<uint64_t>(0, [&]() -> uint64_t { return lookup_handle(rows) ? rows->rows.total : 0; });
}

int32_t quorvandel_rows_more(quorvandel_rows* rows) {
  // The conditional applies to the whole && expression, so a dead handle gives 0 without rows
  // being read.
  return quietly<int32_t>(0, [&]() -> int32_t { return lookup_handle(rows) && rows->rows.more ? 1 : 0; });
}

uint64_t quorvandel_rows_elapsed_us(quorvandel_rows* rows) {
  return quietly<uint64_t>(0, [&]() -> uint64_t {
    if (!lookup_handle(rows)) return 0;
    // Negative durations count as 0, and the division drops the remainder: 2999 gives 2.
    return static_cast<uint64_t>(std::max<std::int64_t>(rows->rows.elapsed.count(), 0) / 1000);
  });
}

const char* quorvandel_rows_tag(quorvandel_rows* rows) {
  return quietly<const char*>(nullptr,
                              [&]() -> const char* { return lookup_handle(rows) ? rows->rows.tag.c_str() : nullptr; });
}

const char* quorvandel_rows_json(quorvandel_rows* rows, uint64_t* length) {
  // Cleared before anything can fail, so a null result always comes with a length of 0.
  if (length) *length = 0;
  return quietly<const char*>(nullptr, [&]() -> const char* {
    if (!lookup_handle(rows)) return nullptr;
    // Converted once and stored in the handle. Rebuilding it on each call would invalidate the
    // pointer an earlier call returned.
    if (!rows->json) {
      std::string json = driver::wire::rows_to_json(rows->rows);
      // A NUL inside the JSON would cut it short for a caller that reads it as a C string, so such
      // a text is replaced as a whole by the valid JSON "null".
      rows->json = json.find('\0') == std::string::npos ? std::move(json) : std::string("null");
    }
    if (length) *length = rows->json->size();
    return rows->json->c_str();
  });
}

void quorvandel_rows_free(quorvandel_rows* rows) {
  quietly(0, [&] {
    free_rows_handle(rows);
    return 0;
  });
}

int32_t quorvandel_value_type(quorvandel_rows* rows, uint64_t row, uint64_t column) {
  return quietly<int32_t>(0, [&]() -> int32_t {
    const DValue* v = value_at(rows, row, column);
    // The kind's number is the public type code. A missing cell gives 0, the same as a NULL value.
    return v ? static_cast<int32_t>(v->kind()) : 0;
  });
}

int64_t quorvandel_value_int(quorvandel_rows* rows, uint64_t row, uint64_t column) {
  return quietly<int64_t>(0, [&]() -> int64_t {
    const DValue* v = value_at(rows, row, column);
    if (!v) return 0;
    if (v->kind() == DValue::Kind::Integer) return v->as_integer();
    if (v->kind() != DValue::Kind::Real) return 0;
    const double d = v->as_real();
    // NaN passes neither range test below, and converting it to an integer is undefined in C++.
    if (std::isnan(d)) return 0;
    // The literal is 2^63, one more than the largest int64_t; that maximum itself has no exact
    // double. Values from there on must be caught before the cast, which is undefined outside the
    // range.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    // Cuts toward zero: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<int64_t>(d);
  });
}

double quorvandel_value_real(quorvandel_rows* rows, uint64_t row, uint64_t column) {
  return quietly<double>(0.0, [&]() -> double {
    const DValue* v = value_at(rows, row, column);
    if (!v) return 0.0;
    if (v->kind() == DValue::Kind::Real) return v->as_real();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (v->kind() == DValue::Kind::Integer) return static_cast<double>(v->as_integer());
    return 0.0;
  });
}

const void* quorvandel_value_bytes(quorvandel_rows* rows, uint64_t row, uint64_t column, uint64_t* length) {
  if (length) *length = 0;
  return quietly<const void*>(nullptr, [&]() -> const void* {
    const DValue* v = value_at(rows, row, column);
    if (!v || (v->kind() != DValue::Kind::Text && v->kind() != DValue::Kind::Blob)) return nullptr;
    if (length) *length = v->bytes().size();
    // Points into the stored value without a copy, so it is valid only while the result handle
    // lives.
    return v->bytes().data();
  });
}

int32_t quorvandel_in_transaction(quorvandel_conn* conn) {
  return quietly<int32_t>(0, [&]() -> int32_t {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    return db && connection_of(conn->state, db).engine().in_transaction() ? 1 : 0;
  });
}

int32_t quorvandel_txn_begin(quorvandel_conn* conn, quorvandel_txn** txn, quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    // The out-parameter is checked before BEGIN runs; otherwise a transaction could be opened with
    // no handle to end it.
    if (!db || !txn) return invalid("quorvandel_txn_begin", error);
    driver::Outcome<void> begun = connection_of(conn->state, db).execute_batch("BEGIN");
    if (!begun) return failed(error, begun.error(), false);
    *txn = made(std::unique_ptr<quorvandel_txn>(new quorvandel_txn{conn->state, HandleTag::Transaction, false}));
    return 0;
  });
}

int32_t quorvandel_txn_execute(quorvandel_txn* txn, const char* sql, uint64_t* affected, quorvandel_error** error) {
  return shielded(error, [&] {
    quorvandel_db* db = lookup_handle(txn) ? database_of(txn->state) : nullptr;
    if (!db || !is_utf8_text(sql)) return invalid("quorvandel_txn_execute", error);
    // Once finished, the connection may be in a later transaction, and a statement sent through
    // this handle would land in it.
    if (txn->finished) return failed(error, finished_error(), false);
    driver::Connection c = connection_of(txn->state, db);
    driver::Outcome<driver::rows::Rows> got = c.query(sql, {}, 0);
    // A failed statement ends the transaction: everything done so far is rolled back and the
    // handle is marked finished. The outcome of the ROLLBACK is ignored, so the caller receives
    // the statement's own error.
    if (!got) {
      (void)c.execute_batch("ROLLBACK");
      txn->finished = true;
      return failed(error, got.error(), true);
    }
    // Written only on success; a statement without a count gives 0.
    if (affected) *affected = got->affected.value_or(0);
    return 0;
  });
}

int32_t quorvandel_txn_commit(quorvandel_txn* txn, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(txn)) return invalid("quorvandel_txn_commit", error);
    if (txn->finished) return failed(error, finished_error(), false);
    quorvandel_db* db = database_of(txn->state);
    if (!db) return invalid("quorvandel_txn_commit", error);
    // Marked before the commit runs, so whatever its outcome a second commit is refused and
    // freeing the handle sends no ROLLBACK.
    txn->finished = true;
    driver::Outcome<void> committed = connection_of(txn->state, db).commit_batch();
    return committed ? 0 : failed(error, committed.error(), false);
  });
}

void quorvandel_txn_rollback(quorvandel_txn* txn) {
  quietly(0, [&] {
    if (!lookup_handle(txn)) return 0;
    // Taken out of the live handles and stripped of its tag before the memory goes, so that
    // lookup_handle no longer finds it.
    unregister_handle(txn);
    txn->tag = HandleTag{};
    // After a commit or a failed statement there is nothing left to undo here, and only the handle
    // is freed.
    if (!txn->finished)
      if (quorvandel_db* db = database_of(txn->state)) (void)connection_of(txn->state, db).execute_batch("ROLLBACK");
    delete txn;
    return 0;
  });
}

int32_t quorvandel_error_status(quorvandel_error* error) {
  return quietly<int32_t>(12, [&]() -> int32_t { return lookup_handle(error) ? static_cast<int32_t>(error->status) : 12; });
}

const char* quorvandel_error_message(quorvandel_error* error) {
  return quietly<const char*>(nullptr, [&]() -> const char* { return lookup_handle(error) ? error->message.c_str() : nullptr; });
}

const char* quorvandel_error_detail(quorvandel_error* error) {
  return quietly<const char*>(nullptr, [&]() -> const char* {
    // Detail is optional: null means either that the error has none or that the handle is not
    // live. The feature below follows the same rule.
    return lookup_handle(error) && error->detail ? error->detail->c_str() : nullptr;
  });
}

const char* quorvandel_error_feature(quorvandel_error* error) {
  return quietly<const char*>(nullptr, [&]() -> const char* {
    return lookup_handle(error) && error->feature ? error->feature->c_str() : nullptr;
  });
}

int32_t quorvandel_error_offset(quorvandel_error* error) {
  return quietly<int32_t>(-1, [&]() -> int32_t { return lookup_handle(error) ? error->offset : -1; });
}

void quorvandel_error_free(quorvandel_error* error) {
  quietly(0, [&] {
    free_handle(error);
    return 0;
  });
}

uint64_t quorvandel_capability_count(void) { return driver::capability::CAPABILITIES.size(); }

int32_t quorvandel_capability(uint64_t index, const char** name, int32_t* support, const char** description) {
  return quietly<int32_t>(12, [&]() -> int32_t {
    // Valid indexes run from 0 to the count minus 1. For any other index the out-parameters are
    // left untouched.
    if (index >= driver::capability::CAPABILITIES.size()) return 12;
    const driver::capability::Capability& c = driver::capability::CAPABILITIES[index];
    // The caller gets a lasting, terminated copy that does not depend on how the capability table
    // stores its text.
    if (name) *name = lasting_c_text(c.name);
    if (description) *description = lasting_c_text(c.description);
    if (support) *support = c.support;
    return 0;
  });
}

int32_t quorvandel_supports(const char* name) {
  return quietly<int32_t>(-2, [&]() -> int32_t {
    if (!is_utf8_text(name)) return -2;
    const std::int32_t s = driver::capability::supports(name);
    // An answer of 2 from the capability lookup is reported as -2, the same as an unreadable name;
    // other answers pass through unchanged.
    return s == 2 ? -2 : s;
  });
}

}  // extern "C"
