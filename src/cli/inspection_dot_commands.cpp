// The dot-commands that describe the shell's commands, the current database
// and the engine behind it.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "cli/dot_families.h"
#include "cli/dot_help.h"
#include "cli/file_bytes.h"
#include "cli/settings.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Implements the inspection dot-commands as free functions that share one signature and are
// published through a table at the end. Each gets its facts from SQL queries run through the
// shell, from the file system or from fixed values, and prints them line by line through the
// shell. No state is kept here between commands.
void dot_version(Shell& shell, const DotArguments&) {
  const std::optional<std::string> version = shell.query_text("SELECT sqlite_version()");
  shell.print_line("SQLite " + version.value_or("unknown"));
  shell.print_line("quorvandel (a first-party engine implementing the SQLite ABI)");
}

void dot_help(Shell& shell, const DotArguments& a) {
  for (const std::string& line : dot_help_lines(a)) shell.print_line(line);
}

// ---- .dbinfo

std::string count_of(std::string_view type) {
  // The type is pasted between quotes without escaping, so it must be a plain word; the callers
  // here pass fixed ones.
  return "SELECT count(*) FROM sqlite_schema WHERE type = '" + std::string(type) + "'";
}

void dot_dbinfo(Shell& shell, const DotArguments&) {
  struct Line {
    std::string_view label;
    std::string query;  // empty for a fixed value
    std::string_view fixed;
  };
  // Each entry fills either the query or the fixed text, and an empty query selects the fixed
  // text. The coalesce in the schema size turns the NULL that sum gives for an empty schema into
  // 0.
  const Line lines[] = {
      {"database page size:", "PRAGMA page_size;", ""},
      {"write format:", "", "1"},
      {"read format:", "", "1"},
      {"reserved bytes:", "", "0"},
      {"file change counter:", "PRAGMA data_version;", ""},
      {"database page count:", "PRAGMA page_count;", ""},
      {"freelist page count:", "PRAGMA freelist_count;", ""},
      {"schema cookie:", "PRAGMA schema_version;", ""},
      {"schema format:", "", "4"},
      {"default cache size:", "", "0"},
      {"autovacuum top root:", "", "0"},
      {"incremental vacuum:", "PRAGMA auto_vacuum;", ""},
      {"text encoding:", "", "1 (utf8)"},
      {"user version:", "PRAGMA user_version;", ""},
      {"application id:", "PRAGMA application_id;", ""},
      {"software version:", "", "3053004"},
      {"number of tables:", count_of("table"), ""},
      {"number of indexes:", count_of("index"), ""},
      {"number of triggers:", count_of("trigger"), ""},
      {"number of views:", count_of("view"), ""},
      {"schema size:", "SELECT coalesce(sum(length(sql)), 0) FROM sqlite_schema", ""},
      {"data version", "PRAGMA data_version;", ""},
  };
  for (const Line& line : lines) {
    std::string out(line.label);
    // The longest labels have 20 characters, so width 21 leaves at least one space before the
    // value. The max keeps resize from cutting a label that is longer than the column.
    out.resize(std::max<std::size_t>(out.size(), 21), ' ');
    out += line.query.empty() ? std::string(line.fixed) : std::to_string(shell.query_integer(line.query));
    shell.print_line(out);
  }
}

// ---- .dbtotxt

std::optional<std::string> read_database_file(const std::string& path) {
  struct stat info {};
  // Directories, pipes and devices are turned away before any read, as is a path that stat cannot
  // find. The mode is looked at only after stat has succeeded and filled it in.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return read_file_bytes(path);
}

