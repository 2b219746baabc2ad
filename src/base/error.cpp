/*
 * Turns SQLite result codes into their names, messages and recovery flags, and builds the error
 * value that carries such a code. Two constant tables hold the facts; a lookup tries the extended
 * table first, then the primary row named by the low byte, then the generic error row. An error
 * stores just the integer code and a context allocated when something must be added, so its class,
 * flags and standard text are looked up anew at each query. The factories and chained setters fill
 * that context, and the unwind setters follow a precedence rule kept in its unwind_fixed flag.
 */
#include "base/error.h"

#include <array>

namespace qv {
namespace {

// Indexed by the enumerator's ordinal, so row order must follow PrimaryCode exactly. Ordinal and
// code agree from 0 to 28 and then part: index 29 holds code 100 and index 30 holds code 101. A
// row moved or inserted out of step would give codes the wrong text and flags without a compile
// error.
constexpr std::array<CodeRow, 31> kPrimaryRows{{
    {0, "SQLITE_OK", "not an error", PrimaryCode::Ok, true, true, false},
    {1, "SQLITE_ERROR", "SQL logic error", PrimaryCode::Error, true, true, false},
    {2, "SQLITE_INTERNAL", "internal logic error", PrimaryCode::Internal, false, false, true},
    {3, "SQLITE_PERM", "access permission denied", PrimaryCode::Perm, true, true, false},
    {4, "SQLITE_ABORT", "query aborted", PrimaryCode::Abort, true, true, false},
    {5, "SQLITE_BUSY", "database is locked", PrimaryCode::Busy, true, true, false},
    {6, "SQLITE_LOCKED", "database table is locked", PrimaryCode::Locked, true, true, false},
    {7, "SQLITE_NOMEM", "out of memory", PrimaryCode::NoMem, true, true, false},
    {8, "SQLITE_READONLY", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
    {9, "SQLITE_INTERRUPT", "interrupted", PrimaryCode::Interrupt, true, true, false},
    {10, "SQLITE_IOERR", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {11, "SQLITE_CORRUPT", "database disk image is malformed", PrimaryCode::Corrupt, true, true, false},
    {12, "SQLITE_NOTFOUND", "unknown operation", PrimaryCode::NotFound, true, true, false},
    {13, "SQLITE_FULL", "database or disk is full", PrimaryCode::Full, true, true, true},
    {14, "SQLITE_CANTOPEN", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {15, "SQLITE_PROTOCOL", "locking protocol", PrimaryCode::Protocol, true, true, false},
    {16, "SQLITE_EMPTY", "internal use only", PrimaryCode::Empty, true, true, false},
    {17, "SQLITE_SCHEMA", "database schema has changed", PrimaryCode::Schema, true, true, false},
    {18, "SQLITE_TOOBIG", "string or blob too big", PrimaryCode::TooBig, true, true, false},
    {19, "SQLITE_CONSTRAINT", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {20, "SQLITE_MISMATCH", "datatype mismatch", PrimaryCode::Mismatch, true, true, false},
    {21, "SQLITE_MISUSE", "bad parameter or other API misuse", PrimaryCode::Misuse, false, false, false},
    {22, "SQLITE_NOLFS", "large file support is disabled", PrimaryCode::NoLfs, true, true, false},
    {23, "SQLITE_AUTH", "authorization denied", PrimaryCode::Auth, true, true, false},
    {24, "SQLITE_FORMAT", "auxiliary database format error", PrimaryCode::Format, true, true, false},
    {25, "SQLITE_RANGE", "column index out of range", PrimaryCode::Range, true, true, false},
    {26, "SQLITE_NOTADB", "file is not a database", PrimaryCode::NotADb, true, true, false},
    {27, "SQLITE_NOTICE", "notification message", PrimaryCode::Notice, true, true, false},
    {28, "SQLITE_WARNING", "warning message", PrimaryCode::Warning, true, true, false},
    {100, "SQLITE_ROW", "another row available", PrimaryCode::Row, true, true, false},
    {101, "SQLITE_DONE", "no more rows available", PrimaryCode::Done, true, true, false},
}};

// The low byte of each value is its primary code: 2067 is 8 * 256 + 19, a constraint error. Rows
// are grouped by primary code and not sorted by value (266 comes before 262), so a binary search
// would miss entries. A row may differ from its primary row: 516 has its own message, and 516 and
// 776 report a rolled-back transaction where plain 4 and 8 do not.
constexpr std::array<CodeRow, 77> kExtendedRows{{
{256, "SQLITE_OK_LOAD_PERMANENTLY", "not an error", PrimaryCode::Ok, true, true, false},
    {512, "SQLITE_OK_SYMLINK", "not an error", PrimaryCode::Ok, true, true, false},
    {257, "SQLITE_ERROR_MISSING_COLLSEQ", "no such collation sequence", PrimaryCode::Error, true, true, false},
    {513, "SQLITE_ERROR_RETRY", "SQL logic error", PrimaryCode::Error, true, true, false},
    {769, "SQLITE_ERROR_SNAPSHOT", "snapshot is not available", PrimaryCode::Error, true, true, false},
    {266, "SQLITE_IOERR_READ", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {522, "SQLITE_IOERR_SHORT_READ", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {778, "SQLITE_IOERR_WRITE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {1034, "SQLITE_IOERR_FSYNC", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {1290, "SQLITE_IOERR_DIR_FSYNC", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {1546, "SQLITE_IOERR_TRUNCATE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {1802, "SQLITE_IOERR_FSTAT", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {2058, "SQLITE_IOERR_UNLOCK", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {2314, "SQLITE_IOERR_RDLOCK", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {2570, "SQLITE_IOERR_DELETE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {2826, "SQLITE_IOERR_BLOCKED", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {3082, "SQLITE_IOERR_NOMEM", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {3338, "SQLITE_IOERR_ACCESS", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {3594, "SQLITE_IOERR_CHECKRESERVEDLOCK", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {3850, "SQLITE_IOERR_LOCK", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {4106, "SQLITE_IOERR_CLOSE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {4362, "SQLITE_IOERR_DIR_CLOSE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {4618, "SQLITE_IOERR_SHMOPEN", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {4874, "SQLITE_IOERR_SHMSIZE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {5130, "SQLITE_IOERR_SHMLOCK", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {5386, "SQLITE_IOERR_SHMMAP", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {5642, "SQLITE_IOERR_SEEK", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {5898, "SQLITE_IOERR_DELETE_NOENT", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {6154, "SQLITE_IOERR_MMAP", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {6410, "SQLITE_IOERR_GETTEMPPATH", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {6666, "SQLITE_IOERR_CONVPATH", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {6922, "SQLITE_IOERR_VNODE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {7178, "SQLITE_IOERR_AUTH", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {7434, "SQLITE_IOERR_BEGIN_ATOMIC", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {7690, "SQLITE_IOERR_COMMIT_ATOMIC", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {7946, "SQLITE_IOERR_ROLLBACK_ATOMIC", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {8202, "SQLITE_IOERR_DATA", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {8458, "SQLITE_IOERR_CORRUPTFS", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {8714, "SQLITE_IOERR_IN_PAGE", "disk I/O error", PrimaryCode::IoErr, true, true, true},
    {262, "SQLITE_LOCKED_SHAREDCACHE", "database table is locked", PrimaryCode::Locked, true, true, false},
    {518, "SQLITE_LOCKED_VTAB", "database table is locked", PrimaryCode::Locked, true, true, false},
    {261, "SQLITE_BUSY_RECOVERY", "database is locked", PrimaryCode::Busy, true, true, false},
    {517, "SQLITE_BUSY_SNAPSHOT", "database is locked", PrimaryCode::Busy, true, true, false},
    {773, "SQLITE_BUSY_TIMEOUT", "database is locked", PrimaryCode::Busy, true, true, false},
    {270, "SQLITE_CANTOPEN_NOTEMPDIR", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {526, "SQLITE_CANTOPEN_ISDIR", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {782, "SQLITE_CANTOPEN_FULLPATH", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {1038, "SQLITE_CANTOPEN_CONVPATH", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {1294, "SQLITE_CANTOPEN_DIRTYWAL", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {1550, "SQLITE_CANTOPEN_SYMLINK", "unable to open database file", PrimaryCode::CantOpen, true, true, false},
    {267, "SQLITE_CORRUPT_VTAB", "database disk image is malformed", PrimaryCode::Corrupt, true, true, false},
    {523, "SQLITE_CORRUPT_SEQUENCE", "database disk image is malformed", PrimaryCode::Corrupt, true, true, false},
    {779, "SQLITE_CORRUPT_INDEX", "database disk image is malformed", PrimaryCode::Corrupt, true, true, false},
    {264, "SQLITE_READONLY_RECOVERY", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
    {520, "SQLITE_READONLY_CANTLOCK", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
    {776, "SQLITE_READONLY_ROLLBACK", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, true},
    {1032, "SQLITE_READONLY_DBMOVED", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
    {1288, "SQLITE_READONLY_CANTINIT", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
    {1544, "SQLITE_READONLY_DIRECTORY", "attempt to write a readonly database", PrimaryCode::ReadOnly, true, true, false},
    {516, "SQLITE_ABORT_ROLLBACK", "abort due to ROLLBACK", PrimaryCode::Abort, true, true, true},
    {275, "SQLITE_CONSTRAINT_CHECK", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {531, "SQLITE_CONSTRAINT_COMMITHOOK", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {787, "SQLITE_CONSTRAINT_FOREIGNKEY", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {1043, "SQLITE_CONSTRAINT_FUNCTION", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {1299, "SQLITE_CONSTRAINT_NOTNULL", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {1555, "SQLITE_CONSTRAINT_PRIMARYKEY", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {1811, "SQLITE_CONSTRAINT_TRIGGER", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {2067, "SQLITE_CONSTRAINT_UNIQUE", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {2323, "SQLITE_CONSTRAINT_VTAB", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {2579, "SQLITE_CONSTRAINT_ROWID", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {2835, "SQLITE_CONSTRAINT_PINNED", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {3091, "SQLITE_CONSTRAINT_DATATYPE", "constraint failed", PrimaryCode::Constraint, true, true, false},
    {283, "SQLITE_NOTICE_RECOVER_WAL", "notification message", PrimaryCode::Notice, true, true, false},
    {539, "SQLITE_NOTICE_RECOVER_ROLLBACK", "notification message", PrimaryCode::Notice, true, true, false},
    {795, "SQLITE_NOTICE_RBU", "notification message", PrimaryCode::Notice, true, true, false},
    {284, "SQLITE_WARNING_AUTOINDEX", "warning message", PrimaryCode::Warning, true, true, false},
    {279, "SQLITE_AUTH_USER", "authorization denied", PrimaryCode::Auth, true, true, false},
}};

}  // namespace

namespace primary_code {

// The inverse of value() for codes, not ordinals. 29 and 30 give no result although they are valid
// ordinals; casting them directly would turn them into Row and Done. Negative values and other
// gaps also give no result.
std::optional<PrimaryCode> from_code(std::int32_t value) {
  if (value >= 0 && value <= 28) return static_cast<PrimaryCode>(value);
  if (value == 100) return PrimaryCode::Row;
  if (value == 101) return PrimaryCode::Done;
  return std::nullopt;
}

// The index is not range-checked, so the argument must be a declared enumerator; an integer from
// elsewhere has to pass through from_code first.
const CodeRow& row(PrimaryCode code) { return kPrimaryRows[static_cast<std::size_t>(code)]; }
std::int32_t value(PrimaryCode code) { return row(code).value; }
std::string_view c_name(PrimaryCode code) { return row(code).c_name; }
std::string_view message(PrimaryCode code) { return row(code).message; }

}  // namespace primary_code

namespace extended_code {

const CodeRow* row(std::int32_t value) {
  // A linear scan is enough for 77 rows and does not depend on their order. The pointer refers to
  // a constant table, so it stays valid for the life of the program.
  for (const CodeRow& r : kExtendedRows) {
    if (r.value == value) return &r;
  }
  return nullptr;
}

// Answers for extended codes alone: 10 yields nothing here, since SQLITE_IOERR is in the primary
// table, and there is no fallback to the primary name.
std::optional<std::string_view> c_name(std::int32_t value) {
  const CodeRow* r = row(value);
  if (r == nullptr) return std::nullopt;
  return r->c_name;
}

// A primary code serves unchanged as an extended code. Done becomes 101, not its ordinal 30.
std::int32_t from_primary(PrimaryCode code) { return primary_code::value(code); }

const CodeRow& resolve(std::int32_t value) {
  // An exact match has to come first, because the low byte alone would lose the row's own message
  // and flags: 257 would read "SQL logic error" instead of "no such collation sequence".
  if (const CodeRow* r = row(value)) return *r;
  // Plain primary codes arrive here as well as unlisted extended ones. 10 and 8970 (35 * 256 + 10)
  // both end at the SQLITE_IOERR row, so the returned row's value can differ from the argument.
  if (auto p = primary_code::from_code(value & 0xFF)) return primary_code::row(*p);
  // Reached when the low byte is no primary code either, such as 29, or -1, whose low byte is 255.
  return primary_code::row(PrimaryCode::Error);
}

std::string_view message(std::int32_t value) { return resolve(value).message; }
PrimaryCode primary(std::int32_t value) { return resolve(value).primary; }

}  // namespace extended_code

// The context is owned through a unique_ptr, so a copy clones it; later changes to one error do
// not show in the other. An error without a context copies without allocating.
DbError::DbError(const DbError& other)
    : context(other.context ? std::make_unique<ErrorContext>(*other.context) : nullptr),
      extended_code(other.extended_code) {}

DbError& DbError::operator=(const DbError& other) {
  if (this != &other) {
    // The clone is complete before the old context is released, so if the allocation throws, this
    // error keeps both its old context and its old code.
    context = other.context ? std::make_unique<ErrorContext>(*other.context) : nullptr;
    extended_code = other.extended_code;
  }
  return *this;
}

// Goes through the table because the stored number is the code: Row is stored as 100, not 29.
DbError DbError::primary(PrimaryCode code) { return DbError(primary_code::value(code)); }

// The cause goes to the detail, which message() and to_string() do not show; a caller that wants
// it must ask detail().
DbError DbError::detailed(std::int32_t code, std::string detail) {
  DbError e(code);
  e.context_mut().detail = std::move(detail);
  return e;
}

// The override changes the text alone. The class and the flags still follow from the code.
DbError DbError::with_text(std::int32_t code, std::string message) {
  DbError e(code);
  e.context_mut().message = std::move(message);
  return e;
}

// An unlisted code is reported as its low byte's class, or as Error, while extended_code keeps the
// original number.
PrimaryCode DbError::code() const { return extended_code::primary(extended_code); }

std::string_view DbError::message() const {
  // The test is for presence, so an empty override still hides the standard text. This view points
  // into the context and lasts as long as that string does, whereas the standard messages are
  // literals that outlive the error.
  if (context && context->message) return *context->message;
  return extended_code::message(extended_code);
}

// Creates the context on first use, so plain code-only errors need no heap allocation. An empty
// context left behind does not affect equality.
ErrorContext& DbError::context_mut() {
  if (!context) context = std::make_unique<ErrorContext>();
  return *context;
}

// An absent detail and an empty one look alike here; telling them apart takes context_ptr().
std::string_view DbError::detail() const {
  if (context && context->detail) return *context->detail;
  return {};
}

// Like the other chained setters, this consumes the error: it runs on a temporary or a std::move'd
// object and moves the result out, which leaves a named source without its context. A name set
// earlier is replaced.
DbError DbError::with_database(DatabaseName name) && {
  context_mut().database = std::move(name);
  return std::move(*this);
}

// Offset 0 counts as set, because presence is tracked by the optional and not by the number. A
// later call overwrites an earlier offset.
DbError DbError::with_sql_offset(std::uint32_t offset) && {
  context_mut().sql_offset = offset;
  return std::move(*this);
}

// Applies a kind from the surroundings unless one is already fixed. It does not fix its own
// choice, so of several such calls the last one wins.
DbError DbError::with_outer_unwind(UnwindKind kind) && {
  if (context && context->unwind_fixed) return std::move(*this);
  context_mut().unwind = kind;
  return std::move(*this);
}

// The strongest setter: it overrides even a fixed kind and then locks its own. After
// with_raised_unwind(Fail), a with_outer_unwind(Rollback) changes nothing and unwind() still gives
// Fail.
DbError DbError::with_raised_unwind(UnwindKind kind) && {
  ErrorContext& c = context_mut();
  c.unwind = kind;
  c.unwind_fixed = true;
  return std::move(*this);
}

// Locks the kind to Abort, replacing one that was set but not fixed. A kind fixed earlier stays,
// so a raised Rollback survives this call.
DbError DbError::with_statement_unwind() && {
  if (context && context->unwind_fixed) return std::move(*this);
  ErrorContext& c = context_mut();
  c.unwind = UnwindKind::Abort;
  c.unwind_fixed = true;
  return std::move(*this);
}

// The weakest setter: it fills in a kind when none is set and leaves it unfixed. After
// or_unwind(Fail), with_outer_unwind(Rollback) still gives Rollback.
DbError DbError::or_unwind(UnwindKind kind) && {
  ErrorContext& c = context_mut();
  if (!c.unwind) c.unwind = kind;
  return std::move(*this);
}

UnwindKind DbError::unwind() const {
  if (context && context->unwind) return *context->unwind;
  return UnwindKind::Abort;
}

// In the tables this flag and the next are false just for SQLITE_INTERNAL and SQLITE_MISUSE. An
// unlisted code takes the flags of the row it resolves to.
bool DbError::connection_usable() const { return extended_code::resolve(extended_code).connection_usable; }
bool DbError::statement_resettable() const { return extended_code::resolve(extended_code).statement_resettable; }
// Depends on the code alone and ignores unwind(): an error set to unwind with Rollback does not
// report true here unless its row says so.
bool DbError::transaction_rolled_back() const {
  return extended_code::resolve(extended_code).transaction_rolled_back;
}

// For code 1 with offset 7 the result is "SQL logic error (at SQL byte 7)".
std::string DbError::to_string() const {
  std::string out(message());
  if (context && context->sql_offset) {
    out += " (at SQL byte ";
    out += std::to_string(*context->sql_offset);
    out += ")";
  }
  return out;
}

bool operator==(const DbError& a, const DbError& b) {
  if (a.extended_code != b.extended_code) return false;
  // Compares the effective text, so an override that spells out the standard message equals having
  // no override.
  if (a.message() != b.message()) return false;
  // Stands in for a missing context, so an error without one equals an error whose context holds
  // nothing that is compared.
  static const ErrorContext kEmpty;
  const ErrorContext& ca = a.context ? *a.context : kEmpty;
  const ErrorContext& cb = b.context ? *b.context : kEmpty;
  // The unwind kind, its fixed flag and in_statement_text are left out, so errors that differ in
  // those alone compare equal. A new context field has to be added here if it should count.
  return ca.sql_offset == cb.sql_offset && ca.database == cb.database && ca.detail == cb.detail &&
         ca.feature == cb.feature && ca.requirement == cb.requirement;
}

}  // namespace qv
