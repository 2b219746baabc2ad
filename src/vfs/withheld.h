#pragma once
// Files the process holds back from everything it serves: a key file read at
// start-up stays unreadable through the file-system layer afterwards, by its
// device and inode, whatever name or link reaches it.

#include <cstdint>

namespace qv::withheld {

// From now on an open of the file open at `fd` through the file-system layer
// is refused. A descriptor of it stays open for the rest of the process, so
// its inode is never freed and given to another file while it is withheld.
void withhold(int fd);

// Whether the file is held back from this thread's opens.
bool is_withheld(std::uint64_t device, std::uint64_t inode);

// While alive, this thread's opens reach withheld files: the key file reader
// reads a key file it was given again.
class [[nodiscard]] KeyFileRead {
 public:
  KeyFileRead();
  ~KeyFileRead();
  KeyFileRead(const KeyFileRead&) = delete;
  KeyFileRead& operator=(const KeyFileRead&) = delete;

 private:
  bool previous_;
};

}  // namespace qv::withheld
