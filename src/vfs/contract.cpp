/*
 * Gives the file system interfaces their shared default behaviour and turns their value types into
 * text. A file system that overrides nothing here gets a sized read built on its own
 * read_exact_at, no mapping, a refusal for each directory call and a permission copy that succeeds
 * without doing anything. The refusals are built in one place, so they differ only in the file
 * system's name.
 */
#include "vfs/contract.h"

#include "vfs/locks.h"

namespace qv {

std::string OpenOptions::debug() const {
  std::string s = "OpenOptions { kind: " + std::to_string(static_cast<int>(kind));
  s += std::string(", create: ") + (create ? "true" : "false");
  s += std::string(", read_only: ") + (read_only ? "true" : "false");
  s += std::string(", exclusive: ") + (exclusive ? "true" : "false");
  s += std::string(", delete_on_close: ") + (delete_on_close ? "true" : "false") + " }";
  return s;
}

std::string_view lock_level_name(LockLevel level) {
  switch (level) {
    case LockLevel::None: return "None";
    case LockLevel::Shared: return "Shared";
    case LockLevel::Reserved: return "Reserved";
    case LockLevel::Pending: return "Pending";
    case LockLevel::Exclusive: return "Exclusive";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer.
  return "None";
}

std::string_view access_kind_name(AccessKind kind) {
  switch (kind) {
    case AccessKind::Exists: return "Exists";
    case AccessKind::ReadWrite: return "ReadWrite";
    case AccessKind::ReadOnly: return "ReadOnly";
  }
  return "Exists";
}

// Callers compare the error code, not the text, to tell a read past the end from a failed read.
VfsError short_read(std::uint64_t got, std::uint64_t wanted, std::uint64_t offset) {
  return VfsError::of(code::kIoerrShortRead, "read " + std::to_string(got) + " of " + std::to_string(wanted) +
                                                 " bytes at " + std::to_string(offset));
}

VfsResult<void> VfsFile::read_exact_into(std::uint64_t offset, ByteVec& buffer, std::uint64_t length) {
  // Assigning, rather than resizing, clears what the buffer held before, so a short read cannot
  // leave stale bytes behind.
  buffer.assign(length, 0);
  return read_exact_at(offset, buffer);
}

// Pages start at byte 0 here; CryptFile overrides this because its header and trailers shift the
// units.
std::vector<std::uint64_t> VfsFile::pages_under_the_lock_bytes(std::uint64_t page_size) const {
  return units_under_the_lock_bytes(0, page_size);
}

const std::uint8_t* VfsFile::mapped_prefix(std::uint64_t length) {
  (void)length;
  return nullptr;
}

namespace {
VfsError no_directories(const Vfs& vfs) {
  return VfsError::of(code::kCantOpen, "directories are not supported by the " + vfs.name() + " file system");
}
}  // namespace

VfsResult<void> Vfs::create_directory(const DbPath&, bool) { return vfs_fail(no_directories(*this)); }
VfsResult<std::vector<DirectoryEntry>> Vfs::list_directory(const DbPath&) { return vfs_fail(no_directories(*this)); }
VfsResult<void> Vfs::remove_tree(const DbPath&) { return vfs_fail(no_directories(*this)); }
VfsResult<void> Vfs::sync_directory(const DbPath&) { return vfs_fail(no_directories(*this)); }
VfsResult<LinkStatus> Vfs::link_status(const DbPath&) { return vfs_fail(no_directories(*this)); }
VfsResult<std::string> Vfs::read_link(const DbPath&) { return vfs_fail(no_directories(*this)); }

VfsResult<void> Vfs::copy_permissions(const DbPath&, const DbPath&) { return {}; }

}  // namespace qv
