// A query of a million rows through the program keeps only the rows it
// shows: its peak resident size stays far below what holding every row
// would take.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"

namespace qv::front::testing {
namespace {

// The peak resident size in KiB of the program run with these words, its
// output thrown away; -1 when it did not exit with 0.
long peak_kib(const std::vector<std::string>& words, const ScratchDir& dir) {
  std::vector<std::string> texts{kProgram};
  texts.insert(texts.end(), words.begin(), words.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// The program of an address-sanitized build pays red zones and shadow memory
// on every allocation: its figure is its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundKiB = 800 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kBoundKiB = 800 * 1024;
#else
constexpr long kBoundKiB = 64 * 1024;
#endif
#else
constexpr long kBoundKiB = 64 * 1024;
#endif

TEST(BoundedMemory, AMillionRowsShownTwoHundredAtATimeAreNotAllHeld) {
  ScratchDir dir;
  const long shown = peak_kib({"query", "SELECT value FROM generate_series(1, 1000000)"}, dir);
  ASSERT_GT(shown, 0);
  // Every row held as the program's values and cells took 437 MiB; held as
  // owned values in the engine, about 100 MiB.
  EXPECT_LT(shown, kBoundKiB) << shown << " KiB";
}

}  // namespace
}  // namespace qv::front::testing
