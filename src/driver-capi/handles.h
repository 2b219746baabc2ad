#pragma once
// The handles of the C interface and the one registry every call checks them
// against, so that a null, freed or wrong-kind handle gives a status and an
// error record instead of a crash.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver-capi/handle_registry.h"
#include "driver-capi/quorvandel.h"
#include "driver/connection.h"
#include "driver/database.h"
#include "driver/rows.h"
#include "driver/statement.h"

namespace qv::capi {

// "TVB" and the kind digit, the first letter in the most significant byte.
enum class HandleTag : std::uint32_t {
  Database = 0x54564231,
  Connection = 0x54564232,
  Transaction = 0x54564233,
  Statement = 0x54564234,
  Rows = 0x54564235,
  Error = 0x54564236,
};

void register_handle(const void* handle, HandleTag tag);
void unregister_handle(const void* handle);
// Marks a handle freed while its block stays for another handle of the same
// address: lookups fail as for an unregistered one, and registering it again
// takes its entry back.
void retire_handle(const void* handle);
inline bool registered_as(const void* handle, HandleTag tag) {
  return handle_registry().holds(reinterpret_cast<std::uintptr_t>(handle), static_cast<HandleRegistry::Kind>(tag));
}

// A NUL-terminated copy; a NUL inside becomes "?".
std::string c_text(std::string_view text);

// The texts a rows handle gives for its columns, made from the columns the
// rows carry (`source`); the rows handles of one statement share them while
// its columns stay the same.
struct ColumnTexts {
  std::vector<std::pair<std::string, std::string>> source;
  std::vector<std::string> names;
  std::vector<std::string> types;
};
std::shared_ptr<const ColumnTexts> column_texts(const std::vector<std::pair<std::string, std::string>>& columns);

struct RowsSpare;

namespace db {
// One connection's state, held by its connection handle and by every
// statement and transaction handle made from it; the last holder lowers its
// database's count of open connections.
struct ConnState {
  quorvandel_db* database;
  std::uint64_t session;
  // A connection of a database file has an engine of its own on that file,
  // so that its transaction and what it reads are its own; those of an
  // in-memory database share the database's engine, each its own session.
  std::unique_ptr<driver::Database> own;
  ~ConnState();
};
}  // namespace db

}  // namespace qv::capi

struct quorvandel_db {
  qv::driver::Database database;
  qv::driver::CancelHandle cancel;
  std::string path;
  std::uint64_t open_connections = 0;
  std::uint64_t next_session = 1;
  qv::capi::HandleTag tag = qv::capi::HandleTag::Database;
};

struct quorvandel_conn {
  std::shared_ptr<qv::capi::db::ConnState> state;
  qv::capi::HandleTag tag = qv::capi::HandleTag::Connection;
};

struct quorvandel_txn {
  std::shared_ptr<qv::capi::db::ConnState> state;
  qv::capi::HandleTag tag = qv::capi::HandleTag::Transaction;
  bool finished = false;
};

struct quorvandel_stmt {
  std::string sql;
  std::vector<qv::driver::value::Value> bound;
  std::shared_ptr<qv::capi::db::ConnState> state;
  // The driver connection the compiled statement runs on, held where the
  // statement's pointer to it stays good, and the statement itself: every
  // run binds into it and steps it, binding again only after a schema change.
  std::unique_ptr<qv::driver::Connection> connection;
  std::optional<qv::driver::Statement> compiled;
  // The column texts of the last run, and the last rows handle freed, which
  // the next run fills again instead of making one.
  std::shared_ptr<const qv::capi::ColumnTexts> columns;
  std::shared_ptr<qv::capi::RowsSpare> spare;
  qv::capi::HandleTag tag = qv::capi::HandleTag::Statement;
  std::uint32_t parameter_count = 0;
};

