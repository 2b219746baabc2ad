// A query of a million rows through the program keeps only the rows it
// shows, and a load, an UPDATE and a DELETE of a million rows hold their
// share of the cache: their peak resident sizes stay far below what holding
// every row would take.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace qv::front::testing {
namespace {

// In a forked child: standard input becomes a pipe that a process of its own
// fills with the file, a source the program cannot read twice. That process
// is no child the program waits for, so its size is not the program's.
bool input_through_pipe(const std::string& file) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  const pid_t writer = ::fork();
  if (writer < 0) return false;
  if (writer == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], 1);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  ::dup2(ends[0], 0);
  ::close(ends[0]);
  return true;
}

// The peak resident size in KiB of the program run with these words, its
// output thrown away (with `piped_input`, that file is its standard input
// through a pipe); -1 when it did not exit with 0.
long peak_kib(const std::vector<std::string>& words, const ScratchDir& dir, const std::string& piped_input = "") {
  std::vector<std::string> texts{kProgram};
  texts.insert(texts.end(), words.begin(), words.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    if (!piped_input.empty() && !input_through_pipe(piped_input)) ::_exit(125);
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

// A load into a table without an index whose rowids rise writes its rows
// leaf by leaf past its share of the cache and keeps no list of their
// rowids: three million rows hold what one million hold (put into the tree
// one by one, every rowid kept, they took 40 and 64 MiB).
TEST(BoundedMemory, AStreamedLoadHoldsTheSameWhateverItsSize) {
  const char* const counts[] = {"1000000", "3000000"};
  long peaks[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    ScratchDir dir;
    peaks[i] = peak_kib({"--db", "load.tvb", "run",
                         std::string("PRAGMA cache_size=-8192;\n"
                                     "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT);\n"
                                     "INSERT INTO r SELECT value, value % 1000, printf('row-%08d-padding-text', value) "
                                     "FROM generate_series(1, ") +
                             counts[i] + ");\n"},
                        dir);
    ASSERT_GT(peaks[i], 0) << counts[i];
    const Finished read = run_quorvandel({"--db", "load.tvb", "query", "SELECT count(*) FROM r"}, dir);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find(counts[i]), std::string::npos) << read.out;
  }
  EXPECT_LT(peaks[1], peaks[0] + kBoundKiB / 8) << peaks[0] << " KiB, then " << peaks[1] << " KiB";
}

// An UPDATE of 100,000 rows and a DELETE of 142,857 of a million-row table
// with an index, each in a run of its own under an 8 MiB cache, hold their
// share of the cache rather than every key and index entry they change
// (which took over 60 MiB), and change the rows they name.
TEST(BoundedMemory, AnUpdateAndADeleteOfAMillionRowTableHoldTheirShareOfTheCache) {
  ScratchDir dir;
  ASSERT_GT(peak_kib({"--db", "change.tvb", "run",
                      "PRAGMA cache_size=-8192;\n"
                      "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT);\n"
                      "CREATE INDEX rk ON r(k);\n"
                      "INSERT INTO r SELECT value, (value * 7) % 1000000, 'alpha' || value "
                      "FROM generate_series(1, 1000000);\n"},
                     dir),
            0);
  for (const char* change : {"UPDATE r SET a = a || 'x' WHERE id % 10 = 0", "DELETE FROM r WHERE id % 7 = 0"}) {
    const long peak = peak_kib({"--db", "change.tvb", "run", std::string("PRAGMA cache_size=-8192;\n") + change}, dir);
    ASSERT_GT(peak, 0) << change;
    EXPECT_LT(peak, kBoundKiB) << change << ": " << peak << " KiB";
  }
  const Finished read = run_quorvandel(
      {"--db", "change.tvb", "query",
       "SELECT count(*), sum(id), sum(k), (SELECT count(*) FROM r WHERE a LIKE '%x'), "
       "(SELECT sum(k) FROM r WHERE k BETWEEN 1000 AND 200000), "
       "(SELECT integrity_check FROM pragma_integrity_check) FROM r"},
      dir);
  EXPECT_EQ(read.status, 0) << read.err;
  for (const char* expected : {"857143", "428571571429", "428571000003", "85715", "17142600714", "ok"})
    EXPECT_NE(read.out.find(expected), std::string::npos) << expected << " in " << read.out;
}

// A CSV file of a million rows, "a,b,c" and then (i, i % 1000,
// 'row-<i>-padding-text'), at rows.csv of the directory.
void write_million_row_csv(const ScratchDir& dir) {
  // Written a line at a time, so that this process stays small: the
  // program's peak counts what it was forked from.
  std::ofstream csv(dir.file("rows.csv"), std::ios::binary);
  csv << "a,b,c\n";
  char line[64];
  for (int i = 1; i <= 1000000; ++i) {
    const int n = std::snprintf(line, sizeof line, "%d,%d,row-%08d-padding-text\n", i, i % 1000, i);
    csv.write(line, n);
  }
}

// Every row of write_million_row_csv is in table t of the database.
void expect_million_rows_in(const std::string& database, const ScratchDir& dir) {
  const Finished read =
      run_quorvandel({"--db", database, "query", "SELECT count(*), sum(a), sum(b), max(c) FROM t"}, dir);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("1000000"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("500000500000"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("499500000"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("row-01000000-padding-text"), std::string::npos) << read.out;
}

// A CSV file of a million rows imported into a new table streams through
// the insert a bounded pass of records at a time, holding its share of the
// cache rather than the file and every record parsed from it (which took
// 390 MiB), and loads every row.
TEST(BoundedMemory, AMillionRowImportHoldsAPassOfRecordsNotTheFile) {
  ScratchDir dir;
  write_million_row_csv(dir);
  const long imported = peak_kib({"--db", "import.tvb", "import", "rows.csv", "--table", "t"}, dir);
  ASSERT_GT(imported, 0);
  EXPECT_LT(imported, kBoundKiB) << imported << " KiB";
  expect_million_rows_in("import.tvb", dir);
}

// The same rows through a pipe, which cannot be read twice: its text is
// copied to a temporary file as it is read and both passes read the copy, so
// the import holds what the file's does (give or take 4 MiB, or an eighth in
// a build whose allocations cost more) rather than the text (which took
// 46 MiB more), and loads every row.
TEST(BoundedMemory, AMillionRowImportFromAPipeHoldsNoCopyOfTheText) {
  ScratchDir dir;
  write_million_row_csv(dir);
  const long from_file = peak_kib({"--db", "file.tvb", "import", "rows.csv", "--table", "t"}, dir);
  const long from_pipe = peak_kib({"--db", "pipe.tvb", "import", "/dev/stdin", "--table", "t"}, dir, "rows.csv");
  ASSERT_GT(from_file, 0);
  ASSERT_GT(from_pipe, 0);
  EXPECT_LT(from_pipe, kBoundKiB) << from_pipe << " KiB";
  EXPECT_LT(from_pipe, from_file + std::max(4L * 1024, from_file / 8))
      << from_pipe << " KiB from the pipe, " << from_file << " from the file";
  expect_million_rows_in("pipe.tvb", dir);
}

// Single-row INSERTs typed into the shell inside a transaction run as
// multi-row batches; a batch is cut once its rows and statement texts pass a
// few MiB, so 300,000 of them (30 MB of text) hold one batch rather than all
// of them (batched by row count alone, they took 190 MiB), and every row is
// stored.
TEST(BoundedMemory, AShellTransactionOfSingleRowInsertsHoldsABatchNotEveryStatement) {
  ScratchDir dir;
  {
    std::ofstream script(dir.file("inserts.sql"), std::ios::binary);
    script << "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT);\nBEGIN;\n";
    char line[160];
    for (int i = 1; i <= 300000; ++i) {
      const int n = std::snprintf(line, sizeof line,
                                  "INSERT INTO t VALUES(%d, %d, 'row-%08d-padding-text-and-some-more-words');\n", i,
                                  i % 1000, i);
      script.write(line, n);
    }
    script << "COMMIT;\n";
  }
  const long peak = peak_kib({"--db", "shell.tvb", "shell"}, dir, "inserts.sql");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kBoundKiB) << peak << " KiB";
  const Finished read = run_quorvandel({"--db", "shell.tvb", "query", "SELECT count(*), sum(a), sum(b) FROM t"}, dir);
  EXPECT_EQ(read.status, 0) << read.err;
  for (const char* expected : {"300000", "45000150000", "149850000"})
    EXPECT_NE(read.out.find(expected), std::string::npos) << expected << " in " << read.out;
}

// The page cache costs its setting: the same reads of a 44 MB file under a
// 32 MiB cache and under a 1 MiB one differ by about the 31 MiB between the
// settings (29 MiB measured). A frame allocated as a page-size block of its
// own landed in a size class of twice a page, and the difference was 48 MiB.
TEST(BoundedMemory, ThePageCacheCostsItsSetting) {
  ScratchDir dir;
  ASSERT_GT(peak_kib({"--db", "cache.tvb", "run",
                      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT);\n"
                      "INSERT INTO t SELECT value, value % 1000, printf('row-%08d-padding-text', value) "
                      "FROM generate_series(1, 1000000);\n"
                      "CREATE INDEX tb ON t(b);\n"},
                     dir),
            0);
  auto reads_under = [&](int cache_kib) {
    return peak_kib({"--db", "cache.tvb", "run",
                     "PRAGMA cache_size=-" + std::to_string(cache_kib) +
                         ";\n"
                         "SELECT sum(length(c)) FROM t;\n"
                         "SELECT sum(b) FROM t INDEXED BY tb WHERE b >= 0;\n"
                         "SELECT count(*) FROM t WHERE c > 'a';\n"},
                    dir);
  };
  const long small = reads_under(1024);
  const long large = reads_under(32768);
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large - small, 40 * 1024) << small << " KiB under 1 MiB, " << large << " KiB under 32 MiB";
}

