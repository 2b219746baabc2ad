// Dot-command lines: the tokens, the safe-mode refusals, the table of names
// and the commands the input loop carries out itself or through the output
// and display settings.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <new>

#include "base/error.h"
#include "cli/dot_families.h"
#include "cli/render.h"
#include "cli/settings.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "cli/statement_scan.h"
#include "cli/stats_lines.h"

namespace qv::cli {

namespace {

using Arguments = DotArguments;

// Names run_dot_command refuses in safe mode, compared exactly and before any lookup. A new
// command that reaches files or other programs must be added here, or safe mode will let it run.
// The size has to match too: a number too large would leave empty names at the end.
constexpr std::array<std::string_view, 16> kRefusedWhenSafe{
    "ar",    "cd",    "www",   "load",   "once",   "read",   "save",   "clone",
    "excel", "shell", "backup", "import", "output", "system", "archive", "restore",
};

// The view points into the argument list and must not outlive it. No argument gives nullopt, which
// the switches below pass on to parse_switch.
std::optional<std::string_view> first(const Arguments& arguments) {
  if (arguments.empty()) return std::nullopt;
  return arguments[0];
}

// ---- the inline commands

void dot_quit(Shell& shell, const Arguments&) { shell.quit = true; }
void dot_echo(Shell& shell, const Arguments& a) { shell.echo = parse_switch(first(a)); }
void dot_bail(Shell& shell, const Arguments& a) { shell.bail = parse_switch(first(a)); }
void dot_timer(Shell& shell, const Arguments& a) { shell.timer = parse_switch(first(a)); }
void dot_changes(Shell& shell, const Arguments& a) { shell.changes = parse_switch(first(a)); }
void dot_eqp(Shell& shell, const Arguments& a) { shell.eqp = parse_switch(first(a)); }

// Besides the setting itself, the explicit choice is recorded, so that a later .mode keeps it
// instead of using the default of the new mode.
void dot_headers(Shell& shell, const Arguments& a) {
  const bool on = parse_switch(first(a));
  shell.output_settings.headers = on;
  shell.headers_set = on ? HeadersSet::On : HeadersSet::Off;
}

void dot_nullvalue(Shell& shell, const Arguments& a) {
  if (a.empty()) {
    shell.print_error("Usage: .nullvalue STRING");
    return;
  }
  // Escapes are resolved once here, so the stored text is what gets printed.
  shell.output_settings.null_text = unescape(a[0]);
}

void dot_print(Shell& shell, const Arguments& a) {
  std::string line;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) line += ' ';
    line += a[i];
  }
  shell.print_line(line);
}

void dot_nullvalues(Shell& shell, const Arguments&) { shell.print_error("Error: unknown command; try .help"); }

// ---- settings reports

void dot_show(Shell& shell, const Arguments&) { show_settings(shell); }
void dot_vfsinfo(Shell& shell, const Arguments&) { show_vfs(shell, false); }
void dot_vfsname(Shell& shell, const Arguments&) { show_vfs(shell, true); }

// ---- .mode

void dot_mode(Shell& shell, const Arguments& a) {
  RenderSettings& settings = shell.output_settings;
  if (a.empty()) {
    shell.print_line("current output mode: " + std::string(mode_name(settings.mode)));
    return;
  }
  const std::optional<OutputMode> mode = mode_named(a[0]);
  // An unknown name changes nothing; the settings are touched only below this point.
  if (!mode) {
    shell.print_error("Error: mode should be one of: box column csv html insert json line list markdown quote table tabs");
    return;
  }
  settings.mode = *mode;
  // Each change of mode sets both separators again: csv gets "," and "\r\n", quote "," and "\n",
  // tabs "\t" and "\n", the rest "|" and "\n". A .separator meant to last must therefore come
  // after .mode.
  settings.column_separator = *mode == OutputMode::Csv || *mode == OutputMode::Quote ? ","
                              : *mode == OutputMode::Tabs                          ? "\t"
                                                                                   : "|";
  settings.row_separator = *mode == OutputMode::Csv ? "\r\n" : "\n";
  // Until .headers has been used, the mode decides whether headers are shown; afterwards the
  // user's choice holds in every mode.
  settings.headers = shell.headers_set == HeadersSet::NotSet ? mode_shows_headers(*mode)
                                                             : shell.headers_set == HeadersSet::On;
  if (a.size() > 1) settings.insert_table = a[1];
}

