// .testcase and .check: a script compares the shell's own output, collected
// while a test case is open, with the text it expects.
#include "cli/dot_families.h"
#include "cli/shell.h"

namespace qv::cli {

namespace {

// Keeps one test case open at a time in the shell: .testcase stores its name, empty when none is
// given, and clears the collected output. .check joins its arguments with single spaces and
// compares them with that output, less its trailing newlines. The check closes the test case
// whether it passes or fails, so each .check needs its own .testcase before it.
void dot_testcase(Shell& shell, const DotArguments& a) {
  shell.testcase_name = a.empty() ? std::string() : a[0];
  shell.testcase_output.clear();
}

void dot_check(Shell& shell, const DotArguments& a) {
  const std::string line = "line " + std::to_string(shell.start_line) + ":";
  std::string expected;
  for (std::size_t i = 0; i < a.size(); ++i) expected += (i ? " " : "") + a[i];
  if (!shell.testcase_name) {
    shell.print_error(line + " .check" + (a.empty() ? "" : " " + expected));
    shell.print_error(line + "  ^--- no .testcase is active");
    return;
  }
  const std::string name = std::move(*shell.testcase_name);
  // Moving the string out leaves the optional engaged, so it takes the reset to make a second
  // .check report that no test case is active.
  shell.testcase_name.reset();
  if (shell.checks_run < UINT64_MAX) ++shell.checks_run;
  std::string actual = std::move(shell.testcase_output);
  shell.testcase_output.clear();
  while (actual.ends_with('\n')) actual.pop_back();
  if (actual == expected) return;
  if (shell.checks_failed < UINT64_MAX) ++shell.checks_failed;
  shell.print_error("<stdin>:" + std::to_string(shell.start_line) + ": .check failed for testcase " + name);
  shell.print_error("Expected: [" + expected + "]");
  shell.print_error("Got:      [" + actual + "]");
}

constexpr DotCommand kTestcaseCommands[] = {
    {"testcase", dot_testcase},
    {"check", dot_check},
};

}  // namespace

std::span<const DotCommand> testcase_dot_commands() { return kTestcaseCommands; }

}  // namespace qv::cli
