/*
 * Runs SQL through SQLite and copies the results into cells that no longer depend on the
 * statement. Database::prepare gives each Statement its handle together with the outcome of
 * compiling it; binding and stepping then record their failures in the same status, and next()
 * yields no rows while that status is an error. Database::query and Database::execute are built on
 * this path, so they check the status after the rows have run out. Beside it, show and printable
 * render values for messages, and pinned_clock supplies connections with a fixed time.
 */
#include "base/testing/sqlite_oracle.h"

#include <sqlite3.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <type_traits>
#include <utility>

namespace qv::oracle {

bool operator==(const Cell& a, const Cell& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::Integer: return a.integer == b.integer;
    // Comparing bits makes 0.0 and -0.0 differ and lets a NaN equal one with the same bits; == on
    // doubles does the reverse in both cases.
    case Type::Real: return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real);
    case Type::Text:
    case Type::Blob: return a.bytes == b.bytes;
    case Type::Null: return true;
  }
  return false;
}

namespace {

// Texts and blobs longer than this are shown cut, with their length.
constexpr std::size_t kShownBytes = 200;

std::string shown_real(double r) {
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // unequal finite values never look alike. 64 bytes hold the longest such form. The search below
  // includes 'n' so that inf and nan get no ".0".
  const auto end = std::to_chars(buf, buf + sizeof buf, r).ptr;
  std::string out(buf, end);
  // 1.0 is shown so, not as "1", which reads like the INTEGER.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

std::string shown_text(std::string_view s) {
  // The cut counts raw bytes before escaping, so the shown text can be longer than 200 characters.
  // A UTF-8 sequence split by the cut does no harm, as its bytes are escaped one by one.
  std::string out = "'" + printable(s.substr(0, kShownBytes)) + "'";
  if (s.size() > kShownBytes) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string shown_blob(std::string_view s) {
  std::string out = "x'";
  // Each byte takes two hex digits, so half the limit gives the same 200 characters. The loop
  // variable is unsigned because a negative char would be widened and print as ffffffxx.
  for (unsigned char c : s.substr(0, kShownBytes / 2)) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  out += "'";
  if (s.size() > kShownBytes / 2) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Call this straight after the SQLite call that returned rc: the extended code, message and offset
// are read from the connection, where a later call may replace them. Without a connection only rc
// itself is available.
Status status_of(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return {};
  Status s;
  // The low byte of an extended code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) gives 19
  // (SQLITE_CONSTRAINT).
  s.code = rc & 0xff;
  s.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  s.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  s.offset = db ? sqlite3_error_offset(db) : -1;
  return s;
}

Cell cell_at(sqlite3_stmt* stmt, int column) {
  Cell c;
  // The cast requires Type's values to equal SQLite's type codes. The type is read before any
  // value, because SQLite leaves it undefined after a conversion.
  c.type = static_cast<Type>(sqlite3_column_type(stmt, column));
  switch (c.type) {
    case Type::Integer: c.integer = sqlite3_column_int64(stmt, column); break;
    case Type::Real: c.real = sqlite3_column_double(stmt, column); break;
    case Type::Text: {
      // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
      // Using the count keeps any NUL bytes inside the text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      if (p) c.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    }
    case Type::Blob: {
      // SQLite returns a null pointer for a zero-length blob, which then leaves bytes empty.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      if (p) c.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    }
    case Type::Null: break;
  }
  return c;
}

// A copy of the default file system whose clock stands still at one
// instant; one is registered per instant asked for and kept for the run.
struct PinnedClock {
  sqlite3_vfs vfs;  // first, so that the callbacks find the instant from the vfs pointer
  std::int64_t now_ms;
  // vfs.zName points here, so the object must stay at its address. The prefix takes 16 characters
  // and a 64-bit number at most 20, which fits with the terminator.
  char name[48];
};
// Casting the vfs pointer back to PinnedClock is defined only for a standard-layout type, whose
// address is that of its first member.
static_assert(std::is_standard_layout_v<PinnedClock>);

const char* pinned_clock(std::int64_t now_ms) {
  static std::mutex mutex;
  static std::map<std::int64_t, std::unique_ptr<PinnedClock>> clocks;
  // Held through lookup and registration, so two threads asking for the same instant cannot both
  // build and register a clock.
  std::lock_guard lock(mutex);
  auto& clock = clocks[now_ms];
  if (!clock) {
    clock = std::make_unique<PinnedClock>();
    // The copy brings the default file callbacks along, so files are handled as usual and only the
    // two time callbacks differ.
    clock->vfs = *sqlite3_vfs_find(nullptr);
    clock->now_ms = now_ms;
    std::snprintf(clock->name, sizeof clock->name, "qv_oracle_clock_%lld", static_cast<long long>(now_ms));
    clock->vfs.zName = clock->name;
    clock->vfs.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* out) {
      *out = reinterpret_cast<PinnedClock*>(vfs)->now_ms;
      return SQLITE_OK;
    };
    // The same instant in days. SQLite counts both forms from the Julian day epoch, so now_ms is
    // not Unix time: 1970-01-01 00:00 UTC is 210866760000000 ms, or day 2440587.5.
    clock->vfs.xCurrentTime = [](sqlite3_vfs* vfs, double* out) {
      *out = static_cast<double>(reinterpret_cast<PinnedClock*>(vfs)->now_ms) / 86400000.0;
      return SQLITE_OK;
    };
    // The 0 keeps this from becoming the default, so connections that do not name it keep the real
    // clock. SQLite holds on to the pointer, which is why clocks are never erased from the map.
    sqlite3_vfs_register(&clock->vfs, 0);
  }
  return clock->name;
}

void subtype_of(sqlite3_context* context, int, sqlite3_value** argv) {
  // argv[0] exists on every call because the function is registered with exactly one argument.
  sqlite3_result_int(context, static_cast<int>(sqlite3_value_subtype(argv[0])));
}

}  // namespace

// Escapes every byte outside printable ASCII on its own, whatever the encoding: a newline becomes
// \x0A and a UTF-8 é becomes \xC3\xA9.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string show(const Cell& cell) {
  switch (cell.type) {
    case Type::Integer: return "INTEGER " + std::to_string(cell.integer);
    case Type::Real: return "REAL " + shown_real(cell.real);
    case Type::Text: return "TEXT " + shown_text(cell.bytes);
    case Type::Blob: return "BLOB " + shown_blob(cell.bytes);
    case Type::Null: return "NULL";
  }
  return "?";
}

std::string show(const Row& row) {
  std::string out = "(";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + show(row[i]);
  return out + ")";
}

std::ostream& operator<<(std::ostream& out, const Cell& cell) { return out << show(cell); }

std::ostream& operator<<(std::ostream& out, const Status& status) {
  if (status.ok()) return out << "ok";
  out << "error " << status.code << " (" << status.extended_code << ") '" << status.message << "'";
  if (status.offset >= 0) out << " at " << status.offset;
  return out;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), status_(std::move(other.status_)),
      consumed_(other.consumed_), done_(other.done_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    // The source is left without a handle, so its destructor finalizes nothing and the statement
    // is released once.
    stmt_ = std::exchange(other.stmt_, nullptr);
    status_ = std::move(other.status_);
    consumed_ = other.consumed_;
    done_ = other.done_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Giving 0 without a statement also makes the loops over columns in the other methods run zero
// times.
int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::vector<std::string> Statement::column_names() const {
  std::vector<std::string> out;
  for (int i = 0; i < column_count(); ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    out.emplace_back(name ? name : "");
  }
  return out;
}

std::vector<std::optional<std::string>> Statement::declared_types() const {
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < column_count(); ++i) {
    // SQLite knows a declared type only for a result that is directly a table column; an
    // expression such as a + 1 gives null, kept as nullopt.
    const char* type = sqlite3_column_decltype(stmt_, i);
    out.push_back(type ? std::optional<std::string>(type) : std::nullopt);
  }
  return out;
}

int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

// Keeps the first failure only, so a chain of binds reports the one that went wrong first. next()
// then refuses to step until reset() clears the status.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && status_.ok()) status_ = status_of(db_, rc);
}

Statement& Statement::bind(int index, const Cell& value) {
  if (!stmt_) return *this;
  // The length is passed explicitly, so a text with NUL bytes inside is bound whole.
  const int size = static_cast<int>(value.bytes.size());
  switch (value.type) {
    case Type::Integer: note_bind(sqlite3_bind_int64(stmt_, index, value.integer)); break;
    case Type::Real: note_bind(sqlite3_bind_double(stmt_, index, value.real)); break;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the cell may be a
    // temporary.
    case Type::Text: note_bind(sqlite3_bind_text(stmt_, index, value.bytes.data(), size, SQLITE_TRANSIENT)); break;
    case Type::Blob: note_bind(sqlite3_bind_blob(stmt_, index, value.bytes.data(), size, SQLITE_TRANSIENT)); break;
    case Type::Null: note_bind(sqlite3_bind_null(stmt_, index)); break;
  }
  return *this;
}

Statement& Statement::bind(std::string_view name, const Cell& value) {
  if (!stmt_) return *this;
  // The name must carry its prefix as written in the SQL, such as ":id". The temporary string
  // supplies the terminating NUL that a string_view does not promise.
  const int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) {
    // Built by hand because a failed lookup is not an error to SQLite and leaves nothing on the
    // connection to read.
    if (status_.ok()) status_ = {SQLITE_RANGE, SQLITE_RANGE, "no parameter named " + std::string(name), -1};
    return *this;
  }
  return bind(index, value);
}

Statement& Statement::bind_all(std::span<const Cell> values) {
  // Parameters are numbered from 1. A value beyond the last parameter makes SQLite return
  // SQLITE_RANGE, which ends up in the status.
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

Statement& Statement::bind_text16(int index, std::string_view utf16_bytes) {
  if (stmt_) {
    // The size is in bytes, not in 16-bit units: two ASCII letters take 4.
    note_bind(sqlite3_bind_text16(stmt_, index, utf16_bytes.data(), static_cast<int>(utf16_bytes.size()),
                                  SQLITE_TRANSIENT));
  }
  return *this;
}

std::optional<Row> Statement::next() {
  // After the last row SQLite would start over; a statement stays at its end
  // until reset.
  if (!stmt_ || !status_.ok() || done_) return std::nullopt;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < column_count(); ++i) row.push_back(cell_at(stmt_, i));
    return row;
  }
  // Set for a failure as well as for the end. status_of turns SQLITE_DONE into an ok status, so
  // the status is what tells the two apart once nullopt is returned.
  done_ = true;
  status_ = status_of(db_, rc);
  return std::nullopt;
}

