// quorvandel-mcp's command line and start-up: usage, version, every refusal
// with its status, and start-up failures that read nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using qv::front::testing::Child;
using qv::front::testing::Finished;
using qv::front::testing::Launch;

// Runs the built server as a child process in a scratch directory and compares its exit status,
// standard output and standard error with what each case expects. The fixture's start() does the
// launching: a case without input keeps standard input open, so it finishes only if the program
// stops by itself. Cases that reach a running server send the kInit handshake first, and closing
// the input then lets the server end.
const std::string kUsage =
    "quorvandel-mcp - serve quorvandel's commands to an agent over MCP (stdio)\n"
    "\n"
    "Usage: quorvandel-mcp [options]\n"
    "\n"
    "  -d, --db PATH   the database to serve (or $QUORVANDEL_DB; :memory: by default)\n"
    "      --readonly  refuse every statement that would change something\n"
    "      --key-file F  open the database encrypted, with the key in file F\n"
    "                    (or $QUORVANDEL_KEY; see docs/encryption.md)\n"
    "      --root DIR  refuse every path that resolves outside DIR (links followed)\n"
    "      --limit N   how many rows a call gets back when it does not say (default 200)\n"
    "  -V, --version   print the version and stop\n"
    "  -h, --help      print this\n"
    "\n"
    "It speaks JSON-RPC 2.0 over standard input and output, one object per line.\n"
    "Configure it in an MCP client as:\n"
    "  {\"command\": [\"quorvandel-mcp\", \"--db\", \"app.tvb\"]}\n";

// The initialize request and the initialized notification, each ended by a newline because the
// server reads one object per line. A request appended after it uses id 1, since 0 is taken here.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Gives each test a fresh directory and removes it afterwards. Children run inside it, so relative
// paths in the cases, such as empty.key or root, resolve there.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; an id can come round
    // again, so leftovers are removed before the directory is built.
    dir_ = fs::temp_directory_path() / ("qv_mcp_cli_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root" / "inside");
    // Holds nothing but a line ending, which the refusal cases expect to be reported as an empty
    // key.
    std::ofstream(dir_ / "empty.key") << "\n";
    std::ofstream(dir_ / "good.key") << "right horse battery\n";
    // A link that lies inside the root but leads out of it, so that away/x.tvb is refused only if
    // links are followed.
    fs::create_directory_symlink("/etc", dir_ / "root" / "away");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Standard input held open: a start-up failure must end without reading it.
  Finished start(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string input = "") {
    Launch launch;
    launch.program = QV_MCP;
    launch.args = std::move(args);
    launch.env = std::move(env);
    // Variables inherited from the shell that runs the tests would change which database or key is
    // used; a case that wants one passes it in env.
    launch.unset = {"QUORVANDEL_DB", "QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE"};
    launch.cwd = dir_.string();
    launch.input = std::move(input);
    launch.hold_input = true;
    Child child(launch);
    // Without input the pipe stays open, and a server that went on to read would wait. With input,
    // closing the pipe gives the end of file that lets the server finish.
    if (launch.input.empty()) return child.finish();
    child.close_input();
    return child.finish();
  }

  fs::path dir_;
};

// Status 2 stands for a command line or key file that is refused, and 1 for a start-up that fails
// after the options were accepted. Help and version win even over a bad option or a missing value
// elsewhere on the line. The key file is reported ahead of a later unknown option, as the
// missing.key case shows. The largest --limit value tried is 2 to the power of 64, one more than
// an unsigned 64-bit number can hold.
TEST_F(CommandLine, UsageVersionAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string w = "quorvandel-mcp: ";
  const std::vector<Case> cases{
      {{"-h"}, 0, kUsage, ""},
      {{"--bogus", "-h"}, 0, kUsage, ""},
      {{"--db", "-V"}, 0, "quorvandel-mcp 2.2.0\n", ""},
      {{"--version"}, 0, "quorvandel-mcp 2.2.0\n", ""},
      {{"--db"}, 2, "", w + "--db needs a path.\n"},
      {{"-d"}, 2, "", w + "--db needs a path.\n"},
      {{"--root"}, 2, "", w + "--root needs a directory.\n"},
      {{"--key-file"}, 2, "", w + "--key-file needs a path.\n"},
      {{"--limit"}, 2, "", w + "--limit needs a number.\n"},
      {{"--limit", "-5"}, 2, "", w + "--limit wants a number, not '-5'.\n"},
      {{"--limit", "5x"}, 2, "", w + "--limit wants a number, not '5x'.\n"},
      {{"--limit", ""}, 2, "", w + "--limit wants a number, not ''.\n"},
      {{"--limit", "18446744073709551616"}, 2, "", w + "--limit wants a number, not '18446744073709551616'.\n"},
      {{"--db=x.tvb"}, 2, "", w + "'--db=x.tvb' is not an option this server takes.\n"},
      {{"--key-file", "missing.key", "--bogus"}, 2, "",
       w + "cannot read the key file missing.key: No such file or directory (os error 2)\n"},
      {{"--key-file", "empty.key"}, 2, "", w + "the key file empty.key is empty\n"},
      {{"--db", "nothing-here.tvb"}, 1, "",
       w + "there is no database at \"nothing-here.tvb\". `quorvandel create nothing-here.tvb` makes one.\n"},
      {{"--root", "no-such-dir"}, 1, "", w + "--root no-such-dir is not a directory\n"},
      {{"--root", "root", "--db", "/etc/x.tvb"}, 1, "",
       w + "\"/etc/x.tvb\" is outside " + (dir_ / "root").string() + ", which this server is confined to.\n"},
      {{"--root", "root", "--db", "away/x.tvb"}, 1, "",
       w + "\"away/x.tvb\" resolves to /etc/x.tvb, which is outside " + (dir_ / "root").string() +
           ", which this server is confined to.\n"},
      {{"--root", "root", "--db", "inside/x.tvb"}, 1, "",
       w + "there is no database at \"" + (dir_ / "root" / "inside" / "x.tvb").string() +
           "\". `quorvandel create " + (dir_ / "root" / "inside" / "x.tvb").string() + "` makes one.\n"},
      // The key file is read before the server confines itself, so it may lie
      // outside the root (where the served SQL cannot reach it); the database may not.
      {{"--key-file", "/etc/hostname", "--root", "root", "--db", "/etc/x.tvb"}, 1, "",
       w + "\"/etc/x.tvb\" is outside " + (dir_ / "root").string() + ", which this server is confined to.\n"},
      // --readonly is the path here, and the server is not read only.
      {{"--db", "--readonly"}, 1, "",
       w + "there is no database at \"--readonly\". `quorvandel create --readonly` makes one.\n"},
  };
  for (const Case& c : cases) {
    const Finished done = start(c.args);
    const std::string words = ::testing::PrintToString(c.args);
    EXPECT_EQ(done.status, c.status) << words << done.err;
    EXPECT_EQ(done.out, c.out) << words;
    // The system's wording for a missing file can differ between platforms, so only the part
    // before it is compared.
    if (c.err.find("(os error") != std::string::npos) {
      EXPECT_TRUE(done.err.starts_with(w + "cannot read the key file missing.key: ")) << done.err;
    } else {
      EXPECT_EQ(done.err, c.err) << words;
    }
  }
}