struct quorvandel_rows {
  // The tag text holds letters, a blank and digits, never a NUL: its bytes
  // are handed out as they are.
  qv::driver::rows::Rows rows;
  std::shared_ptr<const qv::capi::ColumnTexts> columns;
  std::optional<std::string> json;
  // The spare of the statement that made the handle, where freeing it puts
  // it when the spare is empty; none for rows of literal text and once the
  // statement is freed.
  std::weak_ptr<qv::capi::RowsSpare> home;
  qv::capi::HandleTag tag = qv::capi::HandleTag::Rows;
};

struct quorvandel_error {
  std::string message;
  std::optional<std::string> feature;
  std::optional<std::string> detail;
  qv::capi::HandleTag tag = qv::capi::HandleTag::Error;
  std::uint32_t status = 0;
  std::int32_t offset = -1;
};

// Rows of parameters read from a Python sequence; never registered.
struct quorvandel_params {
  std::vector<std::vector<qv::driver::value::Value>> rows;
  const void* sequence = nullptr;
};

namespace qv::capi {

// A statement's last freed rows handle, retired, its storage kept for the
// statement's next run; it lives as long as the statement.
struct RowsSpare {
  RowsSpare() = default;
  RowsSpare(const RowsSpare&) = delete;
  RowsSpare& operator=(const RowsSpare&) = delete;
  ~RowsSpare();
  std::unique_ptr<quorvandel_rows> handle;
};

// The rows handle of collected rows (statements.cpp).
quorvandel_rows* rows_handle(driver::rows::Rows rows);
// Frees a rows handle: into its statement's spare when that is empty, else
// for good.
void free_rows_handle(quorvandel_rows* rows);
// quorvandel_stmt_execute_many from step 5 on, with rows already read. A row
// with more values than the statement's parameters is refused; with
// `whole_rows` one with fewer too (Python's rows bind every parameter).
std::int32_t run_param_rows(quorvandel_stmt* stmt, quorvandel_db* db, const driver::ParamRows& rows,
                            std::uint64_t* affected, quorvandel_error** error, bool whole_rows = false);

template <typename H>
constexpr HandleTag tag_of();
template <> constexpr HandleTag tag_of<quorvandel_db>() { return HandleTag::Database; }
template <> constexpr HandleTag tag_of<quorvandel_conn>() { return HandleTag::Connection; }
template <> constexpr HandleTag tag_of<quorvandel_txn>() { return HandleTag::Transaction; }
template <> constexpr HandleTag tag_of<quorvandel_stmt>() { return HandleTag::Statement; }
template <> constexpr HandleTag tag_of<quorvandel_rows>() { return HandleTag::Rows; }
template <> constexpr HandleTag tag_of<quorvandel_error>() { return HandleTag::Error; }

// The handle when it is registered with its kind's tag and holds it; else null.
template <typename H>
H* lookup_handle(H* handle) {
  if (!handle || !registered_as(handle, tag_of<H>())) return nullptr;
  return handle->tag == tag_of<H>() ? handle : nullptr;
}

// Registers a new handle and hands it out.
template <typename H>
H* made(std::unique_ptr<H> handle) {
  register_handle(handle.get(), tag_of<H>());
  return handle.release();
}

// Unregisters, clears the tag and releases; nothing for a bad handle.
template <typename H>
void free_handle(H* handle) {
  if (!lookup_handle(handle)) return;
  unregister_handle(handle);
  handle->tag = HandleTag{};
  delete handle;
}

// The error record of a failure, when the caller asked for one.
void set_error_out(quorvandel_error** out, const driver::error::Error& error, bool keep_detail);
driver::error::Error invalid_handle_error(std::string_view function);
// Status 12 with the handle message for that function.
std::int32_t invalid(std::string_view function, quorvandel_error** out);
// The failure's status, its record handed out.
std::int32_t failed(quorvandel_error** out, const driver::error::Error& error, bool keep_detail);

bool is_utf8_text(const char* text);

// The database a connection state leads to, when still registered.
quorvandel_db* database_of(const std::shared_ptr<db::ConnState>& state);
// The driver connection of a connection state on its database, for one call.
driver::Connection connection_of(const std::shared_ptr<db::ConnState>& state, quorvandel_db* db);

}  // namespace qv::capi