std::vector<Row> Statement::rest() {
  std::vector<Row> rows;
  while (auto row = next()) rows.push_back(std::move(*row));
  return rows;
}

void Statement::reset() {
  if (!stmt_) return;
  // The returned code is ignored, as it only repeats the failure of the last step. Bindings
  // survive a reset, and SQLite accepts new ones on a stepped statement only after it.
  sqlite3_reset(stmt_);
  status_ = {};
  done_ = false;
}

void Statement::clear_bindings() {
  if (stmt_) sqlite3_clear_bindings(stmt_);
}

// ---- Database ----

Database::Database(const std::string& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // The create option has no effect on a read-only open.
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  const char* vfs = options.now_ms ? pinned_clock(*options.now_ms) : nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, vfs);
  // A failed open usually still yields a handle, which holds the error message and has to be
  // closed, so db_ is kept in either case.
  open_status_ = status_of(db_, rc);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), open_status_(std::move(other.open_status_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    open_status_ = std::move(other.open_status_);
  }
  return *this;
}

// With statements still open, close_v2 puts off the real close until the last one is finalized, so
// a Statement destroyed after its Database still has a valid handle to finalize.
Database::~Database() { sqlite3_close_v2(db_); }

Status Database::execute(std::string_view sql) {
  // sqlite3_exec's loop, kept here so that an error's offset counts from the
  // start of the whole script.
  std::size_t at = 0;
  while (at < sql.size()) {
    Statement stmt = prepare(sql.substr(at));
    if (!stmt.ok()) {
      Status s = stmt.status();
      // The offset counts from the piece just prepared: an error at 7 in a statement that starts
      // at 20 is reported at 27.
      if (s.offset >= 0) s.offset += static_cast<int>(at);
      return s;
    }
    // Only blanks or comments were left, so there is nothing to step.
    if (stmt.empty()) break;
    // The rows are dropped, but the statement has to be stepped to its end for all its work to be
    // done.
    while (stmt.next()) {
    }
    if (!stmt.ok()) return stmt.status();
    at += stmt.consumed();
  }
  return {};
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Passing the length lets the text be an unterminated view, as in execute. SQLite compiles only
  // the first statement and sets tail just past it.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  const std::size_t consumed = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  return Statement(db_, stmt, status_of(db_, rc), consumed);
}

