/*
 * Repeats write on whatever is left until nothing remains; a write that takes no bytes ends it
 * with EIO.
 */
#include "file_writes.h"

#include <unistd.h>

#include <cerrno>

namespace qv::migrate_program {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

}  // namespace qv::migrate_program
