#pragma once
// The engine's one error type: a SQLite result code plus an optional context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// SQLite's 31 primary result codes; the enumerator is the ordinal, value() the code.
enum class PrimaryCode : std::uint8_t {
  Ok = 0, Error = 1, Internal = 2, Perm = 3, Abort = 4, Busy = 5, Locked = 6, NoMem = 7,
  ReadOnly = 8, Interrupt = 9, IoErr = 10, Corrupt = 11, NotFound = 12, Full = 13,
  CantOpen = 14, Protocol = 15, Empty = 16, Schema = 17, TooBig = 18, Constraint = 19,
  Mismatch = 20, Misuse = 21, NoLfs = 22, Auth = 23, Format = 24, Range = 25, NotADb = 26,
  Notice = 27, Warning = 28, Row = 29, Done = 30,
};

// One row of the primary or extended result-code table.
struct CodeRow {
  std::int32_t value;
  std::string_view c_name;
  std::string_view message;
  PrimaryCode primary;
  bool connection_usable;
  bool statement_resettable;
  bool transaction_rolled_back;
};

namespace primary_code {
std::optional<PrimaryCode> from_code(std::int32_t value);
std::int32_t value(PrimaryCode code);
const CodeRow& row(PrimaryCode code);
std::string_view c_name(PrimaryCode code);
std::string_view message(PrimaryCode code);
}  // namespace primary_code

namespace extended_code {
// The extended table's row, or null when the value is not one of its 77 rows.
const CodeRow* row(std::int32_t value);
std::optional<std::string_view> c_name(std::int32_t value);
std::int32_t from_primary(PrimaryCode code);
// The row that decides primary, message and flags of any value (never fails).
const CodeRow& resolve(std::int32_t value);
std::string_view message(std::int32_t value);
PrimaryCode primary(std::int32_t value);
}  // namespace extended_code

// Result code values by name, for building errors with an extended code.
namespace code {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kError = 1;
inline constexpr std::int32_t kInternal = 2;
inline constexpr std::int32_t kPerm = 3;
inline constexpr std::int32_t kAbort = 4;
inline constexpr std::int32_t kBusy = 5;
inline constexpr std::int32_t kLocked = 6;
inline constexpr std::int32_t kNoMem = 7;
inline constexpr std::int32_t kReadOnly = 8;
inline constexpr std::int32_t kInterrupt = 9;
inline constexpr std::int32_t kIoErr = 10;
inline constexpr std::int32_t kCorrupt = 11;
inline constexpr std::int32_t kNotFound = 12;
inline constexpr std::int32_t kFull = 13;
inline constexpr std::int32_t kCantOpen = 14;
inline constexpr std::int32_t kProtocol = 15;
inline constexpr std::int32_t kEmpty = 16;
inline constexpr std::int32_t kSchema = 17;
inline constexpr std::int32_t kTooBig = 18;
inline constexpr std::int32_t kConstraint = 19;
inline constexpr std::int32_t kMismatch = 20;
inline constexpr std::int32_t kMisuse = 21;
inline constexpr std::int32_t kNoLfs = 22;
inline constexpr std::int32_t kAuth = 23;
inline constexpr std::int32_t kFormat = 24;
inline constexpr std::int32_t kRange = 25;
inline constexpr std::int32_t kNotADb = 26;
inline constexpr std::int32_t kNotice = 27;
inline constexpr std::int32_t kWarning = 28;
inline constexpr std::int32_t kRow = 100;
inline constexpr std::int32_t kDone = 101;
inline constexpr std::int32_t kOkLoadPermanently = 256;
inline constexpr std::int32_t kOkSymlink = 512;
inline constexpr std::int32_t kErrorMissingCollseq = 257;
inline constexpr std::int32_t kErrorRetry = 513;
inline constexpr std::int32_t kErrorSnapshot = 769;
inline constexpr std::int32_t kIoerrRead = 266;
inline constexpr std::int32_t kIoerrShortRead = 522;
inline constexpr std::int32_t kIoerrWrite = 778;
inline constexpr std::int32_t kIoerrFsync = 1034;
inline constexpr std::int32_t kIoerrDirFsync = 1290;
inline constexpr std::int32_t kIoerrTruncate = 1546;
inline constexpr std::int32_t kIoerrFstat = 1802;
inline constexpr std::int32_t kIoerrUnlock = 2058;
inline constexpr std::int32_t kIoerrRdlock = 2314;
inline constexpr std::int32_t kIoerrDelete = 2570;
inline constexpr std::int32_t kIoerrBlocked = 2826;
inline constexpr std::int32_t kIoerrNomem = 3082;
inline constexpr std::int32_t kIoerrAccess = 3338;
inline constexpr std::int32_t kIoerrCheckreservedlock = 3594;
inline constexpr std::int32_t kIoerrLock = 3850;
inline constexpr std::int32_t kIoerrClose = 4106;
inline constexpr std::int32_t kIoerrDirClose = 4362;
inline constexpr std::int32_t kIoerrShmopen = 4618;
inline constexpr std::int32_t kIoerrShmsize = 4874;
inline constexpr std::int32_t kIoerrShmlock = 5130;
inline constexpr std::int32_t kIoerrShmmap = 5386;
inline constexpr std::int32_t kIoerrSeek = 5642;
inline constexpr std::int32_t kIoerrDeleteNoent = 5898;
inline constexpr std::int32_t kIoerrMmap = 6154;
inline constexpr std::int32_t kIoerrGettemppath = 6410;
inline constexpr std::int32_t kIoerrConvpath = 6666;
inline constexpr std::int32_t kIoerrVnode = 6922;
inline constexpr std::int32_t kIoerrAuth = 7178;
inline constexpr std::int32_t kIoerrBeginAtomic = 7434;
inline constexpr std::int32_t kIoerrCommitAtomic = 7690;
inline constexpr std::int32_t kIoerrRollbackAtomic = 7946;
inline constexpr std::int32_t kIoerrData = 8202;
inline constexpr std::int32_t kIoerrCorruptfs = 8458;
inline constexpr std::int32_t kIoerrInPage = 8714;
inline constexpr std::int32_t kLockedSharedcache = 262;
inline constexpr std::int32_t kLockedVtab = 518;
inline constexpr std::int32_t kBusyRecovery = 261;
inline constexpr std::int32_t kBusySnapshot = 517;
inline constexpr std::int32_t kBusyTimeout = 773;
inline constexpr std::int32_t kCantopenNotempdir = 270;
inline constexpr std::int32_t kCantopenIsdir = 526;
inline constexpr std::int32_t kCantopenFullpath = 782;
inline constexpr std::int32_t kCantopenConvpath = 1038;
inline constexpr std::int32_t kCantopenDirtywal = 1294;
inline constexpr std::int32_t kCantopenSymlink = 1550;
inline constexpr std::int32_t kCorruptVtab = 267;
inline constexpr std::int32_t kCorruptSequence = 523;
inline constexpr std::int32_t kCorruptIndex = 779;
inline constexpr std::int32_t kReadonlyRecovery = 264;
inline constexpr std::int32_t kReadonlyCantlock = 520;
inline constexpr std::int32_t kReadonlyRollback = 776;
inline constexpr std::int32_t kReadonlyDbmoved = 1032;
inline constexpr std::int32_t kReadonlyCantinit = 1288;
inline constexpr std::int32_t kReadonlyDirectory = 1544;
inline constexpr std::int32_t kAbortRollback = 516;
inline constexpr std::int32_t kConstraintCheck = 275;
inline constexpr std::int32_t kConstraintCommithook = 531;
inline constexpr std::int32_t kConstraintForeignkey = 787;
inline constexpr std::int32_t kConstraintFunction = 1043;
inline constexpr std::int32_t kConstraintNotnull = 1299;
inline constexpr std::int32_t kConstraintPrimarykey = 1555;
inline constexpr std::int32_t kConstraintTrigger = 1811;
inline constexpr std::int32_t kConstraintUnique = 2067;
inline constexpr std::int32_t kConstraintVtab = 2323;
inline constexpr std::int32_t kConstraintRowid = 2579;
inline constexpr std::int32_t kConstraintPinned = 2835;
inline constexpr std::int32_t kConstraintDatatype = 3091;
inline constexpr std::int32_t kNoticeRecoverWal = 283;
inline constexpr std::int32_t kNoticeRecoverRollback = 539;
inline constexpr std::int32_t kNoticeRbu = 795;
inline constexpr std::int32_t kWarningAutoindex = 284;
inline constexpr std::int32_t kAuthUser = 279;
}  // namespace code