TEST_F(CommandLine, EnvironmentAndLimits) {
  // The series has 20000 rows, more than any limit in the table lets through, so the reported row
  // count shows the limit applied and not the size of the data.
  const std::string list_then_query =
      kInit + R"x({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query","arguments":{"sql":"SELECT value FROM generate_series(1, 20000)","output":"json"}}})x" "\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string expect;  // a piece of standard output
  };
  // The expected pieces contain backslashes because the query's JSON result travels as a string
  // inside the JSON-RPC reply. A limit of 50000 is cut to 10000, and with no --limit the count is
  // 200.
  const std::vector<Case> cases{
      {{"--limit", "+5"}, {}, R"(\"row_count\": 5,)"},
      {{"--limit", "50000"}, {}, R"(\"row_count\": 10000,)"},
      {{"--limit", "0"}, {}, "limit=0 asks for every row, and this server hands back at most 10000."},
      // An empty QUORVANDEL_DB opens the empty path and looks for no file.
      {{}, {{"QUORVANDEL_DB", ""}}, R"(\"row_count\": 200,)"},
      // An empty QUORVANDEL_KEY_FILE leaves QUORVANDEL_KEY to decide.
      {{}, {{"QUORVANDEL_KEY_FILE", ""}, {"QUORVANDEL_KEY", "k"}}, R"(\"row_count\": 200,)"},
  };
  for (const Case& c : cases) {
    const Finished done = start(c.args, c.env, list_then_query);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find(c.expect), std::string::npos) << ::testing::PrintToString(c.args) << done.out.substr(0, 2000);
  }
  // A key variable that is not UTF-8 is refused, never taken for unset.
  for (const char* name : {"QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE"}) {
    // The byte 0xFF cannot occur in UTF-8. No input is given, so the refusal has to come before
    // the server reads anything.
    const Finished done = start({}, {{name, "\xFF"}});
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.err, std::string("quorvandel-mcp: ") + name + " is set but is not valid UTF-8.\n");
  }
}

// The exact match on standard error shows that a wrong key is not echoed. The last start passes a
// wrong key in the variable and the right one in a file; its success shows that --key-file takes
// precedence, and the search for "horse" checks that the right key does not reach standard output.
TEST_F(CommandLine, AWrongKeyIsNeverRepeated) {
  Launch create;
  create.program = QV_QUORVANDEL;
  create.args = {"create", "e.tvb"};
  create.env = {{"QUORVANDEL_KEY", "right horse battery"}};
  create.cwd = dir_.string();
  ASSERT_EQ(qv::front::testing::run(create).status, 0);
  const Finished wrong = start({"--db", "e.tvb"}, {{"QUORVANDEL_KEY", "wrong staple"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "quorvandel-mcp: could not open \"e.tvb\": file is not a database\n");
  const Finished right = start({"--db", "e.tvb", "--key-file", "good.key"}, {{"QUORVANDEL_KEY", "wrong staple"}}, kInit);
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(right.out.find("horse"), std::string::npos);
}

// Arguments are counted from 1 after the program name, so the value of --db is number 2. The
// message gives that position and not the bytes.
TEST_F(CommandLine, ArgumentNotUtf8) {
  const Finished done = start({"--db", "\xFF"});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, "quorvandel-mcp: argument 2 is not valid UTF-8.\n");
}

}  // namespace
