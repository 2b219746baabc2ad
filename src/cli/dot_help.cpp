// The help of the dot-commands: one summary line per command, continuation
// lines of options and notes, the hidden commands, and four longer usage texts.
#include "cli/dot_help.h"

#include <algorithm>

#include "cli/text.h"

namespace qv::cli {

// Answers a help request by picking lines out of two constant tables, with no state kept between
// calls. dot_help_lines reads the first argument word and takes one of four routes: the summaries
// alone, the visible blocks in full, the hidden blocks in full, or a search that tries a name
// prefix before it tries text. Blocks are not stored as such: is_summary and block_end find them
// from the first character of each line, so the order of the lines ties an option to its command.
// A prefix that picks out one command may be answered from USAGE_TEXTS instead, through usage_for
// and append_usage.
const std::array<std::string_view, 122> HELP_LINES{
    ".archive ...             Manage SQL archives",
    ".auth ON|OFF             Show authorizer callbacks",
    ".backup ?DB? FILE        Backup DB (default \"main\") to FILE",
    "   Options:",
    "       --append            Use the appendvfs",
    "       --async             Write to FILE without journal and fsync()",
    ".bail on|off             Stop after hitting an error.  Default OFF",
    ".cd DIRECTORY            Change the working directory to DIRECTORY",
    ".changes on|off          Show number of rows changed by SQL",
    ".check OPTIONS ...       Verify the results of a .testcase",
    ".clone NEWDB             Clone data into NEWDB from the existing database",
    ".connection [close] [#]  Open or close an auxiliary database connection",
    ".crlf ?on|off?           Whether or not to use \\r\\n line endings",
    ".databases               List names and files of attached databases",
    ".dbconfig ?op? ?val?     List or change sqlite3_db_config() options",
    ".dbinfo ?DB?             Show status information about the database",
    ".dbtotxt                 Hex dump of the database file",
    ".dump ?OBJECTS?          Render database content as SQL",
    "   Options:",
    "     --data-only            Output only INSERT statements",
    "     --newlines             Allow unescaped newline characters in output",
    "     --nosys                Omit system tables (ex: \"sqlite_stat1\")",
    "     --preserve-rowids      Include ROWID values in the output",
    "   OBJECTS is a LIKE pattern for tables, indexes, triggers or views to dump",
    "   Additional LIKE patterns can be given in subsequent arguments",
    ".echo on|off             Turn command echo on or off",
    ".eqp on|off|full|...     Enable or disable automatic EXPLAIN QUERY PLAN",
    "   Other Modes:",
    "      test                  Show raw EXPLAIN QUERY PLAN output",
    "      trace                 Like \"full\" but enable \"PRAGMA vdbe_trace\"",
    "      trigger               Like \"full\" but also show trigger bytecode",
    ".excel                   Display the output of next command in spreadsheet",
    ".exit ?CODE?             Exit this program with return-code CODE",
    ".explain ?on|off|auto?   Change the EXPLAIN formatting mode.  Default: auto",
    ".filectrl CMD ...        Run various sqlite3_file_control() operations",
    ".fullschema ?--indent?   Show schema and the content of sqlite_stat tables",
    ".headers on|off          Turn display of headers on or off",
    ".help ?-all? ?PATTERN?   Show help text for PATTERN",
    ".import FILE TABLE       Import data from FILE into TABLE",
    ".imposter INDEX TABLE    Create imposter table TABLE on index INDEX",
    ".indexes ?PATTERN?       Show names of indexes matching PATTERN",
    "   -a|--all                Also show system-generated indexes",
    "   --expr                  Show only expression indexes",
    "   --sys                   Show only system-generated indexes",
    ".intck ?STEPS_PER_UNLOCK?  Run an incremental integrity check on the db",
    ".limit ?LIMIT? ?VAL?     Display or change the value of an SQLITE_LIMIT",
    ".lint OPTIONS            Report potential schema issues.",
    "     Options:",
    "        fkey-indexes     Find missing foreign key indexes",
    ".load FILE ?ENTRY?       Load an extension library",
    ".log FILE|on|off         Turn logging on or off.  FILE can be stderr/stdout",
    ".mode ?MODE? ?OPTIONS?   Set output mode",
    ".nonce STRING            Suspend safe mode for one command if nonce matches",
    ".nullvalue STRING        Use STRING in place of NULL values",
    ".once ?OPTIONS? ?FILE?   Output for the next SQL command only to FILE",
    ".open ?OPTIONS? ?FILE?   Close existing database and reopen FILE",
    "     Options:",
    "        --append        Use appendvfs to append database to the end of FILE",
    "        --deserialize   Load into memory using sqlite3_deserialize()",
    "        --hexdb         Load the output of \"dbtotxt\" as an in-memory db",
    "        --ifexist       Only open if FILE already exists",
    "        --maxsize N     Maximum size for --hexdb or --deserialized database",
    "        --new           Initialize FILE to an empty database",
    "        --normal        FILE is an ordinary SQLite database",
    "        --nofollow      Do not follow symbolic links",
    "        --readonly      Open FILE readonly",
    "        --zip           FILE is a ZIP archive",
    ".output ?FILE?           Send output to FILE or stdout if FILE is omitted",
    ".parameter CMD ...       Manage SQL parameter bindings",
    "   clear                   Erase all bindings",
    "   init                    Initialize the TEMP table that holds bindings",
    "   list                    List the current parameter bindings",
    "   set PARAMETER VALUE     Given SQL parameter PARAMETER a value of VALUE",
    "                           PARAMETER should start with one of: $ : @ ?",
    "   unset PARAMETER         Remove PARAMETER from the binding table",
    ".print STRING...         Print literal STRING",
    ".progress N              Invoke progress handler after every N opcodes",
    ".prompt MAIN CONTINUE    Replace the standard prompts",
    ".quit                    Stop interpreting input stream, exit if primary.",
    ".read FILE               Read input from FILE or command output",
    "    If FILE begins with \"|\", it is a command that generates the input.",
    ".recover                 Recover as much data as possible from corrupt db.",
    "   --ignore-freelist        Ignore pages that appear to be on db freelist",
    "   --lost-and-found TABLE   Alternative name for the lost-and-found table",
    "   --no-rowids              Do not attempt to recover rowid values",
    "                            that are not also INTEGER PRIMARY KEYs",
    ".restore ?DB? FILE       Restore content of DB (default \"main\") from FILE",
    ".save ?OPTIONS? FILE     Write database to FILE (an alias for .backup ...)",
    ".scanstats on|off|est    Turn sqlite3_stmt_scanstatus() metrics on or off",
    ".schema ?PATTERN?        Show the CREATE statements matching PATTERN",
    "   Options:",
    "      --indent             Try to pretty-print the schema",
    "      --nosys              Omit objects whose names start with \"sqlite_\"",
    ",selftest ?OPTIONS?      Run tests defined in the SELFTEST table",
    "    Options:",
    "       --init               Create a new SELFTEST table",
    "       -v                   Verbose output",
    ",separator COL ?ROW?     Change the column and row separators",
    ".sha3sum ...             Compute a SHA3 hash of database content",
    "    Options:",
    "      --schema              Also hash the sqlite_schema table",
    "      --sha3-224            Use the sha3-224 algorithm",
    "      --sha3-256            Use the sha3-256 algorithm (default)",
    "      --sha3-384            Use the sha3-384 algorithm",
    "      --sha3-512            Use the sha3-512 algorithm",
    "    Any other argument is a LIKE pattern for tables to hash",
    ",show                    Show the current values for various settings",
    ".shell CMD ARGS...       Run CMD ARGS... in a system shell",
    ".stats ?ARG?             Show stats or turn stats on or off",
    ".system CMD ARGS...      Run CMD ARGS... in a system shell",
    ".tables ?TABLE?          List names of tables matching LIKE pattern TABLE",
    ".testcase NAME           Begin a test case.",
    ".timeout MS              Try opening locked tables for MS milliseconds",
    ".timer on|off|once       Turn SQL timer on or off.",
    ".trace ?OPTIONS?         Output each SQL statement as it is run",
    ".version                 Show source, library and compiler versions",
    ".vfsinfo ?AUX?           Information about the top-level VFS",
    ".vfslist                 List all available VFSes",
    ".vfsname ?AUX?           Print the name of the VFS stack",
    ",width NUM1 NUM2 ...     Set minimum column widths for columnar output",
    "     Negative values right-justify",
    ".www                     Display output of the next command in web browser",
};

// Each text is one string with embedded newlines, which append_usage cuts into lines. The command
// key has to equal a string that usage_for returns, so a fifth text needs a new case there and a
// new count both here and in the header. The search in dot_help_lines does not look into these
// texts: "csv" occurs in them but in no help line, so .help csv gives only "Nothing matches
// 'csv'".
const std::array<UsageText, 4> USAGE_TEXTS{{
    {".import",
     "USAGE: .import [OPTIONS] FILE TABLE\n"
     "\n"
     "Import CSV or similar text from FILE into TABLE.  If TABLE does\n"
     "not exist, it is created using the first row of FILE as the column\n"
     "names.  If FILE begins with \"|\" then it is a command that is run\n"
     "and the output from the command is used as the input data.  If\n"
     "FILE begins with \"<<\" followed by a label, then content is read from\n"
     "the script until the first line that matches the label.\n"
     "\n"
     "The content of FILE is interpreted using RFC-4180 (\"CSV\") quoting\n"
     "rules unless the current mode is \"ascii\" or \"tabs\" or unless one\n"
     "the --ascii option is used.\n"
     "\n"
     "The column and row separators must be single ASCII characters.  If\n"
     "multiple characters or a Unicode character are specified for the\n"
     "separators, then only the first byte of the separator is used.  Except,\n"
     "if the row separator is \\n and the mode is not --ascii, then \\r\\n is\n"
     "understood as a row separator too.\n"
     "\n"
     "Options:\n"
     "  --ascii         Do not use RFC-4180 quoting.  Use \\037 and \\036\n"
     "                  as column and row separators on input, unless other\n"
     "                  delimiters are specified using --colsep and/or --rowsep\n"
     "  --colsep CHAR   Use CHAR as the column separator.\n"
     "  --csv           Input is standard RFC-4180 CSV.\n"
     "  --esc CHAR      Use CHAR as an escape character in unquoted CSV inputs.\n"
     "  --qesc CHAR     Use CHAR as an escape character in quoted CSV inputs.\n"
     "  --rowsep CHAR   Use CHAR as the row separator.\n"
     "  --schema S      When creating TABLE, put it in schema S\n"
     "  --skip N        Ignore the first N rows of input\n"
     "  -v              Verbose mode"},
    {".mode",
     "USAGE: .mode [MODE] [OPTIONS]\n"
     "\n"
     "Change the output mode to MODE and/or apply OPTIONS to the output mode.\n"
     "Arguments are processed from left to right.  If no arguments, show the\n"
     "current output mode and relevant options.\n"
     "\n"
     "Options:\n"
     "  --align STRING           Set the alignment of text in columnar modes\n"
     "                           String consists of characters 'L', 'C', 'R'\n"
     "                           meaning \"left\", \"centered\", and \"right\", with\n"
     "                           one letter per column starting from the left.\n"
     "                           Unspecified alignment defaults to 'L'.\n"
     "  --blob-quote ARG         ARG can be \"auto\", \"text\", \"sql\", \"hex\", \"tcl\",\n"
     "                           \"json\", or \"size\".  Default is \"auto\".\n"
     "  --border on|off          Show outer border on \"box\" and \"table\" modes.\n"
     "  --charlimit N            Set the maximum number of output characters to\n"
     "                           show for any single SQL value to N. Longer values\n"
     "                           truncated. Zero means \"no limit\".\n"
     "  --colsep STRING          Use STRING as the column separator\n"
     "  --escape ESC             Enable/disable escaping of control characters\n"
     "                           found in the output. ESC can be \"off\", \"ascii\",\n"
     "                           or \"symbol\".\n"
     "  --linelimit N            Set the maximum number of output lines to show for\n"
     "                           any single SQL value to N. Longer values are\n"
     "                           truncated. Zero means \"no limit\". Only works\n"
     "                           in \"line\" mode and in columnar modes.\n"
     "  --limits L,C,T           Shorthand for \"--linelimit L --charlimit C\n"
     "                           --titlelimit T\". The \",T\" can be omitted in which\n"
     "                           case the --titlelimit is unchanged.  The argument\n"
     "                           can also be \"off\" to mean \"0,0,0\" or \"on\" to\n"
     "                           mean \"5,300,20\".\n"
     "  --list                   List available modes\n"
     "  --multiinsert N          In \"insert\" mode, put multiple rows on a single\n"
     "                           INSERT statement until the size exceeds N bytes.\n"
     "  --null STRING            Render SQL NULL values as the given string\n"
     "  --once                   Setting changes to the right are reverted after\n"
     "                           the next SQL command.\n"
     "  --quote ARG              Enable/disable quoting of text. ARG can be\n"
     "                           \"off\", \"on\", \"sql\", \"relaxed\", \"csv\", \"html\",\n"
     "                           \"tcl\", or \"json\". \"off\" means show the text as-is.\n"
     "                           \"on\" is an alias for \"sql\".\n"
     "  --reset                  Changes all mode settings back to their default.\n"
     "  --rowsep STRING          Use STRING as the row separator\n"
     "  --sw|--screenwidth N     Declare the screen width of the output device\n"
     "                           to be N characters.  An attempt may be made to\n"
     "                           wrap output text to fit within this limit. Zero\n"
     "                           means \"no limit\".  Or N can be \"auto\" to set the\n"
     "                           width automatically.\n"
     "  --tablename NAME         Set the name of the table for \"insert\" mode.\n"
     "  --tag NAME               Save mode to the left as NAME.\n"
     "  --textjsonb BOOLEAN      If enabled, JSONB text is displayed as text JSON.\n"
     "  --title ARG              Whether or not to show column headers, and if so\n"
     "                           how to encode them.  ARG can be \"off\", \"on\",\n"
     "                           \"sql\", \"csv\", \"html\", \"tcl\", or \"json\".\n"
     "  --titlelimit N           Limit the length of column titles to N characters.\n"
     "  -v|--verbose             Verbose output\n"
     "  --widths LIST            Set the columns widths for columnar modes. The\n"
     "                           argument is a list of integers, one for each\n"
     "                           column. A \"0\" width means use a dynamic width\n"
     "                           based on the actual width of data. If there are\n"
     "                           fewer entries in LIST than columns, \"0\" is used\n"
     "                           for the unspecified widths.\n"
     "  --wordwrap BOOLEAN       Enable/disable word wrapping\n"
     "  --wrap N                 Wrap columns wider than N characters\n"
     "  --ww                     Shorthand for \"--wordwrap on\""},
    {".output",
     "USAGE: .output [OPTIONS] [FILE]\n"
     "\n"
     "Begin redirecting output to FILE.  Or if FILE is omitted, revert\n"
     "to sending output to the console.  If FILE begins with \"|\" then\n"
     "the remainder of file is taken as a pipe and output is directed\n"
     "into that pipe.  If FILE is \"memory\" then output is captured in an\n"
     "internal memory buffer.  If FILE is \"off\" then output is redirected\n"
     "into /dev/null or the equivalent.\n"
     "\n"
     "Options:\n"
     "  --bom             Prepend a byte-order mark to the output\n"
     "  -e                Accumulate output in a temporary text file then\n"
     "                    launch a text editor when the redirection ends.\n"
     "  --error-prefix X  Use X as the left-margin prefix for error messages.\n"
     "                    Set to an empty string to restore the default.\n"
     "  --keep            Keep redirecting output to its current destination.\n"
     "                    Use this option in combination with --show or\n"
     "                    with --error-prefix when you do not want to stop\n"
     "                    a current redirection.\n"
     "  --plain           Use plain text rather than HTML tables with -w\n"
     "  --show            Show output text captured by .testcase or by\n"
     "                    redirecting to \"memory\".\n"
     "  -w                Show the output in a web browser.  Output is\n"
     "                    written into a temporary HTML file until the\n"
     "                    redirect ends, then the web browser is launched.\n"
     "                    Query results  are shown as HTML tables, unless\n"
     "                    the --plain is used too.\n"
     "  -x                Show the output in a spreadsheet.  Output is\n"
     "                    written to a temp file as CSV then the spreadsheet\n"
     "                    is launched when"},
    {".once",
     "USAGE: .once [OPTIONS] FILE ...\n"
     "\n"
     "Write the output for the next line of SQL or the next dot-command into\n"
     "FILE.  If FILE begins with \"|\" then it is a program into which output\n"
     "is written. The FILE argument should be omitted if one of the -e, -w,\n"
     "or -x options is used.\n"
     "\n"
     "Options:\n"
     "  -e                Capture output into a temporary file then bring up\n"
     "                    a text editor on that temporary file.\n"
     "  --plain           Use plain text rather than HTML tables with -w\n"
     "  -w                Capture output into an HTML file then bring up that\n"
     "                    file in a web browser\n"
     "  -x                Show the output in a spreadsheet.  Output is\n"
     "                    written to a temp file as CSV then the spreadsheet\n"
     "                    is launched when"},
}};

namespace {

// A '.' opens a command that the ordinary listings show, and a ',' one that only the word "0"
// brings up. Any other line continues the block above it, so an option line must not begin with
// either character, or it would cut its block in two.
bool is_summary(std::string_view line) { return line.starts_with('.') || line.starts_with(','); }

// The end of the block that begins at `at`.
std::size_t block_end(std::size_t at) {
  std::size_t end = at + 1;
  while (end < HELP_LINES.size() && !is_summary(HELP_LINES[end])) ++end;
  // For the last block the scan stops at the table size: .www at index 121 gives 122, which also
  // ends the callers' loops.
  return end;
}

// Copies the lines from `at` to the end of its block. `at` has to be the index of a summary; from
// a continuation line it would copy the tail of a block without its command.
void append_block(std::vector<std::string>& out, std::size_t at) {
  // emplace_back because the conversion from string_view to string is explicit and push_back would
  // not compile. The owned copies let a caller edit a line without touching the constant table.
  for (std::size_t i = at; i < block_end(at); ++i) out.emplace_back(HELP_LINES[i]);
}

// Splits the usage text of `command` at its newlines, so usage lines reach the caller in the same
// form as help lines: one string per line, without the newline. A command that has no entry
// appends nothing.
void append_usage(std::vector<std::string>& out, std::string_view command) {
  for (const UsageText& usage : USAGE_TEXTS)
    if (usage.command == command) {
      // A local view, so trimming it from both ends leaves the table entry as it is. Newlines at
      // the end go first, since the split below would turn each into an empty line.
      std::string_view text = usage.text;
      while (text.ends_with('\n')) text.remove_suffix(1);
      // Each turn takes the text before the next newline. "a\n\nb" gives "a", "" and "b", so the
      // blank lines between paragraphs survive as empty strings.
      while (true) {
        const std::size_t end = text.find('\n');
        // When no newline is left, `end` is npos and substr takes the whole rest, so the last line
        // needs no case of its own.
        out.emplace_back(text.substr(0, end));
        // The exit stands after the append so that the last piece is kept, and before the removal
        // because npos + 1 wraps to 0: the view would no longer shrink and the loop would not end.
        if (end == std::string_view::npos) break;
        // The extra 1 steps over the newline itself; otherwise the next search would find it again
        // at position 0 and add empty lines forever.
        text.remove_prefix(end + 1);
      }
    }
}

// What was typed comes first and the full command second, the reverse of starts_with. A word is a
// prefix of itself, while a longer one fails: .imports is no prefix of .import.
bool is_prefix_of(std::string_view prefix, std::string_view word) { return word.starts_with(prefix); }

// The usage text a single prefix match shows, or none.
std::string_view usage_for(std::string_view prefix) {
  // Called only after exactly one help line has matched, which settles the ambiguity. .imp would
  // pass this test, but it also matches .imposter, so dot_help_lines lists both and does not ask.
  // The shortest form of this command that gets here is .impor.
  if (prefix.size() <= 7 && is_prefix_of(prefix, ".import")) return ".import";
  // Takes .outpu and .output; the shorter forms are left to the branch below.
  if ((prefix.size() == 6 || prefix.size() == 7) && is_prefix_of(prefix, ".output")) return ".output";
  // Five is the length of .mode and .once, so their full names and their abbreviations both fit.
  if (prefix.size() <= 5) {
    if (is_prefix_of(prefix, ".mode")) return ".mode";
    // Takes .ou, .out and .outp. A lone .o would pass too, ahead of .once, but it matches the
    // lines of .once, .open and .output, so the caller lists those instead.
    if (is_prefix_of(prefix, ".output")) return ".output";
    if (is_prefix_of(prefix, ".once")) return ".once";
  }
  // Empty tells the caller to print the command's own block. That is the case for .dump, and also
  // for .mode typed with a trailing space, which is a prefix of the help line but not of the
  // command.
  return {};
}

}  // namespace

// Only arguments[0] is read, so further words have no effect. The result has at least one line on
// each route, since a word that finds nothing yields a message.
std::vector<std::string> dot_help_lines(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  // The test for an empty vector comes first, because arguments[0] does not exist there.
  if (arguments.empty() || arguments[0].empty()) {
    // Passing only '.' lines leaves out the hidden commands and the continuation lines alike, so
    // .backup takes one line here, not its four.
    for (std::string_view line : HELP_LINES)
      if (line.starts_with('.')) out.emplace_back(line);
    // An empty word still counts as a pattern that was given, so the message follows the list;
    // with no argument the list stands alone.
    if (!arguments.empty()) out.emplace_back("Nothing matches ''");
    return out;
  }
  const std::string& word = arguments[0];
  // Counts the commands found, not the lines written. Only whether it is still zero matters at the
  // end.
  std::size_t counted = 0;
  if (word == "-a" || word == "-all" || word == "--all") {
    // Steps from summary to summary, which works because entry 0 is itself a summary. Passing over
    // a ',' block skips its options too, so the --init and -v lines of ,selftest do not appear as
    // if they belonged to .schema.
    for (std::size_t at = 0; at < HELP_LINES.size(); at = block_end(at))
      if (HELP_LINES[at].starts_with('.')) {
        append_block(out, at);
        ++counted;
      }
  } else if (word == "0") {
    // The same walk with the opposite test, giving the blocks of ,selftest, ,separator, ,show and
    // ,width.
    for (std::size_t at = 0; at < HELP_LINES.size(); at = block_end(at))
      if (HELP_LINES[at].starts_with(',')) {
        // Where this block's summary will land. It is noted before the append because blocks
        // differ in length: ,selftest adds four lines and ,show one.
        const std::size_t first = out.size();
        append_block(out, at);
        // Turns the marker into a dot in the copy, so the reader sees .selftest and not ,selftest.
        // An index is used since the append may move the strings to new storage.
        out[first][0] = '.';
        ++counted;
      }
  } else {
    // The dot is optional: "dump" and ".dump" both become .dump. As the result begins with '.', it
    // can match neither an indented line nor a hidden command, so "show" finds nothing here
    // although ,show is in the table. A lone "." matches the summary of each visible command.
    const std::string prefix = "." + (word.starts_with('.') ? word.substr(1) : word);
    std::vector<std::size_t> matches;
    // The comparison is case-sensitive and runs against the whole line, so a word may reach past
    // the command name into its arguments.
    for (std::size_t i = 0; i < HELP_LINES.size(); ++i)
      if (HELP_LINES[i].starts_with(prefix)) matches.push_back(i);
    counted = matches.size();
    if (matches.size() > 1) {
      // Several matches give one summary each, without options, for the user to choose from: "ex"
      // lists .excel, .exit and .explain.
      for (std::size_t i : matches) out.emplace_back(HELP_LINES[i]);
    } else if (matches.size() == 1) {
      // A single match is shown in full. usage_for gets `prefix` and not `word`, because its tests
      // expect the leading dot: "out" becomes .out, matches only .output, and brings its usage
      // text.
      if (const std::string_view usage = usage_for(prefix); !usage.empty()) append_usage(out, usage);
      else append_block(out, matches[0]);
    } else {
      // With no command name matched, the word is looked for as text. The key is the word as
      // typed, with no dot added, in lower case like the lines it is compared with. "IMPORT" fails
      // as a prefix but is found here, and so gives the .import block from the table, not the
      // usage text.
      const std::string key = text::ascii_lower(word);
      for (std::size_t at = 0; at < HELP_LINES.size(); at = block_end(at)) {
        // `continue` still runs the loop's step, so a hidden block is passed over whole. "width"
        // occurs only in the ,width line, so it ends as "Nothing matches 'width'".
        if (HELP_LINES[at].starts_with(',')) continue;
        // Option lines are searched as well as the summary. "journal" occurs only in the --async
        // line, yet the whole .backup block is shown, so the option appears with its command.
        for (std::size_t i = at; i < block_end(at); ++i)
          if (text::ascii_lower(HELP_LINES[i]).find(key) != std::string::npos) {
            append_block(out, at);
            ++counted;
            // One hit is enough for a block. "binding" occurs on several lines of .parameter, and
            // without the break the block would be added once for each.
            break;
          }
      }
    }
  }
  // Only the search can get here with zero, since the table holds both visible and hidden
  // commands. The message repeats the word as typed, not the dotted prefix or the lower-case key.
  if (counted == 0) out.push_back("Nothing matches '" + word + "'");
  return out;
}

}  // namespace qv::cli