QueryResult Database::query(std::string_view sql, std::span<const Cell> parameters) {
  QueryResult out;
  Statement stmt = prepare(sql);
  out.columns = stmt.column_names();
  out.declared_types = stmt.declared_types();
  // If preparing failed there is no statement: the calls here do nothing, the rows stay empty, and
  // the status still holds the compile error.
  stmt.bind_all(parameters);
  out.rows = stmt.rest();
  out.status = stmt.status();
  return out;
}

std::vector<std::vector<std::optional<std::string>>> Database::text_rows(std::string_view sql) {
  std::vector<std::vector<std::optional<std::string>>> out;
  Statement stmt = prepare(sql);
  if (stmt.empty()) return out;
  while (sqlite3_step(stmt.stmt_) == SQLITE_ROW) {
    std::vector<std::optional<std::string>> row;
    for (int c = 0; c < stmt.column_count(); ++c) {
      // SQLite does the conversion to text, so the integer 5 arrives as "5". As in cell_at, the
      // text is fetched before its length.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.stmt_, c));
      if (text == nullptr) {
        // An empty optional stands for NULL and stays distinct from an empty string.
        row.emplace_back();
      } else {
        row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.stmt_, c))));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }

// Returns the limit in force before the call; a negative value changes nothing and so just reads
// it.
int Database::set_limit(Limit limit, int value) { return sqlite3_limit(db_, static_cast<int>(limit), value); }

void Database::define_subtype_function(const std::string& name) {
  // SQLITE_SUBTYPE declares that the function looks at its argument's subtype, which SQLite may
  // otherwise not preserve.
  sqlite3_create_function(db_, name.c_str(), 1, SQLITE_UTF8 | SQLITE_SUBTYPE | SQLITE_DETERMINISTIC, nullptr,
                          &subtype_of, nullptr, nullptr);
}

}  // namespace qv::oracle
