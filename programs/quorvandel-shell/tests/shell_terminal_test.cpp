// The shell program on a terminal, under tmux: a detached session of its own
// per test (its own socket), killed at the end. sqlite3 3.40's screen for the
// same keys is kept beside ours where it differs: it draws "sqlite> " and
// "   ...> " prompts, which this shell never does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// What a command line printed and how it ended.
struct CommandRun {
  std::string output;
  int status = -1;
};

CommandRun run_command(const std::string& command) {
  CommandRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    run.output = "popen failed: " + std::string(std::strerror(errno));
    return run;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  run.status = ::pclose(pipe);
  return run;
}

class Terminal {
 public:
  // Starts the command in a new session; its exit status is printed after it.
  // The session is looked for before the test goes on, and started again if
  // tmux did not keep it (a busy machine can fail a server's first start);
  // what tmux said is kept for the messages of a test that still fails.
  Terminal(const std::string& command, const std::string& cwd)
      : socket_("qv-shell-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000)) {
    const std::string start = "new-session -d -s s -x 100 -y 30 -c " + shell_quoted(cwd) + " " +
                              shell_quoted(command + "; echo \"[exit $?]\"; sleep 60");
    for (int attempt = 0; attempt < 5; ++attempt) {
      const CommandRun started = tmux_run(start);
      const CommandRun found = tmux_run("has-session -t s");
      if (found.status == 0) return;
      trouble_ += "start " + std::to_string(attempt) + ": status " + std::to_string(started.status) + ", " +
                  started.output + found.output + "\n";
      tmux_run("kill-server");
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
    ADD_FAILURE() << "tmux kept no session:\n" << trouble_;
  }
  ~Terminal() { tmux("kill-server"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(std::string_view line) {
    // tmux reads an argument's last ";" as the end of its command: escaped.
    std::string keys(line);
    if (keys.ends_with(';')) keys.insert(keys.size() - 1, "\\");
    tmux("send-keys -t s -l " + shell_quoted(keys));
    tmux("send-keys -t s Enter");
  }
  void keys(std::string_view key) { tmux("send-keys -t s " + std::string(key)); }
  std::string screen() { return tmux("capture-pane -p -t s"); }
  // Ctrl-C until the screen shows the text, twice at the most: a key sent
  // before the statement started is spent on the read, and the third of a
  // process ends it. Each waits long enough for a loaded machine's shell to
  // answer. The screen at the end.
  std::string interrupt_until(std::string_view text) {
    std::string shown;
    for (int i = 0; i < 2 && shown.find(text) == std::string::npos; ++i) {
      keys("C-c");
      shown = wait_for(text, std::chrono::seconds(10));
    }
    return shown;
  }
  // Waits until the screen shows the text; the screen at the end.
  std::string wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string shown = screen();
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shown = screen();
    }
    return shown;
  }

 private:
  // A screen that came back empty is asked for again, with what tmux said.
  std::string tmux(const std::string& arguments) {
    CommandRun run = tmux_run(arguments);
    if (run.status != 0) {
      trouble_ = "tmux " + arguments.substr(0, 40) + ": status " + std::to_string(run.status) + ", " + run.output;
      run.output += "\n[" + trouble_ + "]";
    }
    return run.output;
  }
  CommandRun tmux_run(const std::string& arguments) {
    return run_command("tmux -L " + socket_ + " -f /dev/null " + arguments + " 2>&1");
  }
  std::string trouble_;
  static inline int counter_ = 0;
  std::string socket_;
};

// The screen's lines up to its first blank tail, trailing blanks dropped.
std::string trimmed(std::string screen) {
  while (!screen.empty() && (screen.back() == '\n' || screen.back() == ' ')) screen.pop_back();
  return screen;
}

class ShellTerminal : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(ShellTerminal, AStatementOverTwoLinesRunsAtItsSemicolonWithoutPrompts) {
  Terminal ours(QV_SHELL, dir.path.string());
  // Each line is typed once the one before has been answered, so that the
  // terminal's echo of keys typed ahead does not mix with the output.
  ours.type("select 40 +");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ours.screen().find("42"), std::string::npos);
  ours.type("2;");
  ours.wait_for("\n42\n");
  ours.type(".mode box");
  ours.type("select 1 as a;");
  ours.keys("C-d");
  const std::string shown = ours.wait_for("[exit ");
  EXPECT_EQ(trimmed(shown), "select 40 +\n2;\n42\n.mode box\nselect 1 as a;\n╭───╮\n│ a │\n╞═══╡\n│ 1 │\n╰───╯\n[exit 0]");
  // sqlite3 3.40 on the same keys draws its prompts before each line.
  Terminal theirs("/usr/bin/sqlite3", dir.path.string());
  theirs.type("select 40 +");
  // The pane's lines come without their trailing blanks.
  theirs.wait_for("   ...>");
  theirs.type("2;");
  theirs.wait_for("\n42\n");
  theirs.keys("C-d");
  const std::string peer = theirs.wait_for("[exit ");
  EXPECT_NE(peer.find("sqlite> select 40 +\n   ...> 2;\n42\n"), std::string::npos) << peer;
}

