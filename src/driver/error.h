#pragma once
// The driver's error: a message, the engine's detail (when the database keeps
// details), the missing feature, the SQL byte offset, a status and the
// engine's extended code (0 for the driver's own errors).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::driver {

enum class Status : std::uint32_t {
  Ok = 0,
  Unsupported = 1,
  Syntax = 2,
  NotFound = 3,
  Constraint = 4,
  Readonly = 5,
  Busy = 6,
  Interrupted = 7,
  Corrupt = 8,
  Io = 9,
  Full = 10,
  TooBig = 11,
  InvalidState = 12,
  Internal = 13,
  OutsideRoot = 14,  // a path refused because it lies outside the directory the process is confined to
  Runtime = 15,      // a statement that read well failed as it ran: overflow, malformed JSON, no transaction, ...
};

// "unsupported", "syntax", ...; "ok" for Ok.
std::string_view status_name(Status status);

namespace error {

struct Error {
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> feature;
  std::optional<std::uint32_t> offset;
  Status status = Status::Syntax;
  std::int32_t code = 0;

  // The one conversion of an engine error; the detail only when wanted.
  static Error from_engine(const DbError& engine, bool detailed);
  // An error the driver makes itself.
  static Error of(Status status, std::string message);

  // "{message} [{status}]", then " at byte {offset}" when there is one.
  std::string display() const;
};

// The status an engine error maps to.
Status status_of(const DbError& engine);

}  // namespace error
}  // namespace qv::driver
