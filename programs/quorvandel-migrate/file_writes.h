#pragma once
// Writing a whole text to an open file descriptor.

#include <string_view>

namespace qv::migrate_program {

// Writes every byte (retrying short and interrupted writes); 0 or the
// error number.
int write_all(int fd, std::string_view bytes);

}  // namespace qv::migrate_program