// A load of a million rows into a table with a UNIQUE index, and into one
// with an expression index, under an 8 MiB cache, holds its share of the
// cache (every entry held took 394 and 300 MiB), checks every row against
// the rows before it, and loads every row.
TEST(BoundedMemory, AMillionRowLoadWithAUniqueOrAnExpressionIndexHoldsItsShareOfTheCache) {
  const char* indexes[] = {"CREATE UNIQUE INDEX rk ON r(k)", "CREATE INDEX rk ON r(lower(a))"};
  for (const char* index : indexes) {
    ScratchDir dir;
    const long loaded = peak_kib({"--db", "load.tvb", "run",
                                  std::string("PRAGMA cache_size=-8192;\n"
                                              "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT);\n") +
                                      index +
                                      ";\nINSERT INTO r SELECT value, (value * 7) % 1000000, 'alpha' || value "
                                      "FROM generate_series(1, 1000000);\n"},
                                 dir);
    ASSERT_GT(loaded, 0) << index;
    EXPECT_LT(loaded, kBoundKiB) << index << ": " << loaded << " KiB";
    const Finished read = run_quorvandel(
        {"--db", "load.tvb", "query",
         "SELECT count(*), sum(k), (SELECT count(*) FROM r INDEXED BY rk), "
         "(SELECT integrity_check FROM pragma_integrity_check) FROM r"},
        dir);
    EXPECT_EQ(read.status, 0) << read.err;
    for (const char* expected : {"1000000", "499999500000", "ok"})
      EXPECT_NE(read.out.find(expected), std::string::npos) << index << ": " << expected << " in " << read.out;
  }
}

