#pragma once
// What a server migration reads its source through: the tables to copy with
// their columns and keys, their rows and counts, and a few descriptive texts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace qv::remote {

// How a column is declared in the destination and how its values arrive.
enum class ColumnKind : std::uint8_t { Integer = 0, Real = 1, Text = 2, Blob = 3, Boolean = 4, Numeric = 5 };

// The destination's declared type of a kind.
std::string_view declared_type(ColumnKind kind);

struct SourceColumn {
  std::string name;
  std::string source_type;
  bool nullable = true;
  ColumnKind kind = ColumnKind::Text;
  friend bool operator==(const SourceColumn&, const SourceColumn&) = default;
};

struct SourceTable {
  std::string schema;
  std::string name;
  std::string target_name;
  std::vector<SourceColumn> columns;
  std::vector<std::string> primary_key;
  friend bool operator==(const SourceTable&, const SourceTable&) = default;
};

// A schema object the migration leaves behind and lists in its report.
struct SourceObject {
  std::string kind;
  std::string name;
  friend bool operator==(const SourceObject&, const SourceObject&) = default;
};

// Called once per row with values the source owns for the call.
using RowReceiver = std::function<Result<void>(std::span<const Value>)>;

class MigrationSource {
 public:
  // Releasing a source closes its stream and frees what it holds.
  virtual ~MigrationSource() = default;
  virtual Result<std::vector<SourceTable>> schema() = 0;
  virtual Result<std::uint64_t> count_rows(const SourceTable& table) = 0;
  virtual Result<std::uint64_t> read_rows(const SourceTable& table, const RowReceiver& receiver) = 0;
  virtual std::string server_name() = 0;
  virtual std::optional<std::string> peer() = 0;
  virtual Result<std::vector<SourceObject>> other_objects() = 0;
  virtual void finish() = 0;
};

}  // namespace qv::remote
