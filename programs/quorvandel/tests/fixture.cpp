/*
 * Gives each test a directory of its own and starts the program there. quorvandel() prepares a
 * Launch that a test may still change; run_quorvandel() runs one as it stands.
 */
#include "fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace qv::front::testing {

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  // The process id keeps test processes apart, the counter the directories within one.
  path_ = std::filesystem::temp_directory_path() /
          ("quorvandel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  // Symbolic links in the temporary directory's own path would make resolved
  // paths differ from the ones written.
  path_ = std::filesystem::canonical(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(path_ / name, std::ios::binary) << content;
}

Launch quorvandel(std::vector<std::string> args, const ScratchDir& dir) {
  Launch launch;
  launch.program = kProgram;
  launch.args = std::move(args);
  launch.cwd = dir.path().string();
  launch.unset = {"QUORVANDEL_DB", "QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE"};
  return launch;
}

Finished run_quorvandel(std::vector<std::string> args, const ScratchDir& dir) {
  return run(quorvandel(std::move(args), dir));
}

}  // namespace qv::front::testing
