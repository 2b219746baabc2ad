/*
 * Turns the program's arguments into a ShellOptions record and runs one shell session from it.
 * Parsing only collects: switches become flags, mode and setting options become queued start-up
 * commands, and words that cannot be honoured are set aside for the run to report. The run checks
 * the options and the database path, stores the key, opens the database, runs the queue, then
 * takes either the SQL arguments or standard input. Their text goes through the shell's feed_line,
 * with a pending string for a statement not yet ended. Once the shell exists, its failed flag
 * decides the exit status, except for -version.
 */
#include "cli/shell_program.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli/file_bytes.h"
#include "cli/interrupt.h"
#include "cli/process_key.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// An option that is recognised only to be turned down. The parser matches on these rows and the
// help text lists them, so a new row reaches both.
struct RefusedOption {
  std::string_view name;
  // When true the parser also skips the next word, which would otherwise be taken as a file or
  // SQL: `-mmap 4096 a.db` still leaves a.db as the database.
  bool takes_argument;
  std::string_view reason;
};

// Names are written with one dash. For a two-dash argument the parser drops the dashes from both
// sides, so --zip matches the -zip row.
constexpr RefusedOption kRefusedOptions[] = {
    {"-append", false, "this engine does not write into the end of another file; there is no appendvfs."},
    {"-deserialize", false, "there is no sqlite3_deserialize: a database is a file, or it is :memory:."},
    {"-maxsize", true, "it sizes a deserialized database, and there are none."},
    {"-zip", false, "there is no ZIP virtual file system."},
    {"-vfs", true, "the VFS is not selectable at run time. .vfslist names the one there is."},
    {"-vfstrace", false, "there is no VFS shim layer to trace through."},
    {"-lookaside", true,
     "there is no lookaside allocator to budget. The allocator is quorvandel-alloc, a size-classed free list, and it "
     "takes no per-connection reservation."},
    {"-pagecache", true, "the buffer pool is not handed a caller's buffer. PRAGMA cache_size sizes it."},
    {"-pcachetrace", false, "there is no pluggable page cache to trace."},
    {"-memtrace", false, "there is no memory tracer to install."},
    {"-mmap", true, "the pool reads through the VFS. There is no memory-mapped read path to size."},
    {"-unsafe-testing", false, "there is no testing back door to open."},
    {"-no-rowid-in-view", false, "this engine has no legacy rowid-in-view behaviour to switch off."},
    {"-escape", true, "the output escaping modes are not implemented: .mode has no --escape."},
    {"-screenwidth", true, "the columnar modes do not wrap to a screen width: .mode has no --sw."},
    {"-interactive", false, "this shell never prompts, so there is nothing to force on. It is always -batch."},
    {"-ascii", false,
     "the row separator is honoured only when it ends in a newline, and the ASCII record separator does not. "
     "-separator sets the column separator on its own."},
    {"-newline", true,
     "the row separator is honoured only when it ends in a newline. -separator sets the column separator on its own."},
};

// The option text may be at most 21 characters: shell_help_text pads with 21 minus its size, an
// unsigned value that would wrap for a longer one.
struct HelpLine {
  std::string_view option;
  std::string_view description;
};