TEST_F(ShellTerminal, CtrlCEndsTheStatementAndReadingGoesOn) {
  Terminal ours(QV_SHELL, dir.path.string());
  // Once it answers, the shell has set its interrupt handler.
  ours.type("select 'ready';");
  ours.wait_for("\nready\n");
  ours.type("with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c;");
  std::string shown = ours.interrupt_until("cancelled");
  EXPECT_NE(shown.find("Error near line 2: "), std::string::npos) << shown;
  ours.type("select 'still here';");
  shown = ours.wait_for("still here\n");
  ours.keys("C-d");
  shown = ours.wait_for("[exit ");
  EXPECT_NE(shown.find("\nstill here\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[exit 1]"), std::string::npos) << shown;
}

// Ctrl-C stops a plain scan of a table as it stops a recursive query: a count
// over every row that tests each, and a scan printing its rows as they come;
// the shell then reads on. Each runs in a shell of its own, as the third
// Ctrl-C of a process ends it.
TEST_F(ShellTerminal, CtrlCStopsAPlainScanOfATable) {
  const CommandRun made = run_command(
      "cd " + shell_quoted(dir.path.string()) + " && " + QV_SHELL + " big.tvb " +
      shell_quoted("create table big(a integer primary key, b int, c text)") + " " +
      shell_quoted("insert into big select value, value % 1000, printf('row-%08d-padding-text', value) "
                   "from generate_series(1, 1000000)") +
      " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const char* const scans[] = {
      "select count(*) from big where length(printf('%.1000c', c)) > b;",
      "select * from big;",
  };
  for (const char* scan : scans) {
    SCOPED_TRACE(scan);
    Terminal ours(std::string(QV_SHELL) + " big.tvb", dir.path.string());
    ours.type("select 'ready';");
    ours.wait_for("\nready\n");
    ours.type(scan);
    // A key sent before the statement starts is spent on the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string shown = ours.interrupt_until("cancelled");
    EXPECT_NE(shown.find("Error near line 2: "), std::string::npos) << shown;
    ours.type("select 'still here';");
    ours.wait_for("still here\n");
    ours.keys("C-d");
    shown = ours.wait_for("[exit ");
    EXPECT_NE(shown.find("\nstill here\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[exit 1]"), std::string::npos) << shown;
  }
}

TEST_F(ShellTerminal, TheMainProgramHandsOverAndCtrlCReachesOnlyTheShell) {
  Terminal ours(std::string(QV_QUORVANDEL) + " x.tvb", dir.path.string());
  // Once it answers, the shell has set its interrupt handler.
  ours.type("select 'ready';");
  ours.wait_for("\nready\n");
  ours.type("with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c;");
  ours.interrupt_until("cancelled");
  ours.type("create table t(a); insert into t values(5); select a from t;");
  std::string shown = ours.wait_for("\n5\n");
  ours.keys("C-d");
  shown = ours.wait_for("[exit ");
  EXPECT_NE(shown.find("\n5\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[exit 1]"), std::string::npos) << shown;
}

TEST_F(ShellTerminal, CtrlDEndsWithZero) {
  Terminal ours(std::string(QV_QUORVANDEL) + " x.tvb", dir.path.string());
  ours.type("select 7;");
  ours.wait_for("\n7\n");
  ours.keys("C-d");
  EXPECT_NE(ours.wait_for("[exit ").find("[exit 0]"), std::string::npos);
}

}  // namespace
}  // namespace qv::cli