// An UPDATE, a DELETE and an INSERT ... SELECT returning a million rows,
// stepped through by the program, hold a bounded amount: the rows past a
// megabyte wait in a temporary file (held whole they took 250, 370 and 450
// MiB). So does an INSERT ... SELECT of a million rows into a table holding
// rows, whose selected rows wait there too (230 MiB held whole).
TEST(BoundedMemory, AMillionReturnedRowsAreNotAllHeld) {
  ScratchDir dir;
  ASSERT_GT(peak_kib({"--db", "returning.tvb", "run",
                      "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT);\n"
                      "INSERT INTO r SELECT value, (value * 7) % 1000000, 'alpha' || value "
                      "FROM generate_series(1, 1000000);\n"},
                     dir),
            0);
  for (const char* write :
       {"UPDATE r SET k = k + 1 RETURNING id, a", "DELETE FROM r RETURNING id, k, a",
        "INSERT INTO r SELECT value, value % 1000, 'beta' || value FROM generate_series(1, 1000000) RETURNING id, a",
        "INSERT INTO r SELECT value + 1000000, value, 'gamma' FROM generate_series(1, 1000000)"}) {
    const long peak = peak_kib({"--db", "returning.tvb", "query", write}, dir);
    ASSERT_GT(peak, 0) << write;
    EXPECT_LT(peak, kBoundKiB) << write << ": " << peak << " KiB";
  }
  const Finished read =
      run_quorvandel({"--db", "returning.tvb", "query", "SELECT count(*), sum(id), max(a) FROM r"}, dir);
  EXPECT_EQ(read.status, 0) << read.err;
  for (const char* expected : {"2000000", "2000001000000", "gamma"})
    EXPECT_NE(read.out.find(expected), std::string::npos) << expected << " in " << read.out;
}

}  // namespace
}  // namespace qv::front::testing