// Formats up to 16 bytes as an offset, hex pairs and text, with a dot for bytes outside printable
// ASCII. The bytes of "SQL" and a zero at offset 0 give "|      0: 53 51 4c 00   SQL.".
std::string dbtotxt_piece(std::size_t offset, std::string_view piece) {
  char head[32];
  std::snprintf(head, sizeof head, "| %6zu:", offset);
  std::string hex, shown;
  for (const char c : piece) {
    char digits[4];
    // The cast matters where char is signed: a byte such as 0x80 would otherwise widen to ffffff80
    // and no longer fit the space, two digits and terminator that the buffer holds.
    std::snprintf(digits, sizeof digits, " %02x", static_cast<unsigned char>(c));
    hex += digits;
    shown += c >= 32 && c <= 126 ? c : '.';
  }
  return head + hex + "   " + shown;
}

void dot_dbtotxt(Shell& shell, const DotArguments&) {
  const std::string path = shell.current_connection().path;
  const std::optional<std::string> file = read_database_file(path);
  if (!file) {
    shell.print_error("Error: cannot read \"" + path + "\"");
    return;
  }
  std::int64_t page_size = shell.query_integer("PRAGMA page_size;");
  // Without a usable page size the whole file is dumped as one page. The floor of 1 covers an
  // empty file and keeps the step of the page loop above zero.
  if (page_size < 1) page_size = std::max<std::int64_t>(static_cast<std::int64_t>(file->size()), 1);
  const std::size_t size = static_cast<std::size_t>(page_size);
  const std::string leaf = std::filesystem::path(path).filename().string();
  // A path that ends in a separator or in a dot name has no useful last part, so the whole path is
  // shown instead.
  const std::string name = leaf.empty() || leaf == "." || leaf == ".." ? path : leaf;
  shell.print_line("| size " + std::to_string(file->size()) + " pagesize " + std::to_string(size) + " filename " + name);
  // Pages count from 1 and their offsets from 0: 8192 bytes with pages of 4096 give page 1 at 0
  // and page 2 at 4096. A shorter last page is fine, since substr stops at the end of the file.
  for (std::size_t start = 0, page = 1; start < file->size(); start += size, ++page) {
    shell.print_line("| page " + std::to_string(page) + " offset " + std::to_string(start));
    const std::string_view bytes = std::string_view(*file).substr(start, size);
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
      const std::string_view piece = bytes.substr(at, 16);
      // Rows of zeros are left out, though their page line is still printed. The printed offset
      // counts from the start of the page, so it shows where rows were skipped.
      if (piece.find_first_not_of('\0') != std::string_view::npos) shell.print_line(dbtotxt_piece(at, piece));
    }
  }
  shell.print_line("| end " + name);
}

// ---- .intck

void dot_intck(Shell& shell, const DotArguments&) {
  // The step count comes from the schema, not from the check itself: tables plus indexes plus one,
  // so 3 tables and 2 indexes report 6 steps.
  const std::int64_t tables = shell.query_integer(count_of("table"));
  const std::int64_t indexes = shell.query_integer(count_of("index"));
  std::vector<std::string> errors;
  // The check answers with a single "ok" row when it finds nothing, so each other row is kept as
  // an error.
  for (std::string& row : shell.query_texts("PRAGMA integrity_check;"))
    if (row != "ok") errors.push_back(std::move(row));
  std::int64_t steps = 0;
  // The second addition runs only if the first did not overflow; an overflow in either one reports
  // the largest 64-bit value instead of a wrapped sum.
  if (__builtin_add_overflow(tables, indexes, &steps) || __builtin_add_overflow(steps, 1, &steps))
    steps = std::numeric_limits<std::int64_t>::max();
  shell.print_line(std::to_string(steps) + " steps, " + std::to_string(errors.size()) + " errors");
  for (const std::string& error : errors) shell.print_line(error);
}

// ---- .filectrl