constexpr HelpLine kHelpLines[] = {
    {"--", "treat every later argument as a file or a statement"},
    {"-bail", "stop after hitting an error"},
    {"-batch", "force batch input (this shell is always batch)"},
    {"-box", "set output mode to 'box'"},
    {"-column", "set output mode to 'column'"},
    {"-cmd COMMAND", "run COMMAND before reading stdin"},
    {"-csv", "set output mode to 'csv'"},
    {"-echo", "print commands before execution"},
    {"-header", "turn headers on"},
    {"-help", "show this message"},
    {"-html", "set output mode to HTML"},
    {"-ifexists", "only open FILENAME if it already exists"},
    {"-init FILENAME", "read and run FILENAME before anything else"},
    {"-json", "set output mode to 'json'"},
    {"-line", "set output mode to 'line'"},
    {"-list", "set output mode to 'list'"},
    {"-markdown", "set output mode to 'markdown'"},
    {"-nofollow", "refuse to open FILENAME if it is a symbolic link"},
    {"-noheader", "turn headers off"},
    {"-noinit", "do not read a start-up file (none is read anyway)"},
    {"-nonce STRING", "suspend safe mode for a command that matches STRING"},
    {"-nullvalue TEXT", "set text string for NULL values"},
    {"-quote", "set output mode to 'quote'"},
    {"-readonly", "refuse every statement that changes the database"},
    {"-key-file FILE", "open databases encrypted, with the key in FILE"},
    {"", "(or $QUORVANDEL_KEY)"},
    {"-safe", "refuse .cd, .load, .shell, .system, .excel and .www"},
    {"-separator SEP", "set output column separator"},
    {"-stats", "print memory and page-cache statistics"},
    {"-table", "set output mode to 'table'"},
    {"-tabs", "set output mode to 'tabs'"},
    {"-version", "show the version and exit"},
};

// The start-up commands of the options without an argument.
struct PlainOption {
  // Without dashes, as option_name returns it, so -csv and --csv find the same row.
  std::string_view name;
  std::string_view command;
};

// These commands are queued in the order of the arguments, so with `-csv -json` the `.mode json`
// line runs last.
constexpr PlainOption kPlainOptions[] = {
    {"bail", ".bail on"},         {"box", ".mode box"},       {"column", ".mode column"},
    {"csv", ".mode csv"},         {"echo", ".echo on"},       {"header", ".headers on"},
    {"html", ".mode html"},       {"json", ".mode json"},     {"line", ".mode line"},
    {"list", ".mode list"},       {"markdown", ".mode markdown"}, {"noheader", ".headers off"},
    {"quote", ".mode quote"},     {"stats", ".stats on"},     {"table", ".mode table"},
    {"tabs", ".mode tabs"},
};

// The first word that is no option names the database and later ones are SQL: `a.db "select 1"
// "select 2"` gives one database and two texts. The flag is needed because database already starts
// out as :memory:, so its value cannot tell whether one was given.
void take_positional(ShellOptions& options, std::string argument) {
  if (!options.database_given) {
    options.database = std::move(argument);
    options.database_given = true;
  } else {
    options.sql.push_back(std::move(argument));
  }
}

// The option's name without its one or two leading dashes; none for other words.
std::optional<std::string_view> option_name(std::string_view argument) {
  // Two dashes are tested first, or --csv would come out as -csv. A lone dash gives an empty name,
  // which ends up among the unknown options.
  if (argument.starts_with("--")) return argument.substr(2);
  if (argument.starts_with('-')) return argument.substr(1);
  return std::nullopt;
}

// A dot-command whose one argument is the option's, shown by its line.
StartupCommand dot_with_argument(std::string_view name, std::string_view argument, bool quoted) {
  // The line is the form to show and the direct part the form to run, so the argument needs no
  // escaping: `a"b` given to -separator shows as `.separator "a"b"`, while the command still gets
  // a"b as one argument.
  StartupCommand command;
  command.line = "." + std::string(name) + " " + (quoted ? "\"" + std::string(argument) + "\"" : std::string(argument));
  command.direct = DotLine{std::string(name), {std::string(argument)}};
  return command;
}