// How far a failing statement's work is undone.
enum class UnwindKind : std::uint8_t { Abort = 0, Fail = 1, Rollback = 2 };

// The schema name an error concerns ("main", "temp", an attached name).
struct DatabaseName {
  std::string text;
  friend bool operator==(const DatabaseName&, const DatabaseName&) = default;
};

struct ErrorContext {
  std::optional<std::string> message;  // replaces the code's standard message
  std::optional<DatabaseName> database;
  std::optional<std::string> detail;
  std::optional<std::string> feature;
  std::optional<std::string> requirement;
  std::optional<std::uint32_t> sql_offset;
  // Raised while the statement's text was read (lexer, parser, binder): the
  // text is at fault, not the data or the state it met when it ran.
  bool in_statement_text = false;
  bool unwind_fixed = false;
  std::optional<UnwindKind> unwind;
};

class DbError {
 public:
  DbError() = default;
  explicit DbError(std::int32_t code) : extended_code(code) {}
  DbError(const DbError& other);
  DbError& operator=(const DbError& other);
  DbError(DbError&&) noexcept = default;
  DbError& operator=(DbError&&) noexcept = default;
  ~DbError() = default;

  static DbError primary(PrimaryCode code);
  // The foundation's own failures: the code with the cause in the detail.
  static DbError detailed(std::int32_t code, std::string detail);
  // An error whose message override replaces the standard message.
  static DbError with_text(std::int32_t code, std::string message);

  PrimaryCode code() const;
  std::string_view message() const;
  ErrorContext& context_mut();
  const ErrorContext* context_ptr() const { return context.get(); }
  // The detail when there is one, else empty.
  std::string_view detail() const;

  DbError with_database(DatabaseName name) &&;
  DbError with_sql_offset(std::uint32_t offset) &&;
  DbError with_outer_unwind(UnwindKind kind) &&;
  DbError with_raised_unwind(UnwindKind kind) &&;
  DbError with_statement_unwind() &&;
  DbError or_unwind(UnwindKind kind) &&;
  // The unwind kind the engine acts on: the one set, else Abort.
  UnwindKind unwind() const;

  bool connection_usable() const;
  bool statement_resettable() const;
  bool transaction_rolled_back() const;

  // "{message}" or "{message} (at SQL byte {offset})".
  std::string to_string() const;

  friend bool operator==(const DbError& a, const DbError& b);

  std::unique_ptr<ErrorContext> context;
  std::int32_t extended_code = code::kError;
};

}  // namespace qv
