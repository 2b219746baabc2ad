// What the programs must not do to the files and programs around them: a
// read-only run that writes, an export over the database it reads, shell
// commands and copies under --root or safe mode, keys left where a child or a
// client can read them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

const std::string kShell = (fs::path(kProgram).parent_path() / "quorvandel-shell").string();

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the folder with its bytes: a run that changes nothing leaves it equal.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace_back(entry.path().filename().string(), contents(entry.path().string()));
  std::sort(files.begin(), files.end());
  return files;
}

Launch shell_program(std::vector<std::string> args, const ScratchDir& dir) {
  Launch launch = quorvandel(std::move(args), dir);
  launch.program = kShell;
  return launch;
}

// A database whose last commits are still in its log: the file alone lacks them.
std::string database_with_pending_log(const ScratchDir& dir, const std::string& name) {
  const std::string db = dir.file(name);
  EXPECT_EQ(run_quorvandel({"create", db}, dir).status, 0);
  EXPECT_EQ(run_quorvandel({"--db", db, "batch", "CREATE TABLE t(a); INSERT INTO t VALUES ('one'), ('two')"}, dir).status, 0);
  return db;
}

TEST(ReadOnlyRuns, ExportNeverEmptiesAFile) {
  ScratchDir dir;
  const std::string db = database_with_pending_log(dir, "c.tvb");
  dir.write("notes.txt", "kept\n");
  struct Case {
    std::vector<std::string> words;
    std::string refusal;
  };
  const Case cases[] = {
      {{"--readonly", "--db", db, "export", "--table", "t", "--out", db}, "Error [readonly]: "},
      {{"--readonly", "--db", db, "export", "--table", "t", "--out", dir.file("notes.txt")}, "Error [readonly]: "},
      {{"--readonly", "--db", db, "export", "--table", "t", "--out", dir.file("new.csv")}, "Error [readonly]: "},
      {{"--readonly", "--db", db, "run", ".output " + db + "\nSELECT * FROM t;"}, "Error"},
      {{"--readonly", "--db", db, "run", ".once " + db + "\nSELECT * FROM t;"}, "Error"},
  };
  // Writable, the database's own file is still no place for its rows.
  const Finished own = run_quorvandel({"--db", db, "export", "--table", "t", "--out", db}, dir);
  EXPECT_NE(own.status, 0);
  EXPECT_TRUE(own.err.starts_with("Error [io]: ")) << own.err;
  const auto before = snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Finished got = run_quorvandel(c.words, dir);
    EXPECT_NE(got.status, 0);
    EXPECT_TRUE(got.err.starts_with(c.refusal)) << got.err;
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  const Finished rows = run_quorvandel({"--db", db, "query", "SELECT count(*) AS n FROM t"}, dir);
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_NE(rows.out.find('2'), std::string::npos) << rows.out;
}

TEST(ReadOnlyRuns, ReadTheLogWithoutWritingAndBackUpWithoutFolding) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "src");
  const std::string db = database_with_pending_log(dir, "src/d.tvb");
  const auto before = snapshot(dir.path() / "src");
  const Finished read = run_quorvandel({"--readonly", "--db", db, "query", "SELECT count(*) AS n FROM t"}, dir);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find('2'), std::string::npos) << read.out;
  EXPECT_EQ(snapshot(dir.path() / "src"), before);
  const Finished backup = run_quorvandel({"--readonly", "--db", db, "backup", dir.file("b.tvb")}, dir);
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(snapshot(dir.path() / "src"), before);
  const Finished copied = run_quorvandel({"--db", dir.file("b.tvb"), "query", "SELECT group_concat(a) AS v FROM t"}, dir);
  EXPECT_NE(copied.out.find("one,two"), std::string::npos) << copied.out << copied.err;
  // The shell program's -readonly holds for its start-up commands too.
  const Finished shell = run(shell_program({"-readonly", "-cmd", "INSERT INTO t VALUES ('three')", db, "SELECT count(*) FROM t"}, dir));
  EXPECT_NE(shell.err.find("attempt to write a readonly database"), std::string::npos) << shell.err;
  EXPECT_EQ(shell.out, "2\n");
  EXPECT_EQ(snapshot(dir.path() / "src"), before);
}

