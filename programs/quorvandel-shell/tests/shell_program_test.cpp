// The shell program as a process: its checks, key, open, start-up commands,
// SQL texts and standard input, its statuses, and the hand-over from the
// main program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/tests/temp_dir.h"
#include "process.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using front::testing::Finished;
using front::testing::Launch;

// Runs the built program in a fresh directory that is also its working directory, so the relative
// file names in the tests, on the command line and in exists(), mean the same files.
class ShellProgram : public ::testing::Test {
 protected:
  testing::TempDir dir;

  // Returns the prepared process without running it, so that a test can first change its
  // environment, program or output. The three variables are unset because a key or database in the
  // environment of the person running the tests would change the results.
  Launch launch(std::vector<std::string> args, std::string input = "", std::string program = QV_SHELL) {
    Launch out;
    out.program = std::move(program);
    out.args = std::move(args);
    out.input = std::move(input);
    out.cwd = dir.path.string();
    out.unset = {"QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE", "QUORVANDEL_DB"};
    return out;
  }
  Finished shell(std::vector<std::string> args, std::string input = "") {
    return front::testing::run(launch(std::move(args), std::move(input)));
  }
  bool exists(const std::string& name) const { return fs::exists(dir.path / name); }
};

TEST_F(ShellProgram, SqlTextsOrStandardInput) {
  Finished empty = shell({});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  // With SQL on the command line standard input is not read: "select 2;" leaves no output.
  Finished texts = shell({"x.tvb", "select 1;"}, "select 2;\n");
  EXPECT_EQ(texts.out, "1\n");
  EXPECT_EQ(texts.status, 0);
  // The last statement needs no semicolon.
  EXPECT_EQ(shell({"x.tvb", "select 3"}).out, "3\n");
  // Each argument is a text of its own, as in sqlite3: "select" alone fails
  // and ends the run.
  Finished split = shell({"x.tvb", "select", "4;"});
  EXPECT_EQ(split.out, "");
  EXPECT_EQ(split.status, 1);
  // A dot-command may have blanks before it, and a statement may run over several lines with a
  // comment inside. CSV mode ends rows with \r\n, and holds for the later statement too.
  EXPECT_EQ(shell({"x.tvb"}, "  .mode csv\nselect 5,\n-- inside\n6\n;\n-- note\nselect 7;").out, "5,6\r\n7\r\n");
  EXPECT_TRUE(exists("x.tvb"));
}

TEST_F(ShellProgram, FailuresAndBail) {
  // On standard input a failed statement does not stop the run, but the status stays 1 although
  // the last statement succeeds.
  Finished going_on = shell({}, "select nosuch;\nselect 1;\n");
  EXPECT_EQ(going_on.out, "1\n");
  EXPECT_EQ(going_on.status, 1);
  // With -bail the run ends at the first failure, so 4 is missing; the message counts lines of the
  // input from 1.
  Finished bail = shell({"-bail"}, "select 1;\nselect 2;\nselect nosuch;\nselect 4;\n");
  EXPECT_EQ(bail.out, "1\n2\n");
  EXPECT_TRUE(bail.err.starts_with("Parse error near line 3: no such column: nosuch\n")) << bail.err;
  EXPECT_EQ(bail.status, 1);
  // .quit ends with status 0 when nothing failed before it.
  Finished quit = shell({}, "select 1;\n.quit\nselect 2;\n");
  EXPECT_EQ(quit.out, "1\n");
  EXPECT_EQ(quit.status, 0);
  // A quit in a start-up command skips the rest, standard input too.
  Finished early = shell({"-cmd", ".quit", "-cmd", ".print two"}, "select 3;\n");
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.status, 0);
}