void write_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// lstat looks at the link itself, where stat would follow it. A path that cannot be examined
// counts as no link, so a missing file passes here.
bool is_symbolic_link(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// stat follows links, so a link whose target is gone counts as missing, and so does a path that
// stat fails on for another reason.
bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// A start-up command: a line fed as line 1, or its dot-command run directly.
void run_startup_command(Shell& shell, const StartupCommand& command) {
  // No second line will come to finish a statement, so whatever feed_line leaves in pending is run
  // at once.
  if (!command.direct) {
    std::string pending;
    const bool stop = shell.feed_line(pending, command.line, 1);
    if (!stop && !is_blank(pending)) shell.run_text(pending);
    shell.flush_pending();
    return;
  }
  // dot_step is handed no line number, so the start line is set here, to the same 1 that feed_line
  // gets above.
  shell.start_line = 1;
  shell.dot_step(command.line, &*command.direct);
}

// One SQL argument of the command line as a whole text: a dot-command, or
// every statement in it.
void run_argument(Shell& shell, const std::string& text, std::uint64_t number) {
  std::string pending;
  const bool stop = shell.feed_line(pending, text, number);
  if (!stop && !is_blank(pending)) shell.run_text(pending);
  shell.flush_pending();
}

// Line also covers a last line without a newline; End means that not one byte was left.
enum class LineRead : std::uint8_t { Line, End, Failed, TooLong };

// The next line of the stream, its line end kept, into `line`: a read error
// is Failed, and a line that runs past `longest` bytes is TooLong.
LineRead read_line(std::FILE* in, std::string& line, std::size_t longest) {
  line.clear();
  char chunk[4096];
  std::size_t held = 0;
  for (;;) {
    // The unlocked read skips the stream's lock, so no other thread may use the stream meanwhile.
    const int c = getc_unlocked(in);
    if (c == EOF) {
      // A signal can break off a read with EINTR. The error flag is cleared and reading goes on,
      // with the bytes already in chunk kept.
      if (std::ferror(in) && errno == EINTR) {
        std::clearerr(in);
        continue;
      }
      // The held bytes must be added before the test for empty, or a last line without a newline
      // would be reported as End and lost.
      line.append(chunk, held);
      if (std::ferror(in)) return LineRead::Failed;
      return line.empty() ? LineRead::End : LineRead::Line;
    }
    chunk[held++] = static_cast<char>(c);
    if (c == '\n') {
      line.append(chunk, held);
      return LineRead::Line;
    }
    if (held == sizeof chunk) {
      line.append(chunk, held);
      held = 0;
      // The length is tested once per full chunk, which bounds the memory used: with a limit of
      // 5000, input without a newline is given up at 8192 bytes.
      if (line.size() > longest) return LineRead::TooLong;
    }
  }
}

// Standard input line by line to its end; a line that is not UTF-8, one
// longer than a statement may be, or a read error ends it with an error.
void run_standard_input(Shell& shell) {
  // Carries a statement begun on earlier lines. Of the exits below, only the end of input runs
  // what is left in it.
  std::string pending;
  std::string buffer;
  std::uint64_t line_no = 0;
  bool stopped = false;
  while (!stopped) {
    const LineRead got = read_line(stdin, buffer, longest_input_line());
    if (got == LineRead::Failed) {
      shell.print_error("Error: cannot read standard input: " + std::string(std::strerror(errno ? errno : EIO)));
      break;
    }
    if (got == LineRead::TooLong) {
      shell.print_error("Error: line " + std::to_string(line_no + 1) + " of standard input is longer than " +
                        std::to_string(longest_input_line()) + " bytes; nothing after it was run.");
      break;
    }
    if (got == LineRead::End) {
      if (!is_blank(pending)) shell.run_text(pending);
      break;
    }
    ++line_no;
    std::string_view line(buffer);
    // Tested before the line is fed, so a bad line is not run in part.
    if (!text::is_valid(line)) {
      shell.print_error("Error: line " + std::to_string(line_no) +
                        " of standard input is not valid UTF-8; nothing after it was run.");
      break;
    }
    // CRLF is tested first, or its carriage return would stay on the line.
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    else if (line.ends_with('\n')) line.remove_suffix(1);
    stopped = shell.feed_line(pending, line, line_no);
  }
}

}  // namespace