// ---- output target and display settings

void dot_separator(Shell& shell, const Arguments& a) {
  if (a.empty()) {
    shell.print_error("Usage: .separator COL ?ROW?");
    return;
  }
  shell.output_settings.column_separator = unescape(a[0]);
  // With one word only the column separator changes and the row separator stays.
  if (a.size() > 1) shell.output_settings.row_separator = unescape(a[1]);
}

// A word that is not an unsigned number counts as width 0 and raises no error.
std::uint64_t width_value(std::string_view word) { return text::unsigned_decimal(word).value_or(0); }

// The list is replaced as a whole, so .width without words clears all widths.
void dot_width(Shell& shell, const Arguments& a) {
  std::vector<std::uint64_t> widths;
  widths.reserve(a.size());
  for (const std::string& word : a) widths.push_back(width_value(word));
  shell.output_settings.widths = std::move(widths);
}

// Serves .output and .once, which differ only in the flag. No word or "stdout" sends output back
// to its default, and any other word is a path that must pass the shell's confinement before it is
// opened.
void redirect(Shell& shell, const Arguments& a, bool once_flag) {
  if (a.empty() || a[0] == "stdout") {
    shell.redirect_output(std::nullopt, once_flag);
    return;
  }
  const std::optional<std::string> path = shell.confine_argument(a[0]);
  if (!path) return;
  if (std::optional<std::string> failure = shell.redirect_output(*path, once_flag))
    shell.print_error("Error: cannot open \"" + *path + "\": " + *failure);
}

void dot_output(Shell& shell, const Arguments& a) { redirect(shell, a, false); }
void dot_once(Shell& shell, const Arguments& a) { redirect(shell, a, true); }

// Sends output to a new temporary file in csv or html, with headers on. The user's settings are
// put aside first and the file is noted in the shell last, once it is open.
void to_viewer(Shell& shell, bool web) {
  // Saved only if nothing is saved yet: .excel followed at once by .www would otherwise store the
  // csv settings of the first as the user's own.
  if (!shell.settings_before_viewer) shell.settings_before_viewer = shell.output_settings;
  shell.output_settings.mode = web ? OutputMode::Html : OutputMode::Csv;
  shell.output_settings.headers = true;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clock in nanoseconds keeps names from repeating between calls.
  const std::string name = "quorvandel-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
                           (web ? ".html" : ".csv");
  std::error_code ignored;
  const std::string path = (std::filesystem::temp_directory_path(ignored) / name).string();
  // A new file of its own in the shared directory: no link planted there is followed.
  if (std::optional<std::string> failure = shell.redirect_output(path, true, true)) {
    shell.print_error("Error: " + *failure);
    // The saved settings are surely there, as the first line of this function filled them. The
    // exchange also empties the slot, so the next viewer command saves afresh.
    shell.output_settings = *std::exchange(shell.settings_before_viewer, std::nullopt);
    return;
  }
  shell.viewer_file = path;
}

void dot_excel(Shell& shell, const Arguments&) { to_viewer(shell, false); }
void dot_www(Shell& shell, const Arguments&) { to_viewer(shell, true); }

void dot_crlf(Shell& shell, const Arguments& a) {
  if (!a.empty()) shell.crlf = false;
  shell.print_line(shell.crlf ? "crlf is ON" : "crlf is OFF");
}

void dot_prompt(Shell& shell, const Arguments& a) {
  if (a.empty()) return;
  shell.prompt = a[0];
  // The continuation prompt changes only when a second word is given.
  if (a.size() > 1) shell.continuation_prompt = a[1];
}

void dot_explain(Shell& shell, const Arguments& a) {
  // No word means on, while an empty word, given as "", means off below.
  if (a.empty()) {
    shell.explain = ExplainSetting::On;
    return;
  }
  const std::string mode = text::ascii_lower(a[0]);
  if (mode.empty()) shell.explain = ExplainSetting::Off;
  else if (mode == "auto") shell.explain = ExplainSetting::Auto;
  else if (mode.size() == 4) shell.explain = mode == "true" ? ExplainSetting::On : ExplainSetting::Off;
  else shell.explain = parse_switch(mode) ? ExplainSetting::On : ExplainSetting::Off;
}

