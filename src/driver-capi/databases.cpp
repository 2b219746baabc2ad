// Opening, closing and connecting, the whole-database calls and the
// per-connection counters.
#include <limits>

#include "base/version.h"
#include "driver-capi/handles.h"
#include "driver-capi/shield.h"
#include "driver/connection.h"

using namespace qv;
using namespace qv::capi;

namespace {

// Single bits, so a caller can combine them: 5 asks for create and detailed errors.
constexpr std::uint32_t kCreate = 1, kReadOnly = 2, kDetailed = 4;

// The common body of the three open calls, which differ only in whether they bring a key or a
// timeout. The handle is written to *out as the last step, so on a failure the caller's pointer is
// left as it was.
std::int32_t open_database(std::string_view function, const char* path, std::uint32_t flags,
                           std::optional<EncryptionKey> key, std::optional<std::uint32_t> busy_ms, quorvandel_db** out,
                           quorvandel_error** error) {
  if (!is_utf8_text(path) || !out) return invalid(function, error);
  driver::DatabaseOptions options;
  options.frames = 4096;
  options.create = flags & kCreate;
  options.read_only = flags & kReadOnly;
  options.detailed_errors = flags & kDetailed;
  options.key = std::move(key);
  // An absent timeout leaves the default of the options in force, while a given 0 is passed on as
  // 0; the optional keeps the two apart.
  if (busy_ms) options.busy_timeout = std::chrono::milliseconds(*busy_ms);
  driver::Outcome<driver::Database> db = driver::Database::open(path, std::move(options));
  if (!db) return failed(error, db.error(), flags & kDetailed);
  // Taken while db still holds the database, because building the handle moves it out.
  driver::CancelHandle cancel = db->cancel_handle();
  auto handle = std::unique_ptr<quorvandel_db>(
      new quorvandel_db{std::move(*db), std::move(cancel), c_text(path), 0, 1, HandleTag::Database});
  *out = made(std::move(handle));
  return 0;
}

}  // namespace

extern "C" {

int32_t quorvandel_open(const char* path, uint32_t flags, quorvandel_db** db, quorvandel_error** error) {
  return shielded(error, [&] { return open_database("quorvandel_open", path, flags, std::nullopt, std::nullopt, db, error); });
}

int32_t quorvandel_open_with_key(const char* path, uint32_t flags, const char* key, quorvandel_db** db,
                                 quorvandel_error** error) {
  return shielded(error, [&] {
    // A null key is accepted and opens the database with no key at all; only a key that is present
    // but not UTF-8 text is refused here.
    if (key && !is_utf8_text(key)) return invalid("quorvandel_open_with_key", error);
    std::optional<EncryptionKey> parsed;
    if (key) parsed = EncryptionKey::parse(std::string_view(key));
    return open_database("quorvandel_open_with_key", path, flags, std::move(parsed), std::nullopt, db, error);
  });
}

int32_t quorvandel_open_with_timeout(const char* path, uint32_t flags, uint32_t busy_timeout_ms, quorvandel_db** db,
                                     quorvandel_error** error) {
  return shielded(error, [&] {
    return open_database("quorvandel_open_with_timeout", path, flags, std::nullopt, busy_timeout_ms, db, error);
  });
}

// Connections have to be freed first, because the state of each one keeps a pointer to this
// handle. A refused close frees nothing, so it can be tried again once they are gone.
int32_t quorvandel_close(quorvandel_db* db, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(db)) return invalid("quorvandel_close", error);
    if (db->open_connections != 0)
      return failed(error,
                    driver::error::Error::of(driver::Status::InvalidState,
                                             "this database still has " + std::to_string(db->open_connections) +
                                                 " connection(s) open; free them before closing it."),
                    false);
    free_handle(db);
    return 0;
  });
}