// One pass from left to right that neither prints nor opens anything; refused and unknown options
// are collected so that run_shell can report them together. Once `--` has been seen, the remaining
// words skip the option tests.
ShellOptions read_shell_options(const std::vector<std::string>& arguments) {
  ShellOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (options.literal) {
      take_positional(options, argument);
      continue;
    }
    // Guards the reads of the next argument below, which would otherwise run past the end for an
    // option that stands last.
    const bool more = i + 1 < arguments.size();
    if (argument.size() >= 2) {
      bool matched = false;
      for (const RefusedOption& refused : kRefusedOptions)
        if (argument == refused.name || (argument.starts_with("--") && argument.substr(2) == refused.name.substr(1))) {
          if (refused.takes_argument && more) ++i;
          options.refused.emplace_back(refused.name, refused.reason);
          matched = true;
          break;
        }
      if (matched) continue;
    }
    if (argument == "--") {
      options.literal = true;
      continue;
    }
    const std::optional<std::string_view> name = option_name(argument);
    if (!name) {
      take_positional(options, argument);
      continue;
    }
    bool matched = false;
    for (const PlainOption& plain : kPlainOptions)
      if (*name == plain.name) {
        options.commands.push_back({std::string(plain.command), std::nullopt});
        matched = true;
        break;
      }
    if (matched) continue;
    const std::string_view word = *name;
    if (word == "batch" || word == "noinit") continue;
    // A value is taken with ++i whatever it looks like, so `-cmd -csv` queues the text -csv as a
    // command and does not set the mode. A repeated -key-file replaces the earlier one, while a
    // repeated -cmd adds to the queue.
    if (word == "help") options.help = true;
    else if (word == "version") options.version = true;
    else if (word == "ifexists") options.ifexists = true;
    else if (word == "nofollow") options.nofollow = true;
    else if (word == "readonly") options.readonly = true;
    else if (word == "safe") options.safe = true;
    else if (word == "key-file") options.key_file = more ? std::optional<std::string>(arguments[++i]) : std::nullopt;
    else if (word == "cmd") {
      if (more) options.commands.push_back({arguments[++i], std::nullopt});
    } else if (word == "init") {
      // Becomes a .read whose path is already split off, so a path with blanks or quotes stays one
      // argument. It takes its place in the queue in argument order.
      if (more) options.commands.push_back(dot_with_argument("read", arguments[++i], true));
    } else if (word == "nonce") {
      if (more) options.commands.push_back({".nonce " + arguments[++i], std::nullopt});
    } else if (word == "nullvalue") {
      if (more) options.commands.push_back(dot_with_argument("nullvalue", arguments[++i], true));
    } else if (word == "separator") {
      if (more) options.commands.push_back(dot_with_argument("separator", arguments[++i], true));
    } else {
      options.unknown.push_back(argument);
    }
  }
  return options;
}

std::string shell_help_text() {
  std::string out = "Usage: quorvandel-shell [OPTIONS] FILENAME [SQL...]\nOptions:\n";
  for (const HelpLine& line : kHelpLines) {
    out += "   ";
    out += line.option;
    // `-bail` has 5 characters and gets 16 spaces; an empty option gets 21, which lines its text
    // up as a continuation of the row above.
    out.append(21 - line.option.size(), ' ');
    out += line.description;
    out += '\n';
  }
  out += "\nRefused, because this engine has no equivalent - each says why when used:\n";
  for (const RefusedOption& refused : kRefusedOptions) {
    out += "   ";
    out += refused.name;
    // `-no-rowid-in-view` fills all 17 columns and gets no padding. The test keeps the unsigned
    // subtraction from wrapping for a longer name.
    if (refused.name.size() < 17) out.append(17 - refused.name.size(), ' ');
    if (refused.takes_argument) out += " N";
    out += '\n';
  }
  return out;
}