// A word sets the switch and prints nothing; without one the statistics are printed now and the
// switch stays as it is.
void dot_stats(Shell& shell, const Arguments& a) {
  if (!a.empty()) {
    shell.stats = parse_switch(a[0]);
    return;
  }
  for (const std::string& line : stats_lines(shell)) shell.print_line(line);
}

void dot_log(Shell& shell, const Arguments& a) {
  if (a.empty()) shell.log_target.reset();
  else shell.log_target = a[0];
}

void dot_trace(Shell& shell, const Arguments& a) {
  // "off" in any case clears the target, just as no word does; any other word is kept as typed.
  if (a.empty() || text::ascii_lower(a[0]) == "off") shell.trace_target.reset();
  else shell.trace_target = a[0];
}

void dot_scanstats(Shell& shell, const Arguments& a) {
  // A missing word becomes the empty string, which matches no mode and so leads to the usage line.
  // The old setting is kept then.
  const std::string mode = a.empty() ? std::string() : text::ascii_lower(a[0]);
  if (mode != "on" && mode != "off" && mode != "est") {
    shell.print_error("Usage: .scanstats on|off|est");
    return;
  }
  shell.scanstats = mode;
}

constexpr DotCommand kDotCommands[] = {
    {"quit", dot_quit},         {"exit", dot_quit},         {"echo", dot_echo},       {"bail", dot_bail},
    {"timer", dot_timer},       {"changes", dot_changes},   {"eqp", dot_eqp},         {"headers", dot_headers},
    {"nullvalue", dot_nullvalue}, {"print", dot_print},     {"nullvalues", dot_nullvalues},
    {"show", dot_show},         {"vfsinfo", dot_vfsinfo},   {"vfsname", dot_vfsname}, {"mode", dot_mode},
    {"separator", dot_separator}, {"width", dot_width},     {"output", dot_output},   {"once", dot_once},
    {"excel", dot_excel},       {"www", dot_www},           {"crlf", dot_crlf},       {"prompt", dot_prompt},
    {"explain", dot_explain},   {"stats", dot_stats},       {"log", dot_log},         {"trace", dot_trace},
    {"scanstats", dot_scanstats},
};

}  // namespace

// The entry for a line as typed: it is split into name and words, and run_dot_command does the
// rest.
void Shell::run_dot_line(std::string_view line) {
  const DotLine dot = tokenize_dot_line(line);
  run_dot_command(dot.name, dot.arguments);
}

namespace {

// Runs the handler; memory the system refuses (a file of no end read whole,
// a line that never ends) fails the command, never the process.
void run_handler(Shell& shell, const DotCommand& command, const std::vector<std::string>& arguments) {
  try {
    command.handler(shell, arguments);
  } catch (const std::bad_alloc&) {
    // Reported as a failure with its own code, after which control returns to the caller. Other
    // exceptions are not caught here.
    shell.print_failure(PrimaryCode::NoMem, "Error: out of memory");
  }
}

}  // namespace

void Shell::run_dot_command(std::string_view name, const std::vector<std::string>& arguments) {
  // This test comes before the tables, so a refused name never reaches a handler, whichever family
  // it belongs to.
  if (safe && std::find(kRefusedWhenSafe.begin(), kRefusedWhenSafe.end(), name) != kRefusedWhenSafe.end()) {
    print_error("Error: ." + std::string(name) + " is prohibited in safe mode");
    return;
  }
  // The commands of this file are searched first, so a name here hides the same name in a family.
  for (const DotCommand& command : kDotCommands)
    if (command.name == name) {
      run_handler(*this, command, arguments);
      return;
    }
  // The families are tried in this order and the first match ends the search. A new family is
  // reachable only once it is in this list.
  for (std::span<const DotCommand> family : {schema_dot_commands(), file_dot_commands(), import_dot_commands(), parameter_dot_commands(),
                                                checksum_dot_commands(), inspection_dot_commands(), archive_dot_commands(),
                                                connection_dot_commands(), testcase_dot_commands(),
                                                recover_dot_commands(), limit_dot_commands()})
    for (const DotCommand& command : family)
      if (command.name == name) {
        run_handler(*this, command, arguments);
        return;
      }
  // Reached only when neither the table nor a family has the name.
  print_error("Error: unknown command or invalid arguments:  \"" + std::string(name) + "\". Enter \".help\" for help");
}

}  // namespace qv::cli
