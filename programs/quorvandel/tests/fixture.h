#pragma once
// Running the built quorvandel program in a scratch directory of its own.

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace qv::front::testing {

inline const std::string kProgram = QV_QUORVANDEL;

// A fresh directory, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// quorvandel with these words, run in `dir` with the key and database
// variables of the test's own environment cleared.
Launch quorvandel(std::vector<std::string> args, const ScratchDir& dir);
Finished run_quorvandel(std::vector<std::string> args, const ScratchDir& dir);

}  // namespace qv::front::testing