// -help wins over bad options, and unknown options are reported before refused ones: a command
// line with both kinds lists only the unknown ones and returns 2, where refused ones alone return
// 1.
int run_shell(const std::vector<std::string>& arguments) {
  const ShellOptions options = read_shell_options(arguments);
  if (options.help) {
    const std::string help = shell_help_text();
    std::fwrite(help.data(), 1, help.size(), stdout);
    // Buffered output can fail as late as the flush, so a full disk still shows in the exit
    // status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!options.unknown.empty()) {
    for (const std::string& unknown : options.unknown) write_err("Error: unknown option: " + unknown + "\n");
    write_err("Use -help for a list of options.\n");
    return 2;
  }
  if (!options.refused.empty()) {
    for (const auto& [name, reason] : options.refused)
      write_err("Error: " + name + " is not supported by this engine.\n  " + reason + "\n");
    return 1;
  }
  const std::string& database = options.database;
  if (database != ":memory:") {
    if (options.ifexists && !exists(database)) {
      write_err("Error: cannot open \"" + database + "\": it does not exist, and -ifexists was given\n");
      return 1;
    }
    if (options.nofollow && is_symbolic_link(database)) {
      write_err("Error: cannot open \"" + database + "\": it is a symbolic link, and -nofollow was given\n");
      return 1;
    }
  }
  std::expected<std::optional<EncryptionKey>, KeyRefusal> key = key_from_sources(options.key_file);
  if (!key) {
    write_err("Error: " + key.error().message + "\n");
    return 1;
  }
  // The key must be in its slot before the open below, which is not passed one. The variable is
  // dropped only after key_from_sources has run.
  KeySlot::store(std::move(*key));
  forget_key_variable();
  // A read-only run never makes a database: a missing file is refused as a
  // read-only open refuses it.
  if (options.readonly && database != ":memory:" && !database.empty() && !exists(database)) {
    write_err("Error: unable to open database \"" + database + "\": unable to open database file\n");
    return 1;
  }
  Result<ShellConnection> opened = open_shell_database(database, options.readonly);
  if (!opened) {
    write_err("Error: unable to open database \"" + database + "\": " + error_text(opened.error()) + "\n");
    return 1;
  }
  Shell shell(std::move(*opened));
  // The flag is registered before the handlers are set up, so it is already in place when the
  // first interrupt is handled.
  interrupt_flags().add(shell.cancel_flag);
  handle_interrupts();

  // The common end of a session. The tally goes through print_line, so it comes before the output
  // is released. With 3 checks and 1 failure it reads `3 tests run with 1 error`.
  const auto finish = [&shell]() {
    shell.flush_pending();
    if (shell.checks_run != 0)
      shell.print_line(std::to_string(shell.checks_run) + " tests run with " + std::to_string(shell.checks_failed) +
                       (shell.checks_failed == 1 ? " error" : " errors"));
    shell.release_output();
    return shell.failed ? 1 : 0;
  };
  if (options.version) {
    // This needs an open shell, so a database that does not open ends the run with 1 before it.
    // The queued commands are skipped, and the status from finish is dropped in favour of 0.
    shell.run_dot_command("version", {});
    finish();
    return 0;
  }
  // Read only from the start: the start-up commands are refused writes too.
  if (options.readonly) shell.enforce_read_only();
  // A quit or a bail stop in a start-up command ends the start-up commands
  // and skips the SQL texts and standard input.
  for (const StartupCommand& command : options.commands) {
    run_startup_command(shell, command);
    if (shell.stopping()) return finish();
  }
  // Set only now, so the start-up commands above run before -safe takes hold.
  shell.safe = options.safe;
  if (!options.sql.empty()) {
    // Each argument is a text of its own, as sqlite3 takes them: a
    // dot-command or SQL run to its end, and the first that fails ends the run.
    std::uint64_t number = 0;
    for (const std::string& text : options.sql) {
      // Cleared so that a failure of this text can be told from an earlier one. If a -cmd failed
      // and the first text succeeds, failed_before is true and failed_here false: the loop goes
      // on, and the exit status is still 1.
      const bool failed_before = std::exchange(shell.failed, false);
      run_argument(shell, text, ++number);
      const bool failed_here = shell.failed;
      shell.failed = failed_before || failed_here;
      if (failed_here || shell.stopping()) break;
    }
  } else {
    // Standard input is read only when the command line holds no SQL.
    run_standard_input(shell);
  }
  return finish();
}

}  // namespace qv::cli
