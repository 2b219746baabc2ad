#include "driver/error.h"

#include <array>

#include "vfs/confine.h"

namespace qv::driver {

std::string_view status_name(Status status) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "ok",      "unsupported", "syntax",        "not_found", "constraint",   "readonly", "busy", "interrupted",
      "corrupt", "io",          "full",          "too_big",   "invalid_state", "internal", "outside_root", "runtime"};
  const auto index = static_cast<std::uint32_t>(status);
  return index < kNames.size() ? kNames[index] : std::string_view("internal");
}

namespace error {
namespace {

// Primary codes 2 to 26, by code minus 2; Ok marks a code decided by the message.
constexpr std::array<Status, 25> kByPrimary = {
    Status::Internal,     // 2 INTERNAL
    Status::InvalidState, // 3 PERM
    Status::Ok,           // 4 ABORT
    Status::Busy,         // 5 BUSY
    Status::Busy,         // 6 LOCKED
    Status::TooBig,       // 7 NOMEM
    Status::Readonly,     // 8 READONLY
    Status::Interrupted,  // 9 INTERRUPT
    Status::Io,           // 10 IOERR
    Status::Corrupt,      // 11 CORRUPT
    Status::Ok,           // 12 NOTFOUND
    Status::Full,         // 13 FULL
    Status::Io,           // 14 CANTOPEN
    Status::Ok,           // 15 PROTOCOL
    Status::Ok,           // 16 EMPTY
    Status::Ok,           // 17 SCHEMA
    Status::TooBig,       // 18 TOOBIG
    Status::Constraint,   // 19 CONSTRAINT
    Status::Ok,           // 20 MISMATCH
    Status::Ok,           // 21 MISUSE
    Status::Ok,           // 22 NOLFS
    Status::Ok,           // 23 AUTH
    Status::Ok,           // 24 FORMAT
    Status::Ok,           // 25 RANGE
    Status::Corrupt,      // 26 NOTADB
};

// The text of an engine error that names a path refused by the confinement:
// its message, else its detail.
std::optional<std::string> refusal_text(const DbError& engine) {
  if (confine::holds_refusal(engine.message())) return std::string(engine.message());
  const ErrorContext* context = engine.context_ptr();
  if (context && context->detail && confine::holds_refusal(*context->detail)) return *context->detail;
  return std::nullopt;
}

}  // namespace

Status status_of(const DbError& engine) {
  if (refusal_text(engine)) return Status::OutsideRoot;
  const ErrorContext* context = engine.context_ptr();
  if (context && context->feature) return Status::Unsupported;
  if (context && context->requirement) return Status::InvalidState;
  const std::int32_t primary = primary_code::value(engine.code());
  if (primary >= 2 && primary <= 26 && kByPrimary[primary - 2] != Status::Ok) return kByPrimary[primary - 2];
  if (engine.message().starts_with("no such ")) return Status::NotFound;
  // A general error or an abort is a syntax error only when the statement's
  // text is at fault; one the statement met as it ran is a runtime error, as
  // sqlite3 tells them apart.
  const bool general = primary == code::kError || primary == code::kAbort;
  if (general && !(context && context->in_statement_text)) return Status::Runtime;
  return Status::Syntax;
}

Error Error::from_engine(const DbError& engine, bool detailed) {
  Error out;
  out.status = status_of(engine);
  // A refusal always names the path it refused.
  std::optional<std::string> refusal = refusal_text(engine);
  out.message = refusal ? std::move(*refusal) : std::string(engine.message());
  if (const ErrorContext* context = engine.context_ptr()) {
    if (detailed && context->detail) out.detail = *context->detail;
    out.feature = context->feature;
    out.offset = context->sql_offset;
  }
  out.code = engine.extended_code;
  return out;
}

Error Error::of(Status status, std::string message) {
  Error out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

std::string Error::display() const {
  std::string out = message + " [" + std::string(status_name(status)) + "]";
  if (offset) out += " at byte " + std::to_string(*offset);
  return out;
}

}  // namespace error
}  // namespace qv::driver