TEST(Confinement, NoShellCommandsUnderRootOrReadOnly) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "root");
  const std::string db = dir.file("root/db.tvb");
  ASSERT_EQ(run_quorvandel({"create", db}, dir).status, 0);
  const std::string made = dir.file("made");
  const std::vector<std::vector<std::string>> runs = {
      {"--root", dir.file("root"), "--db", "db.tvb", "run", ".system touch " + made},
      {"--root", dir.file("root"), "--db", "db.tvb", "run", ".shell touch " + made},
      {"--readonly", "--db", db, "run", ".system touch " + made},
  };
  for (const std::vector<std::string>& words : runs) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Finished got = run_quorvandel(words, dir);
    EXPECT_NE(got.status, 0);
    EXPECT_FALSE(fs::exists(made));
  }
}

TEST(Confinement, SafeModeRefusesAttachAndVacuumInto) {
  ScratchDir dir;
  const std::string db = dir.file("s.tvb");
  ASSERT_EQ(run_quorvandel({"create", db}, dir).status, 0);
  for (const std::string sql : {"ATTACH 'a.tvb' AS a;", "attach database 'a.tvb' as a;", "VACUUM INTO 'a.tvb';",
                                "VACUUM main INTO 'a.tvb';", "/* c */ VACUUM\nINTO 'a.tvb';"}) {
    SCOPED_TRACE(sql);
    const Finished got = run(shell_program({"-safe", db, sql}, dir));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Error: cannot run ATTACH in safe mode\n");
    EXPECT_FALSE(fs::exists(dir.file("a.tvb")));
  }
  const Finished plain = run(shell_program({"-safe", db, "SELECT 'vacuum into' AS x;"}, dir));
  EXPECT_EQ(plain.status, 0) << plain.err;
}

TEST(Confinement, ArchiveExtractionStaysInTheRootAndReplacesNames) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "root");
  fs::create_directories(dir.path() / "work");
  const std::string db = dir.file("root/db.tvb");
  ASSERT_EQ(run_quorvandel({"create", db}, dir).status, 0);
  dir.write("root/member.txt", "archived\n");
  Launch make = quorvandel({"--db", db, "run", ".ar -c -f " + dir.file("root/a.zip") + " -C " + dir.file("root") + " member.txt"}, dir);
  const Finished made = run(make);
  ASSERT_EQ(made.status, 0) << made.err;
  fs::remove(dir.path() / "root/member.txt");
  // Without -C under --root the files go to the root, not the working folder.
  Launch extract = quorvandel({"--root", dir.file("root"), "--db", "db.tvb", "run", ".ar -x -f a.zip"}, dir);
  extract.cwd = dir.file("work");
  const Finished extracted = run(extract);
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_FALSE(fs::exists(dir.path() / "work/member.txt"));
  EXPECT_EQ(contents(dir.file("root/member.txt")), "archived\n");
  // A hard link at the member's name is replaced, not written through.
  fs::remove(dir.path() / "root/member.txt");
  dir.write("outside.txt", "outside\n");
  fs::create_hard_link(dir.path() / "outside.txt", dir.path() / "root/member.txt");
  const Finished again = run(extract);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(contents(dir.file("outside.txt")), "outside\n");
  EXPECT_EQ(contents(dir.file("root/member.txt")), "archived\n");
}

