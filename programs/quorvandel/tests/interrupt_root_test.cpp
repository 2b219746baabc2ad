// Ctrl-C during a long query, and the --root confinement of the command's
// database path.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>
#include <fstream>
#include <thread>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

// Whether the process catches SIGINT (its handler is in place).
bool catches_interrupt(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGINT is 2, so a mask of 0x2
    // shifted right by 1 leaves 1, and the process catches it.
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  // A process that is gone has no status file to read and counts as not catching the signal, so
  // the callers' loops wait until their deadline and then fail.
  return false;
}

TEST(Interrupt, CtrlCEndsTheRunningQueryAsInterrupted) {
  ScratchDir dir;
  // The recursion has no end, so the query cannot finish by itself before the interrupt arrives.
  Child child(quorvandel({"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                   "SELECT count(*) FROM c"},
                         dir));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Until the handler is in place, SIGINT has its default action and would kill the program
  // without the message or the status expected below.
  while (!catches_interrupt(child.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(catches_interrupt(child.pid()));
  // The handler goes in just before the statement's flag is cleared: an
  // interrupt in between is forgotten, so it is repeated until one lands.
  bool ended = false;
  // The first attempt comes after 100 ms, the later ones a second apart, and each then looks for
  // the end ten times at 20 ms. Sixty attempts therefore take about 71 seconds at most.
  for (int attempt = 0; attempt < 60 && !ended; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 100 : 1000));
    child.send(SIGINT);
    for (int wait = 0; wait < 10 && !ended; ++wait) {
      siginfo_t info{};
      // WNOWAIT leaves the ended child to be collected by finish(), which still needs its status.
      // With WNOHANG the call also returns 0 while the child runs on, and then only the si_pid of
      // 0 tells the difference.
      ended = ::waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // finish() would otherwise wait for a query without end; after the kill the status check below
  // fails instead.
  if (!ended) child.send(SIGKILL);
  const Finished got = child.finish();
  EXPECT_EQ(got.status, 130);
  EXPECT_EQ(got.err, "Error [interrupted]: this request was cancelled.\n");
  EXPECT_EQ(got.out, "");
}

// The program on a pseudo-terminal of its own, as a person runs it: Ctrl-C
// typed there reaches it as the terminal's interrupt.
struct OnTerminal {
  // Stays -1 when no terminal could be set up, and is set back to -1 once exited_within has
  // collected the child. The destructor then leaves the number alone, as the system may have given
  // it to another process.
  pid_t pid = -1;
  int master = -1;
  std::string seen;

  explicit OnTerminal(const std::vector<std::string>& words, const ScratchDir& dir) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
    // itself.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other end can be opened only after grantpt and unlockpt. On a failure pid stays -1,
    // which the test asserts against.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const std::string follower = ::ptsname(master);
    std::vector<std::string> argv_texts{kProgram};
    argv_texts.insert(argv_texts.end(), words.begin(), words.end());
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // The setsid before this makes the child the leader of a session without a terminal, which
      // TIOCSCTTY requires. Only with the terminal as its controlling one does a typed Ctrl-C
      // become SIGINT for the child.
      const int fd = ::open(follower.c_str(), O_RDWR);
      ::ioctl(fd, TIOCSCTTY, 0);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // _exit is used so that the forked child does not run the test process's exit handlers or
      // flush its copied buffers. 126 marks a failed chdir, 127 a failed exec.
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::unsetenv("QUORVANDEL_DB");
      std::vector<char*> argv;
      for (std::string& text : argv_texts) argv.push_back(text.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid > 0 && ::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Reads what the program wrote for up to `ms`.
  void read_for(int ms) {
    pollfd p{master, POLLIN, 0};
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Each poll waits 20 ms at most, so the end time is checked often even when the program writes
    // nothing.
    while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 20) >= 0) {
      if (!(p.revents & POLLIN)) continue;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      // On Linux a read from the master fails once the other end is closed everywhere, so this
      // also ends the reading after the program has exited.
      if (n <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The exit status once it ended within `ms`; none while it runs on.
  std::optional<int> exited_within(int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // A death by signal is given as 128 plus its number, the way shells do. Death by SIGINT
        // would thus read as 130 too, and it is the message the test looks for that tells it from
        // a handled interrupt.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Serves as the pause between two looks and also empties the terminal, so the program is not
      // held up writing to a full one.
      read_for(20);
    }
    return std::nullopt;
  }
};

TEST(Interrupt, CtrlCTypedOnTheTerminalStopsTheStatementWithStatus130) {
  // Three ways for a statement to run long: a recursion, one table function, and a join of 100000
  // by 100000 rows, which makes 10^10 pairs.
  const char* statements[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
      "SELECT count(*) FROM generate_series(1, 10000000000)",
      "SELECT sum(a.value * b.value) FROM generate_series(1, 100000) a, generate_series(1, 100000) b",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    ScratchDir dir;
    OnTerminal program({"query", sql}, dir);
    ASSERT_GT(program.pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!catches_interrupt(program.pid) && std::chrono::steady_clock::now() < deadline) program.read_for(5);
    ASSERT_TRUE(catches_interrupt(program.pid));
    program.read_for(300);
    // One Ctrl-C stops the statement; one typed before the statement began
    // is forgotten with it, and the third ends the program in any case.
    std::optional<int> status;
    for (int typed = 0; typed < 3 && !status; ++typed) {
      // Byte 3 is what a terminal sends for Ctrl-C; its line discipline turns it into the signal,
      // so the test calls no kill here.
      ASSERT_EQ(::write(program.master, "\x03", 1), 1);
      status = program.exited_within(3000);
    }
    ASSERT_TRUE(status.has_value()) << program.seen;
    EXPECT_EQ(*status, 130);
    // Collects what was still in the terminal when the program ended. The message is searched for
    // and not compared whole, because the terminal may echo the typed key and changes line ends.
    program.read_for(50);
    EXPECT_NE(program.seen.find("Error [interrupted]: this request was cancelled."), std::string::npos) << program.seen;
  }
}

// Both databases really exist and are made without --root, so a refusal in these tests is due to
// where a file lies and not to its absence.
class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(dir_.path() / "outside");
    ASSERT_EQ(run_quorvandel({"--db", (root() / "in.tvb").string(), "exec", "CREATE TABLE inside(a)"}, dir_).status, 0);
    ASSERT_EQ(run_quorvandel({"--db", dir_.file("outside/out.tvb"), "exec", "CREATE TABLE outside(a)"}, dir_).status,
              0);
    // The link's name lies under the root but its target does not, so a check of the name alone
    // would let it pass.
    fs::create_symlink(dir_.path() / "outside" / "out.tvb", root() / "link.tvb");
  }
  fs::path root() const { return dir_.path() / "root"; }
  ScratchDir dir_;
};

TEST_F(Root, PathsOutsideTheRootAreRefused) {
  const std::string r = root().string();
  const std::string outside = dir_.file("outside/out.tvb");
  struct Case {
    std::string db;
    std::string message;
  };
  // When the path resolves to something other than what was given, the message names both; the
  // absolute path is already resolved and is named once.
  const Case cases[] = {
      {"../outside/out.tvb", "\"../outside/out.tvb\" resolves to " + outside + ", which is outside " + r +
                                 ", which this server is confined to."},
      {"link.tvb", "\"link.tvb\" resolves to " + outside + ", which is outside " + r +
                       ", which this server is confined to."},
      {outside, "\"" + outside + "\" is outside " + r + ", which this server is confined to."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const Finished got = run_quorvandel({"--root", r, "--db", c.db, "tables"}, dir_);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Error [outside_root]: " + c.message + "\n");
  }
  const Finished missing = run_quorvandel({"--root", dir_.file("nowhere"), "tables"}, dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error [io]: --root " + dir_.file("nowhere") + " is not a directory\n");
}

// Every road to a file outside the root is refused with the refusal's own
// class and the path it refused, and nothing is made outside.
TEST_F(Root, EveryRoadOutsideIsRefusedAsOutsideRoot) {
  const std::string r = root().string();
  const std::string out = dir_.file("outside");
  dir_.write("outside/p.json", "[1]");
  auto in_root = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"--root", r, "--db", "in.tvb"});
    return run_quorvandel(std::move(words), dir_);
  };
  // Declaring the table over an outside archive succeeds; the refusal is expected later, when the
  // INSERT below goes to write to it.
  ASSERT_EQ(in_root({"exec", "CREATE VIRTUAL TABLE z USING zipfile('" + out + "/w.zip')"}).status, 0);
  auto names_outside = [&] {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the two lists are
    // compared.
    std::ranges::sort(names);
    return names;
  };
  // Taken after the setup has written its own files, so a difference at the end comes from the
  // cases.
  const std::vector<std::string> before = names_outside();
  struct Case {
    std::vector<std::string> words;
    std::string refused;  // the path the refusal names
  };
  // The path refused is not always the one in the statement: fsdir is given the file out.tvb, but
  // the refusal names the directory that holds it.
  const Case cases[] = {
      {{"query", "ATTACH '" + out + "/a.tvb' AS a"}, out + "/a.tvb"},
      {{"exec", "VACUUM INTO '" + out + "/v.tvb'"}, out + "/v.tvb"},
      {{"query", "SELECT name FROM zipfile('" + out + "/z.zip')"}, out + "/z.zip"},
      {{"exec", "INSERT INTO z(name, data) VALUES ('a', 'b')"}, out + "/w.zip"},
      {{"query", "SELECT name FROM fsdir('" + out + "/out.tvb')"}, out},
      {{"backup", out + "/b.tvb"}, out + "/b.tvb"},
      {{"query", "SELECT ?", "--params-file", out + "/p.json"}, out + "/p.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    const Finished got = in_root(c.words);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with("Error [outside_root]: ")) << got.err;
    // The path the caller gave, never a temporary file made beside it.
    EXPECT_NE(got.err.find("\"" + c.refused + "\" is outside"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(", which this server is confined to."), std::string::npos) << got.err;
  }
  EXPECT_EQ(names_outside(), before);
}

// A key file is read before the process is confined to its root, from the
// option or the environment, wherever it lies; a relative name is the working
// directory's. The database it opens is still the one under the root.
TEST_F(Root, KeyFilesAreReadBeforeConfinement) {
  const std::string r = root().string();
  const std::string outside = dir_.file("outside/k.key");
  dir_.write("outside/k.key", "outside staple");
  fs::create_symlink(outside, root() / "k-link.key");
  fs::create_directories(dir_.path() / "elsewhere");
  dir_.write("elsewhere/k.key", "elsewhere staple");
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string key;
  };
  // The two key files hold different texts, so the key that opens the database shows which file
  // was read. In the last case "k.key" can be found only from the working directory "elsewhere".
  const Case cases[] = {
      {{"--key-file", outside}, {}, dir_.path().string(), "outside staple"},
      {{"--key-file", "outside/k.key"}, {}, dir_.path().string(), "outside staple"},
      {{"--key-file", r + "/k-link.key"}, {}, dir_.path().string(), "outside staple"},
      {{}, {{"QUORVANDEL_KEY_FILE", outside}}, dir_.path().string(), "outside staple"},
      {{"--key-file", "k.key"}, {}, (dir_.path() / "elsewhere").string(), "elsewhere staple"},
  };
  int made_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const std::string name = "e" + std::to_string(made_count++) + ".tvb";
    std::vector<std::string> words{"--root", r};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.insert(words.end(), {"create", name});
    Launch launch = quorvandel(words, dir_);
    launch.env = c.env;
    launch.cwd = c.cwd;
    const Finished made = run(launch);
    ASSERT_EQ(made.status, 0) << made.err;
    // The name is relative and the working directory is never the root, so finding the file here
    // shows that --root decided its place.
    ASSERT_TRUE(fs::exists(root() / name));
    // Opened again without --root and with the key's text given directly, so this run does not
    // depend on the key file being found.
    Launch opened = quorvandel({"--db", (root() / name).string(), "tables"}, dir_);
    opened.env = {{"QUORVANDEL_KEY", c.key}};
    const Finished read = run(opened);
    EXPECT_EQ(read.status, 0) << read.err;
    // Another key has to fail; otherwise the success above could also come from a database that
    // was never encrypted.
    Launch wrong = quorvandel({"--db", (root() / name).string(), "tables"}, dir_);
    wrong.env = {{"QUORVANDEL_KEY", "another staple"}};
    EXPECT_NE(run(wrong).status, 0);
  }
}

TEST_F(Root, ARelativePathIsTheOneUnderTheRoot) {
  // Run from a directory outside the root, the path checked is the path opened.
  Launch launch = quorvandel({"--root", root().string(), "--db", "in.tvb", "tables"}, dir_);
  launch.cwd = (dir_.path() / "outside").string();
  const Finished got = run(launch);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("inside"), std::string::npos) << got.out;
  // This is where "in.tvb" would lie if it were taken from the working directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "in.tvb"));
  // An absolute path is accepted too, as long as it lies under the root.
  const Finished absolute = run_quorvandel({"--root", root().string(), "--db", (root() / "in.tvb").string(), "tables"}, dir_);
  EXPECT_EQ(absolute.status, 0) << absolute.err;
}

}  // namespace
}  // namespace qv::front::testing
