// A query of a million rows through the program keeps only the rows it
// shows, and a load of a million rows holds its share of the cache: their
// peak resident sizes stay far below what holding every row would take.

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

// A load of a million rows into a table with an index, in one statement
// under an 8 MiB cache, holds its share of the cache rather than every
// entry (which took 134 MiB), and loads every row.
TEST(BoundedMemory, AMillionRowLoadWithAnIndexHoldsItsShareOfTheCache) {
  ScratchDir dir;
  const long loaded = peak_kib({"--db", "load.tvb", "run",
                                "PRAGMA cache_size=-8192;\n"
                                "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT);\n"
                                "CREATE INDEX rk ON r(k);\n"
                                "INSERT INTO r SELECT value, (value * 7) % 1000000, 'alpha' || value "
                                "FROM generate_series(1, 1000000);\n"},
                               dir);
  ASSERT_GT(loaded, 0);
  EXPECT_LT(loaded, kBoundKiB) << loaded << " KiB";
  const Finished read = run_quorvandel(
      {"--db", "load.tvb", "query",
       "SELECT count(*), sum(k), sum(id), (SELECT count(*) FROM r WHERE k BETWEEN 1000 AND 200000), "
       "(SELECT integrity_check FROM pragma_integrity_check) FROM r"},
      dir);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("1000000"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("499999500000"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("500000500000"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("199001"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("ok"), std::string::npos) << read.out;
}

}  // namespace
}  // namespace qv::front::testing
