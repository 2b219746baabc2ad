/*
 * Turns a failed file operation and its OS error number into a VfsError with a readable message
 * and an extended result code. The operation picks a default code from a table, and a few OS
 * errors replace it with a more telling one. from_io() looks up the system's text and hands over
 * to from_io_text(), which also serves callers that bring their own.
 */
#include "vfs/error.h"

#include <cerrno>
#include <cstring>

namespace qv {

namespace {
struct OpRow {
  std::string_view name;
  std::int32_t code;
};
// Rows are found by the numeric value of the VfsOperation, so their order must match the enum, and
// a new operation needs its row at the same place.
constexpr OpRow kOps[] = {
    {"Open", code::kCantOpen},
    {"Read", code::kIoerrRead},
    {"Write", code::kIoerrWrite},
    {"Sync", code::kIoerrFsync},
    {"DirSync", code::kIoerrDirFsync},
    {"Truncate", code::kIoerrTruncate},
    {"FileSize", code::kIoerrFstat},
    {"Lock", code::kIoerrLock},
    {"Unlock", code::kIoerrUnlock},
    {"CheckReservedLock", code::kIoerrCheckreservedlock},
    {"Close", code::kIoerrClose},
    {"Delete", code::kIoerrDelete},
    {"Rename", code::kIoErr},
    {"Access", code::kIoerrAccess},
    {"FullPathname", code::kCantopenFullpath},
    {"ShmOpen", code::kIoerrShmopen},
    {"ShmSize", code::kIoerrShmsize},
    {"ShmMap", code::kIoerrShmmap},
    {"ShmLock", code::kIoerrShmlock},
    {"GetTempPath", code::kIoerrGettemppath},
    {"CreateDirectory", code::kIoErr},
    {"ListDirectory", code::kIoErr},
    {"RemoveDirectory", code::kIoerrDelete},
    {"LinkStatus", code::kIoerrFstat},
    {"ReadLink", code::kIoerrAccess},
};
}  // namespace

std::string_view vfs_operation::name(VfsOperation op) { return kOps[static_cast<std::size_t>(op)].name; }
std::int32_t vfs_operation::extended_code(VfsOperation op) { return kOps[static_cast<std::size_t>(op)].code; }

std::string os_error_text(int os_error) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r may return a static string instead of filling buf.
  auto pick = [&](auto r) -> std::string {
    // The POSIX strerror_r returns an int and the GNU one a char*. The branch not taken would not
    // compile for the other type, so this has to be if constexpr inside a generic lambda.
    if constexpr (std::is_same_v<decltype(r), char*>) {
      return r ? std::string(r) : std::string(buf);
    } else {
      return r == 0 ? std::string(buf) : "os error " + std::to_string(os_error);
    }
  };
  return pick(strerror_r(os_error, buf, sizeof buf));
}

VfsError VfsError::from_io_text(VfsOperation op, int os_error, std::string_view text) {
  std::int32_t c = vfs_operation::extended_code(op);
  // Lack of permission or space overrides the table for any operation, while the later cases
  // depend on it: ENOENT changes the code of Delete, but an Open keeps kCantOpen.
  if (os_error == EPERM || os_error == EACCES) {
    c = code::kPerm;
  } else if (os_error == ENOSPC) {
    c = code::kFull;
  } else if (os_error == EISDIR) {
    if (op == VfsOperation::Open) c = code::kCantopenIsdir;
  } else if (os_error == ENOENT && op == VfsOperation::Delete) {
    c = code::kIoerrDeleteNoent;
  }
  std::string msg(vfs_operation::name(op));
  msg += ": ";
  msg += text;
  return VfsError{std::move(msg), c};
}

VfsError VfsError::from_io(VfsOperation op, int os_error) {
  return from_io_text(op, os_error, os_error_text(os_error));
}

PrimaryCode VfsError::primary_code() const { return extended_code::primary(code); }

std::string_view VfsError::display() const { return extended_code::message(code); }

// Callable on an rvalue only, as it moves the error out; "Open: text" about x becomes "Open: text
// (x)", with the code unchanged.
VfsError VfsError::about(std::string_view context) && {
  message += " (";
  message += context;
  message += ")";
  return std::move(*this);
}

DbError VfsError::into_db_error() const { return DbError::detailed(code, message); }

}  // namespace qv