std::string temporary_file_name() {
  // With an error code given, a failed lookup of the temporary directory yields an empty path
  // instead of an exception, and the name is then relative.
  std::error_code ignored;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  // The clock reading in nanoseconds, as at least 16 hex digits, makes names differ from call to
  // call. Only a name is built; no file is created.
  std::snprintf(stamp, sizeof stamp, "%016llx",
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  return (std::filesystem::temp_directory_path(ignored) / ("quorvandel_" + std::string(stamp))).string();
}

void dot_filectrl(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    for (std::string_view line : {"Available file-controls:", "  .filectrl chunk_size SIZE", "  .filectrl data_version ",
                                  "  .filectrl has_moved ", "  .filectrl lock_timeout MILLISEC",
                                  "  .filectrl persist_wal [BOOLEAN]", "  .filectrl psow [BOOLEAN]",
                                  "  .filectrl reserve_bytes [N]", "  .filectrl size_limit [LIMIT]",
                                  "  .filectrl tempfilename "})
      shell.print_line(line);
    return;
  }
  // Lowered once, so the control name matches in any letter case; the error for an unknown control
  // shows the lowered form.
  const std::string control = text::ascii_lower(a[0]);
  if (control == "psow") {
    shell.print_line("1");
  } else if (control == "has_moved") {
    struct stat info {};
    // Any failure of stat counts as moved, whatever its cause.
    shell.print_line(::stat(shell.current_connection().path.c_str(), &info) != 0 ? "1" : "0");
  } else if (control == "chunk_size") {
  } else if (control == "size_limit") {
    const std::int64_t pages = shell.query_integer("PRAGMA max_page_count;");
    const std::int64_t page_size = shell.query_integer("PRAGMA page_size;");
    std::int64_t limit = 0;
    // The limit in bytes is pages times page size: 1073741823 pages of 4096 bytes give
    // 4398046507008. A product that does not fit is held at the end of the range that matches its
    // sign.
    if (__builtin_mul_overflow(pages, page_size, &limit))
      limit = (pages < 0) != (page_size < 0) ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
    shell.print_line(std::to_string(limit));
  } else if (control == "persist_wal") {
    const std::vector<std::string> mode = shell.query_texts("PRAGMA journal_mode;");
    // The query may return no rows, so emptiness is tested before the first row is read; that case
    // prints 0.
    shell.print_line(!mode.empty() && mode[0] == "persist" ? "1" : "0");
  } else if (control == "lock_timeout") {
    // The argument reaches the SQL text only after it has parsed as an integer and been written
    // out again. A missing or malformed one changes nothing, and no line is printed here in either
    // case.
    if (a.size() > 1)
      if (const std::optional<std::int64_t> millis = text::decimal(a[1]))
        (void)shell.query_rows("PRAGMA busy_timeout = " + std::to_string(*millis) + ";");
  } else if (control == "data_version") {
    shell.print_line(std::to_string(shell.query_integer("PRAGMA data_version;")));
  } else if (control == "tempfilename") {
    shell.print_line(temporary_file_name());
  } else if (control == "reserve_bytes") {
    shell.print_line("0");
  } else {
    shell.print_error("Error: unknown file-control: " + control);
    shell.print_error("Use \".filectrl --help\" for help");
  }
}

// ---- .vfslist

void dot_vfslist(Shell& shell, const DotArguments&) {
  const std::vector<VfsEntry>& list = vfs_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) shell.print_line(std::string(35, '-'));
    // The current mark goes by position alone, so the order of the list decides which entry
    // carries it.
    shell.print_line("vfs.zName      = \"" + std::string(list[i].name) + "\"" + (i == 0 ? "  <--- CURRENT" : ""));
    shell.print_line("vfs.iVersion   = " + std::to_string(list[i].version));
    shell.print_line("vfs.szOsFile   = " + std::to_string(list[i].file_size));
    shell.print_line("vfs.mxPathname = " + std::to_string(list[i].longest_path));
  }
}

constexpr DotCommand kInspectionCommands[] = {
    {"version", dot_version}, {"help", dot_help},         {"dbinfo", dot_dbinfo}, {"dbtotxt", dot_dbtotxt},
    {"intck", dot_intck},     {"filectrl", dot_filectrl}, {"vfslist", dot_vfslist},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and callers need not copy it.
std::span<const DotCommand> inspection_dot_commands() { return kInspectionCommands; }

}  // namespace qv::cli