TEST_F(ShellProgram, CommandLineRefusals) {
  // Unknown options are reported, all of them, before refused ones: -zip gets no message here, and
  // the status is 2 where a refusal gives 1.
  Finished unknown = shell({"-zip", "-bogus", "-CSV"});
  EXPECT_EQ(unknown.err, "Error: unknown option: -bogus\nError: unknown option: -CSV\nUse -help for a list of options.\n");
  EXPECT_EQ(unknown.status, 2);
  Finished refused = shell({"--vfs", "unix", "x.tvb"});
  EXPECT_EQ(refused.err, "Error: -vfs is not supported by this engine.\n"
                         "  the VFS is not selectable at run time. .vfslist names the one there is.\n");
  EXPECT_EQ(refused.status, 1);
  // The refusal comes before the database is opened, so no file is made.
  EXPECT_FALSE(exists("x.tvb"));
  // -help wins over an unknown option, which then is not an error.
  Finished help = shell({"-bogus", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quorvandel-shell [OPTIONS] FILENAME [SQL...]\n"));
}

TEST_F(ShellProgram, FileChecks) {
  Finished missing = shell({"-ifexists", "missing.tvb"});
  EXPECT_EQ(missing.err, "Error: cannot open \"missing.tvb\": it does not exist, and -ifexists was given\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(exists("missing.tvb"));
  // Without a file name the database is in memory, and -ifexists has nothing to look for.
  EXPECT_EQ(shell({"-ifexists"}).status, 0);
  // -nofollow does not stop a new file from being made; this run also makes the file that the link
  // below points to.
  EXPECT_EQ(shell({"-nofollow", "new.tvb", "select 1;"}).status, 0);
  fs::create_symlink(dir.file("new.tvb"), dir.file("link.tvb"));
  Finished link = shell({"-nofollow", "link.tvb"});
  EXPECT_EQ(link.err, "Error: cannot open \"link.tvb\": it is a symbolic link, and -nofollow was given\n");
  EXPECT_EQ(link.status, 1);
}

TEST_F(ShellProgram, ReadOnlyRunsStartupCommandsFirstAndCreatesNothing) {
  ASSERT_EQ(shell({"x.tvb", "create table t(a); insert into t values(1),(2);"}).status, 0);
  // Read only from the open on, as sqlite3 -readonly: the start-up command's
  // write is refused as the later one is, and the run stops at the second.
  Finished run = shell({"-readonly", "-cmd", "delete from t where a = 1", "x.tvb", "select count(*) from t;",
                        "delete from t;", "pragma query_only;"});
  EXPECT_EQ(run.out, "2\n");
  EXPECT_EQ(run.err, "Error: attempt to write a readonly database\nError: attempt to write a readonly database\n");
  EXPECT_EQ(run.status, 1);
  Finished fresh = shell({"-readonly", "new.tvb", "select 1;"});
  EXPECT_EQ(fresh.err, "Error: unable to open database \"new.tvb\": unable to open database file\n");
  EXPECT_EQ(fresh.status, 1);
  EXPECT_FALSE(exists("new.tvb"));
  // -readonly accepts an in-memory database, although a file that does not exist is refused above.
  EXPECT_EQ(shell({"-readonly", ":memory:", "select 2;"}).out, "2\n");
}

TEST_F(ShellProgram, SafeModeAfterStartup) {
  // Start-up commands run before safe mode begins, so started.txt is made; the bare .output then
  // sends output back to standard output, where the 1 appears. From standard input .output is
  // refused, the next statement still runs, and the status is 1.
  Finished safe = shell({"-safe", "-cmd", ".output started.txt", "-cmd", ".output"}, ".output later.txt\nselect 1;\n");
  EXPECT_EQ(safe.err, "Error: .output is prohibited in safe mode\n");
  EXPECT_EQ(safe.out, "1\n");
  EXPECT_EQ(safe.status, 1);
  EXPECT_TRUE(exists("started.txt"));
  EXPECT_FALSE(exists("later.txt"));
}

TEST_F(ShellProgram, OptionArgumentsStayOneArgument) {
  EXPECT_EQ(shell({"-nullvalue", "a\"b", ":memory:", "select null;"}).out, "a\"b\n");
  // The separator is a quote, a space and x, and comes out unchanged between 1 and 2.
  EXPECT_EQ(shell({"-separator", "\" x", "-cmd", "select 1, 2;"}).out, "1\" x2\n");
  Finished echoed = shell({"-echo", "-nullvalue", "n", ":memory:", "select null;", ".print x"});
  // Echo covers start-up commands and SQL texts alike, but not the .echo line that turns it on.
  // The argument appears in the quotes put around it for the command line.
  EXPECT_EQ(echoed.out, ".nullvalue \"n\"\nselect null;\nn\n.print x\nx\n");
}

TEST_F(ShellProgram, KeysFromOptionAndEnvironment) {
  // A key file that holds only a line feed counts as empty.
  dir.write("empty.key", "\n");
  Finished empty = shell({"-key-file", "empty.key"});
  EXPECT_EQ(empty.err, "Error: the key file empty.key is empty\n");
  EXPECT_EQ(empty.status, 1);
  dir.write("a.key", "first passphrase\n");
  ASSERT_EQ(shell({"-key-file", "a.key", "e.tvb", "create table t(a); insert into t values(7);"}).status, 0);
  Launch from_file = launch({"e.tvb", "select a from t;"});
  // The file variable comes before the text one: were the text "wrong" used, the database would
  // not open.
  from_file.env = {{"QUORVANDEL_KEY_FILE", "a.key"}, {"QUORVANDEL_KEY", "wrong"}};
  EXPECT_EQ(front::testing::run(from_file).out, "7\n");
  Launch from_text = launch({"e.tvb", "select a from t;"});
  // An empty QUORVANDEL_KEY_FILE counts as unset, so the text is used. It opens a database made
  // with a key file ending in a line feed, so that line feed is not part of the key.
  from_text.env = {{"QUORVANDEL_KEY_FILE", ""}, {"QUORVANDEL_KEY", "first passphrase"}};
  EXPECT_EQ(front::testing::run(from_text).out, "7\n");
  Launch without = launch({"e.tvb", "select a from t;"});
  EXPECT_EQ(front::testing::run(without).status, 1);
  // A variable that is not UTF-8 is refused, never taken for unset.
  for (const char* name : {"QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE"}) {
    // The byte e9 would begin a sequence of three bytes in UTF-8, and nothing follows it.
    Launch latin = launch({"new.tvb", "create table t(a);"});
    latin.env = {{name, "caf\xe9"}};
    const Finished refused = front::testing::run(latin);
    EXPECT_EQ(refused.err, "Error: " + std::string(name) + " is set but is not valid UTF-8.\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(exists("new.tvb"));
    // The main program gives the same message for the same environment, but status 2 where the
    // shell gives 1.
    latin.program = QV_QUORVANDEL;
    latin.args = {"query", "SELECT 1"};
    const Finished main_refused = front::testing::run(latin);
    EXPECT_EQ(main_refused.err, "Error: " + std::string(name) + " is set but is not valid UTF-8.\n");
    EXPECT_EQ(main_refused.status, 2);
  }
}

TEST_F(ShellProgram, InputThatIsNotUtf8EndsWithAnError) {
  // Statements before the bad line have already run, so the 1 is printed; unlike a failed
  // statement, the bad line ends the run, and 3 is missing.
  Finished latin = shell({}, "select 1;\nselect 'caf\xe9';\nselect 3;\n");
  EXPECT_EQ(latin.out, "1\n");
  EXPECT_EQ(latin.err, "Error: line 2 of standard input is not valid UTF-8; nothing after it was run.\n");
  EXPECT_EQ(latin.status, 1);
}

TEST_F(ShellProgram, FailedWritesFail) {
  // /dev/full can be opened but refuses each write for lack of space, so the error comes from
  // writing the result and not from .output.
  Finished full = shell({"-cmd", ".output /dev/full", ":memory:", "select zeroblob(100000);", "select 2;"});
  EXPECT_EQ(full.err, "Error: cannot write to \"/dev/full\": No space left on device\n");
  EXPECT_EQ(full.status, 1);
  Launch closed = launch({":memory:", "select 1;"});
  // Started without a standard output, so the result has nowhere to go; the system's reason after
  // the prefix is not compared.
  closed.close_stdout = true;
  const Finished lost = front::testing::run(closed);
  EXPECT_TRUE(lost.err.starts_with("Error: cannot write to stdout: ")) << lost.err;
  EXPECT_EQ(lost.status, 1);
  // The output file is flushed and closed before the end, also after a failure.
  Finished kept = shell({"-cmd", ".output kept.txt", ":memory:", "select 1;", "select nosuch;"});
  EXPECT_EQ(kept.status, 1);
  std::ifstream in(dir.file("kept.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "1\n");
}

// Standard input that is a pipe is copied, as .import reads it, to a file of
// the temporary directory that has no name there; a copy that cannot be
// made or written ends the import with a message saying so, and nothing is
// imported.
TEST_F(ShellProgram, ImportOfAPipeGoesThroughATemporaryCopy) {
  // A header and 100000 rows, more than 1.2 million bytes. The header becomes the column names, so
  // the count is 100000 and the sum of a is 100000 * 100001 / 2 = 5000050000.
  std::string body = "a,b\n";
  for (int i = 1; i <= 100000; ++i) body += std::to_string(i) + ",w" + std::to_string(i) + "\n";
  fs::create_directory(dir.path / "spill");
  const std::vector<std::string> import{":memory:", ".import --csv /dev/stdin t", "select count(*), sum(a) from t"};
  Launch piped = launch(import, body);
  // The copy goes to the directory TMPDIR names. Pointing it at a directory used for nothing else
  // lets the test see whether anything stays behind.
  piped.env = {{"TMPDIR", dir.file("spill")}};
  const Finished loaded = front::testing::run(piped);
  EXPECT_EQ(loaded.out, "100000|5000050000\n");
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.status, 0);
  EXPECT_TRUE(fs::is_empty(dir.path / "spill"));

  const std::string failed = "Error: cannot read \"/dev/stdin\": a copy of it could not be ";
  Launch nowhere = piped;
  // This directory does not exist, so the copy cannot even be opened. Only the start of its path
  // is compared.
  nowhere.env = {{"TMPDIR", dir.file("none")}};
  const Finished unmade = front::testing::run(nowhere);
  EXPECT_TRUE(unmade.err.starts_with(failed + "made in a temporary file: Open: No such file or directory (" +
                                     dir.file("none") + "/import"))
      << unmade.err;
  // A file size limit stops the copy part way (the signal it raises ignored).
  Launch limited = piped;
  limited.program = "/bin/sh";
  // With sh -c the first word after the script is $0, so exec starts the shell program with the
  // import arguments as "$@". An ignored signal stays ignored across exec; without the trap
  // SIGXFSZ would kill the process instead of letting the write fail. The body is far larger than
  // the limit of 64 blocks.
  limited.args = {"-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\"", QV_SHELL};
  limited.args.insert(limited.args.end(), import.begin(), import.end());
  const Finished unwritten = front::testing::run(limited);
  EXPECT_EQ(unwritten.err, failed + "written to a temporary file: Write: File too large\n");
  // The half-written copy leaves no file behind either.
  EXPECT_TRUE(fs::is_empty(dir.path / "spill"));
  // Both failures also stop the count that follows the import, so nothing is printed.
  for (const Finished* run : {&unmade, &unwritten}) {
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->status, 1);
  }
}

TEST_F(ShellProgram, HandOverFromTheMainProgram) {
  // The same directory and unset variables as for the shell, with only the program changed.
  const auto main_program = [&](std::vector<std::string> args, std::string input = "") {
    return front::testing::run(launch(std::move(args), std::move(input), QV_QUORVANDEL));
  };
  // A file name as the first word is enough for the hand-over; the word "shell" is not needed.
  Finished file = main_program({"x.tvb", "SELECT 1;"});
  EXPECT_EQ(file.out, "1\n");
  EXPECT_EQ(file.status, 0);
  dir.write("k", "hand-over key\n");
  // Options before "shell" go along with the hand-over: the key file here, and --readonly in the
  // next run.
  ASSERT_EQ(main_program({"--key-file", "k", "shell", "e.tvb", "CREATE TABLE t(a); INSERT INTO t VALUES(9);"}).status,
            0);
  Finished read_only = main_program({"--readonly", "--key-file", "k", "shell", "e.tvb", "SELECT a FROM t;",
                                     "INSERT INTO t VALUES(10);"});
  EXPECT_EQ(read_only.out, "9\n");
  EXPECT_EQ(read_only.err, "Error: attempt to write a readonly database\n");
  EXPECT_EQ(read_only.status, 1);
  // Without the key the same file cannot be read, which shows that the runs above did use it.
  EXPECT_EQ(main_program({"shell", "e.tvb", "SELECT a FROM t;"}).status, 1);
  // --root is not an option of the shell, so the hand-over ends with the shell's own message and
  // its status 2 for unknown options.
  Finished rooted = main_program({"--root", dir.path.string(), "shell", "x.tvb"});
  EXPECT_EQ(rooted.status, 2);
  EXPECT_EQ(rooted.err, "Error: unknown option: --root\nUse -help for a list of options.\n");
}

}  // namespace
}  // namespace qv::cli
