#pragma once
// The file-system layer's error: a message and an SQLite extended result code.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qv {

// Operations named in file-system error messages, each with its extended code.
enum class VfsOperation : std::uint8_t {
  Open = 0, Read = 1, Write = 2, Sync = 3, DirSync = 4, Truncate = 5, FileSize = 6,
  Lock = 7, Unlock = 8, CheckReservedLock = 9, Close = 10, Delete = 11, Rename = 12,
  Access = 13, FullPathname = 14, ShmOpen = 15, ShmSize = 16, ShmMap = 17, ShmLock = 18,
  GetTempPath = 19, CreateDirectory = 20, ListDirectory = 21, RemoveDirectory = 22, LinkStatus = 23,
  ReadLink = 24,
};

namespace vfs_operation {
std::string_view name(VfsOperation op);
std::int32_t extended_code(VfsOperation op);
}  // namespace vfs_operation

struct VfsError {
  std::string message;
  std::int32_t code = code::kIoErr;  // extended result code

  static VfsError of(std::int32_t code, std::string message) { return VfsError{std::move(message), code}; }
  // "{operation}: {os error text}" with the code chosen from the errno value.
  static VfsError from_io(VfsOperation op, int os_error);
  // Same code choice, with a caller-supplied error text.
  static VfsError from_io_text(VfsOperation op, int os_error, std::string_view text);

  PrimaryCode primary_code() const;
  // The standard message of the extended code (not `message`).
  std::string_view display() const;
  // "{message} ({context})".
  VfsError about(std::string_view context) &&;
  DbError into_db_error() const;
  operator DbError() const { return into_db_error(); }  // NOLINT: lets QV_TRY cross into Result<T>
};

template <class T>
using VfsResult = std::expected<T, VfsError>;

inline std::unexpected<VfsError> vfs_fail(std::int32_t code, std::string message) {
  return std::unexpected<VfsError>(VfsError::of(code, std::move(message)));
}
inline std::unexpected<VfsError> vfs_fail(VfsError error) { return std::unexpected<VfsError>(std::move(error)); }

// The operating system's text for an errno value.
std::string os_error_text(int os_error);

}  // namespace qv

// QV_VTRY(auto x, expr) / QV_VTRY_VOID(expr): propagate a VfsResult's error.
#define QV_VTRY(lhs, expr) QV_TRY(lhs, expr)
#define QV_VTRY_VOID(expr) QV_TRY_VOID(expr)