int32_t quorvandel_connect(quorvandel_db* db, quorvandel_conn** conn, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(db) || !conn) return invalid("quorvandel_connect", error);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::unique_ptr<driver::Database> own;
    // A database in a file is reopened, which gives the connection a Database of its own. For one
    // in memory own stays null, and the state has only the handle's database to work with. A
    // failed reopen returns before any counter has moved.
    if (!db->database.in_memory()) {
      driver::Outcome<driver::Database> reopened = db->database.reopen();
      if (!reopened) return failed(error, reopened.error(), false);
      own = std::make_unique<driver::Database>(std::move(*reopened));
    }
    // The state takes the session number as it stands and the counter moves on afterwards, so
    // successive connections get successive numbers.
    auto state = std::shared_ptr<db::ConnState>(new db::ConnState{db, db->next_session, std::move(own)});
    if (db->next_session != kMax) ++db->next_session;
    // Both counters stop at the maximum. A count of open connections that wrapped to 0 would let
    // quorvandel_close free a database still in use.
    if (db->open_connections != kMax) ++db->open_connections;
    *conn = made(std::unique_ptr<quorvandel_conn>(new quorvandel_conn{std::move(state), HandleTag::Connection}));
    return 0;
  });
}

// There is no error parameter, so the caller learns nothing of a failure here.
void quorvandel_conn_free(quorvandel_conn* conn) {
  quietly(0, [&] {
    free_handle(conn);
    return 0;
  });
}

// The pointer leads into the handle's own string: the caller must not free it, and it is good only
// until the database is closed.
const char* quorvandel_path(quorvandel_db* db) {
  return quietly<const char*>(nullptr, [&]() -> const char* { return lookup_handle(db) ? db->path.c_str() : nullptr; });
}

int32_t quorvandel_checkpoint(quorvandel_db* db, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(db)) return invalid("quorvandel_checkpoint", error);
    driver::Outcome<void> done = db->database.checkpoint();
    return done ? 0 : failed(error, done.error(), false);
  });
}

int32_t quorvandel_integrity_check(quorvandel_db* db, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(db)) return invalid("quorvandel_integrity_check", error);
    driver::Outcome<void> done = db->database.integrity_check();
    return done ? 0 : failed(error, done.error(), false);
  });
}

int32_t quorvandel_backup_to(quorvandel_db* db, const char* destination, quorvandel_error** error) {
  return shielded(error, [&] {
    if (!lookup_handle(db) || !is_utf8_text(destination)) return invalid("quorvandel_backup_to", error);
    driver::Outcome<void> done = db->database.backup_to(destination);
    return done ? 0 : failed(error, done.error(), false);
  });
}

// The handle is looked up before its state is read. A handle that is refused, or that leads to no
// database, gives 0, which the caller cannot tell from a real 0.
int64_t quorvandel_last_insert_rowid(quorvandel_conn* conn) {
  return quietly<int64_t>(0, [&]() -> int64_t {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    return db ? connection_of(conn->state, db).last_insert_rowid() : 0;
  });
}

uint64_t quorvandel_schema_cookie(quorvandel_conn* conn) {
  return quietly<uint64_t>(0, [&]() -> uint64_t {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    if (!db) return 0;
    driver::Outcome<std::uint64_t> cookie = connection_of(conn->state, db).schema_cookie();
    // An error while reading the cookie is dropped and also becomes 0, since this call has no way
    // to hand it back.
    return cookie ? *cookie : 0;
  });
}

uint64_t quorvandel_total_changes(quorvandel_conn* conn) {
  return quietly<uint64_t>(0, [&]() -> uint64_t {
    quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
    return db ? connection_of(conn->state, db).total_changes() : 0;
  });
}

const char* quorvandel_version(void) {
  // Built on the first call and kept until the process ends, so the returned pointer stays good
  // and is not the caller's to free. The language makes this initialisation happen once even when
  // threads race to it.
  static const std::string text = c_text("quorvandel-driver " + std::string(kSystemVersion) + " (engine " +
                                         std::string(kSystemVersion) + ")");
  return text.c_str();
}

int32_t quorvandel_abi_version(void) { return 1003000; }

}  // extern "C"
