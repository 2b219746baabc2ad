#pragma once
// SQLite as an oracle for differential tests: the one handle every layer's
// tests use to ask the SQLite library (linked into tests only) what it makes
// of the same SQL. It opens a database in memory or in a file, executes
// scripts, prepares statements with parameters, and reads rows back typed as
// SQLite reports them (the storage class of each column, TEXT as UTF-8), with
// the result column names and declared types, the primary and extended result
// code with the error text and the byte offset SQLite points at, and
// changes() and total_changes().
//
// Everything here is for tests: failures come back as a Status to compare,
// never as exceptions, and nothing of SQLite's header leaks into the callers.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::oracle {

// SQLite's storage classes, numbered as sqlite3_column_type reports them.
enum class Type : std::uint8_t { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

// One value as SQLite holds it.
struct Cell {
  Type type = Type::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // a TEXT as UTF-8, or a BLOB's bytes

  static Cell null() { return {}; }
  static Cell of_integer(std::int64_t v) { return {Type::Integer, v, 0, {}}; }
  static Cell of_real(double v) { return {Type::Real, 0, v, {}}; }
  static Cell of_text(std::string_view utf8) { return {Type::Text, 0, 0, std::string(utf8)}; }
  static Cell of_blob(std::string_view bytes) { return {Type::Blob, 0, 0, std::string(bytes)}; }

  // The same storage class and the same value. REALs compare bit for bit, so
  // 0.0 and -0.0 differ; 1 and 1.0 differ, and so do NULL and ''.
  friend bool operator==(const Cell& a, const Cell& b);
};
using Row = std::vector<Cell>;

// "NULL", "INTEGER 7", "REAL 0.1" (the shortest text that reads back as the
// same double), "TEXT 'a\x00b'", "BLOB x'00ff'"; long texts and blobs are cut.
std::string show(const Cell& cell);
// "(INTEGER 1, TEXT 'a')".
std::string show(const Row& row);
// The bytes with everything but printable ASCII written as \xNN.
std::string printable(std::string_view bytes);
std::ostream& operator<<(std::ostream& out, const Cell& cell);

// The outcome of opening, preparing, stepping or executing.
struct Status {
  int code = 0;           // the primary result code: 0 is SQLITE_OK, 1 SQLITE_ERROR, 19 SQLITE_CONSTRAINT, ...
  int extended_code = 0;  // the extended code, such as 2067 (SQLITE_CONSTRAINT_UNIQUE)
  std::string message;    // SQLite's error text; empty when ok
  int offset = -1;        // the byte of the SQL text the error points at, or -1 when SQLite names none

  bool ok() const { return code == 0; }
};
std::ostream& operator<<(std::ostream& out, const Status& status);

// The run-time limits of sqlite3_limit, numbered as SQLite numbers them.
enum class Limit : int {
  Length = 0,
  SqlLength = 1,
  Column = 2,
  ExprDepth = 3,
  CompoundSelect = 4,
  VdbeOp = 5,
  FunctionArg = 6,
  Attached = 7,
  LikePatternLength = 8,
  VariableNumber = 9,
  TriggerDepth = 10,
  WorkerThreads = 11,
};

// One prepared statement; it must not outlive its Database.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Of preparing, then of the latest step.
  const Status& status() const { return status_; }
  bool ok() const { return status_.ok(); }
  // The text held no statement, only spaces or comments (or preparing failed).
  bool empty() const { return stmt_ == nullptr; }
  // The bytes of the text this statement took; what follows is the next one.
  std::size_t consumed() const { return consumed_; }

  int column_count() const;
  std::vector<std::string> column_names() const;
  // The declared type of each column that is a table column; none for an
  // expression.
  std::vector<std::optional<std::string>> declared_types() const;
  int parameter_count() const;

  // Parameters count from 1 (?1 is index 1); names keep their sigil (":a").
  // A binding that SQLite refuses shows in status().
  Statement& bind(int index, const Cell& value);
  Statement& bind(std::string_view name, const Cell& value);
  Statement& bind_all(std::span<const Cell> values);
  // A text given in UTF-16 of the machine's byte order, as sqlite3_bind_text16 takes it.
  Statement& bind_text16(int index, std::string_view utf16_bytes);

  // The next row; none at the end or on an error, which status() tells apart.
  std::optional<Row> next();
  // Every row still to come.
  std::vector<Row> rest();
  // Back to the first row; the bindings are kept.
  void reset();
  void clear_bindings();

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, Status status, std::size_t consumed)
      : db_(db), stmt_(stmt), status_(std::move(status)), consumed_(consumed) {}
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
  std::size_t consumed_ = 0;
  bool done_ = false;
};

// A whole statement's outcome.
struct QueryResult {
  Status status;
  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> declared_types;
  std::vector<Row> rows;  // the rows read before an error, if one came
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;  // a missing file is created (ignored when read_only)
  // With a value, SQLite's 'now' is this instant: the Julian day number times
  // 86400000, as its clock reports it. The same value can be given to the
  // engine, so that both sides see one time.
  std::optional<std::int64_t> now_ms;
};

class Database {
 public:
  // A fresh database in memory.
  Database() : Database(":memory:") {}
  explicit Database(const OpenOptions& options) : Database(":memory:", options) {}
  // A file (":memory:" is a memory database); open_status() tells whether it opened.
  explicit Database(const std::string& path, const OpenOptions& options = {});
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const Status& open_status() const { return open_status_; }

  // Every statement of the script in turn, as sqlite3_exec runs it; stops at
  // the first error.
  Status execute(std::string_view sql);
  // The first statement of the text.
  Statement prepare(std::string_view sql);
  // The first statement of the text with ?1, ?2, ... bound to `parameters`,
  // run to its end.
  QueryResult query(std::string_view sql, std::span<const Cell> parameters = {});
  // Every row of the first statement with each column as SQLite renders it
  // as text (sqlite3_column_text): an INTEGER 1 reads "1"; NULL has none.
  std::vector<std::vector<std::optional<std::string>>> text_rows(std::string_view sql);

  // The rows the latest INSERT, UPDATE or DELETE changed, and the count since opening.
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  // The limit before the change.
  int set_limit(Limit limit, int value);
  // A one-argument SQL function `name` returning its argument's subtype
  // (74, 'J', for JSON text), so that a test can tell JSON from plain text.
  void define_subtype_function(const std::string& name);

 private:
  sqlite3* db_ = nullptr;
  Status open_status_;
};

}  // namespace qv::oracle