TEST(Keys, TheKeyVariableIsGoneOnceReadAndTheKeyFileIsServedToNoOne) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "root");
  fs::create_directories(dir.path() / "keys");
  dir.write("keys/outside.key", "a passphrase kept outside\n");
  dir.write("root/inside.key", "a passphrase kept inside\n");
  // A key file outside the root is read before the process is confined.
  const Finished outside = run_quorvandel({"--root", dir.file("root"), "--key-file", dir.file("keys/outside.key"), "create", "o.tvb"}, dir);
  EXPECT_EQ(outside.status, 0) << outside.err;
  const Finished inside = run_quorvandel({"--root", dir.file("root"), "--key-file", dir.file("root/inside.key"), "create", "i.tvb"}, dir);
  ASSERT_EQ(inside.status, 0) << inside.err;
  const std::string root = dir.file("root");
  for (const std::string sql : {"SELECT name, data FROM fsdir('inside.key')", "SELECT name, data FROM fsdir('.')"}) {
    SCOPED_TRACE(sql);
    Launch launch = quorvandel({"--root", root, "--key-file", dir.file("root/inside.key"), "--db", "i.tvb", "query", sql}, dir);
    launch.cwd = root;
    const Finished got = run(launch);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("inside.key"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("kept inside"), std::string::npos) << got.out;
    EXPECT_EQ(got.err.find("kept inside"), std::string::npos) << got.err;
  }
  // A child of the program does not inherit the key through its environment.
  for (bool through_shell : {false, true}) {
    SCOPED_TRACE(through_shell);
    Launch launch = through_shell ? shell_program({dir.file("e.tvb"), ".system env"}, dir)
                                  : quorvandel({"--db", dir.file("e.tvb"), "run", ".system env"}, dir);
    launch.env["QUORVANDEL_KEY"] = "the environment's passphrase";
    const Finished got = run(launch);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.find("the environment's passphrase"), std::string::npos) << got.out;
  }
}

// An input without line ends meets the statement limit with a clear error
// where the cap leaves room for it, and answers out of memory where it does
// not; never a signal, never a silent end. A statement that runs out of
// memory fails alone.
TEST(Memory, AnEndlessInputAnswersAnErrorWithoutAborting) {
  if (!kMemoryCapsApply) return;  // no address-space cap under the address sanitizer
  ScratchDir dir;
  struct Case {
    std::string script;
    std::uint64_t cap_kib;
    std::string message;
    std::string out;
  };
  const std::string shell = "exec \"$0\" :memory: ";
  const Case cases[] = {
      {shell + "'.read /dev/zero'", 3'000'000,
       "Error: line 1 of \"/dev/zero\" is longer than 1000000000 bytes; nothing of it was run\n", ""},
      {shell + "'.read /dev/zero'", 1'000'000, "Error: out of memory\n", ""},
      {shell + "'.import /dev/zero t'", 3'000'000,
       "Error: cannot read \"/dev/zero\": it has a record longer than 1000000000 bytes\n", ""},
      // .import keeps a copy of a source it cannot read twice in a temporary
      // file, not in memory: the smaller cap leaves room for the error too.
      {shell + "'.import /dev/zero t'", 1'000'000,
       "Error: cannot read \"/dev/zero\": it has a record longer than 1000000000 bytes\n", ""},
      {shell + "< /dev/zero", 3'000'000,
       "Error: line 1 of standard input is longer than 1000000000 bytes; nothing after it was run.\n", ""},
      {shell + "< /dev/zero", 1'000'000, "Error: out of memory\n", ""},
      {"exec \"$1\" run '.read /dev/zero'", 1'000'000, "Error [too_big]: out of memory\n", ""},
      // Rows too wide for the cap fail their statement, and the next one runs.
      {"echo \"SELECT printf('%.*c', 100000000, 'x') FROM generate_series(1, 6); SELECT 'after';\" | " + shell,
       700'000, "Error: out of memory\n", "after\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " under " + std::to_string(c.cap_kib));
    Launch launch = quorvandel({}, dir);
    launch.program = "/bin/sh";
    launch.args = {"-c", "ulimit -v " + std::to_string(c.cap_kib) + "; " + c.script, kShell, kProgram};
    const Finished got = run(launch);
    EXPECT_EQ(got.signal_number, 0);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.message);
    EXPECT_EQ(got.out, c.out);
  }
}

}  // namespace
}  // namespace qv::front::testing
