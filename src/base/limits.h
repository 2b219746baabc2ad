#pragma once
// A connection's run-time limits: SQLite's thirteen limits plus the engine's
// cap on buffer-pool frames. `Limit` names one limit and carries its fixed
// metadata; `Limits` is the current value of every limit, shared by copies
// and changed by copying.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// The fixed metadata of one limit.
struct LimitRow {
  std::string_view c_name;
  std::string_view description;
  std::int64_t default_value;
  std::int64_t hard_max;
  std::int64_t minimum;
  std::uint8_t ordinal;
};

class Limit {
 public:
  // Ordinals 0 to 13; the order is fixed.
  enum Id : std::uint8_t {
    Length = 0,              // SQLITE_LIMIT_LENGTH
    SqlLength = 1,           // SQLITE_LIMIT_SQL_LENGTH
    Column = 2,              // SQLITE_LIMIT_COLUMN
    ExprDepth = 3,           // SQLITE_LIMIT_EXPR_DEPTH
    ParserDepth = 4,         // SQLITE_LIMIT_PARSER_DEPTH
    CompoundSelect = 5,      // SQLITE_LIMIT_COMPOUND_SELECT
    VdbeOp = 6,              // SQLITE_LIMIT_VDBE_OP
    FunctionArg = 7,         // SQLITE_LIMIT_FUNCTION_ARG
    Attached = 8,            // SQLITE_LIMIT_ATTACHED
    LikePatternLength = 9,   // SQLITE_LIMIT_LIKE_PATTERN_LENGTH
    VariableNumber = 10,     // SQLITE_LIMIT_VARIABLE_NUMBER
    TriggerDepth = 11,       // SQLITE_LIMIT_TRIGGER_DEPTH
    WorkerThreads = 12,      // SQLITE_LIMIT_WORKER_THREADS
    CacheSize = 13,          // QUORVANDEL_LIMIT_CACHE_SIZE
  };
  static constexpr std::size_t kCount = 14;

  constexpr Limit(Id id) : id_(id) {}  // NOLINT: implicit so Limit::Length reads naturally
  // The limit with this ordinal, or none when it is 14 or more.
  static std::optional<Limit> from_ordinal(std::size_t ordinal);
  // The limit whose C name is exactly `name` ("SQLITE_LIMIT_LENGTH" …), or none.
  static std::optional<Limit> from_c_name(std::string_view name);
  // Every limit in ordinal order.
  static std::span<const Limit> all();

  constexpr Id id() const { return id_; }
  constexpr std::uint8_t ordinal() const { return static_cast<std::uint8_t>(id_); }
  const LimitRow& row() const;
  std::string_view c_name() const { return row().c_name; }
  std::string_view description() const { return row().description; }
  std::int64_t default_value() const { return row().default_value; }
  std::int64_t hard_max() const { return row().hard_max; }
  std::int64_t minimum() const { return row().minimum; }
  // The value bounded into [minimum, hard maximum].
  std::int64_t clamp(std::int64_t value) const;

  friend constexpr bool operator==(Limit a, Limit b) { return a.id_ == b.id_; }

 private:
  Id id_;
};

class Limits {
 public:
  // Every limit at its default (shares one process-wide array).
  Limits();
  static Limits defaults() { return Limits(); }
  // An array of the given values in ordinal order; a shorter array reads the
  // defaults for the entries it lacks, and a set on such an entry stores nothing.
  static Limits from_values(std::vector<std::int64_t> values);

  // The value in force (the default when the array is too short).
  std::int64_t get(Limit limit) const;
  // Sets the clamped value on a private copy and returns the value in force
  // before the call; a negative value only asks and changes nothing.
  std::int64_t set(Limit limit, std::int64_t value);
  // True when `length` is at most the current SQLITE_LIMIT_LENGTH (taken as at least 0).
  bool permits_length(std::uint64_t length) const;

  std::span<const std::int64_t> values() const { return *values_; }

 private:
  explicit Limits(std::shared_ptr<const std::vector<std::int64_t>> values) : values_(std::move(values)) {}
  std::shared_ptr<const std::vector<std::int64_t>> values_;
};

}  // namespace qv
