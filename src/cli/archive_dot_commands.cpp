// .archive (.ar): lists, adds, removes and extracts the files of an archive
// kept in the database's sqlar table or in a ZIP file. An entry whose name
// would lead out of the target directory is never extracted.
#include <sys/stat.h>

#include <ctime>

#include "cli/archive.h"
#include "cli/dot_families.h"
#include "cli/file_bytes.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Create, Update and Insert all end in add_entries; the one difference there is that Create first
// drops an existing sqlar table.
enum class ArchiveMode : std::uint8_t { List, Create, Update, Insert, Remove, Extract };

// What one command line asks for. An unset mode means List and an unset file means the sqlar
// table. The directory is where files are read from when adding and where entries are written when
// extracting; List and Remove do not use it. An empty list of names selects every entry for
// Extract, but gives the add and remove loops nothing to do.
struct ArchiveOptions {
  std::optional<ArchiveMode> mode;
  bool verbose = false;
  bool dry_run = false;
  std::optional<std::string> file;
  std::optional<std::string> directory;
  std::vector<std::string> names;
};

constexpr std::string_view kOnlyOneMode = "Error: only one of --create --update --insert --remove --list --extract";

// Long and short spellings meet here, because option_letter reduces both to these letters. nullopt
// tells the parser to try the letter as a flag or as an option with a value.
std::optional<ArchiveMode> mode_of_letter(char letter) {
  switch (letter) {
    case 'c': return ArchiveMode::Create;
    case 'u': return ArchiveMode::Update;
    case 'i': return ArchiveMode::Insert;
    case 'r': return ArchiveMode::Remove;
    case 't': return ArchiveMode::List;
    case 'x': return ArchiveMode::Extract;
    default: return std::nullopt;
  }
}

// The letter of a long option or of a two-character short one; 0 for neither.
char option_letter(std::string_view word) {
  struct Long {
    std::string_view name;
    char letter;
  };
  static constexpr Long kLong[] = {
      {"--create", 'c'}, {"--update", 'u'}, {"--insert", 'i'}, {"--remove", 'r'},   {"--list", 't'},     {"--extract", 'x'},
      {"--verbose", 'v'}, {"--dryrun", 'n'}, {"--file", 'f'},   {"--append", 'a'}, {"--directory", 'C'},
  };
  for (const Long& option : kLong)
    if (word == option.name) return option.letter;
  // The size test leaves a bundle such as "-cvf" unrecognised, so that parse_options takes it
  // apart letter by letter.
  if (word.size() == 2 && word[0] == '-' && std::string_view("cuirtxvnfaC").find(word[1]) != std::string_view::npos)
    return word[1];
  return 0;
}

// Any letter but 'C' names the archive file, so 'f' and 'a' have the same effect. A later value
// replaces an earlier one.
void set_value(ArchiveOptions& options, char letter, std::optional<std::string> value) {
  if (letter == 'C') options.directory = std::move(value);
  else options.file = std::move(value);
}

// Tells three kinds of word apart, in this order: a single option, a plain name, a bundle of short
// letters. nullopt means that the error has already been printed, so the caller just returns.
std::optional<ArchiveOptions> parse_options(Shell& shell, const DotArguments& a) {
  ArchiveOptions options;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& word = a[i];
    if (const char letter = option_letter(word)) {
      if (const std::optional<ArchiveMode> mode = mode_of_letter(letter)) {
        if (options.mode) {
          shell.print_error(kOnlyOneMode);
          return std::nullopt;
        }
        options.mode = mode;
      } else if (letter == 'v') {
        options.verbose = true;
      } else if (letter == 'n') {
        options.dry_run = true;
      } else {
        // The value is the next word; advancing i keeps the loop from reading it again as an
        // option or a name.
        set_value(options, letter, i + 1 < a.size() ? std::optional<std::string>(a[++i]) : std::nullopt);
      }
    } else if (word.starts_with("--") || !word.starts_with('-')) {
      options.names.push_back(word);
    } else {
      // Letters that need a value take the following words in turn. For "-cvf a.zip b.txt", c sets
      // Create, v sets verbose, f consumes a.zip, and the outer loop goes on to b.txt as a name.
      for (const char letter : std::string_view(word).substr(1)) {
        if (const std::optional<ArchiveMode> mode = mode_of_letter(letter)) options.mode = mode;
        else if (letter == 'v') options.verbose = true;
        else if (letter == 'n') options.dry_run = true;
        else if (letter == 'f' || letter == 'a' || letter == 'C')
          set_value(options, letter, i + 1 < a.size() ? std::optional<std::string>(a[++i]) : std::nullopt);
        else {
          shell.print_error("Error: unknown option: -" + std::string(1, letter));
          return std::nullopt;
        }
      }
    }
  }
  return options;
}

// An empty directory adds no slash, which would turn a relative name into an absolute one.
std::string joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  return path + std::string(name);
}

// Keeps a NULL or text in a numeric column from reaching as_integer; it is listed as 0.
std::int64_t integer_or_zero(const Value& value) { return value.is_integer() ? value.as_integer() : 0; }

constexpr std::int64_t kDirectoryBit = 040000;

// "drwxr-xr-x": the file type, then each permission bit or "-".
std::string mode_text(std::int64_t mode) {
  std::string out = (mode & kDirectoryBit) ? "d" : "-";
  constexpr std::string_view kLetters = "rwxrwxrwx";
  // The mask moves from the owner's read bit down to the others' execute bit in step with
  // kLetters: 0100644 gives "-rw-r--r--" and 040755 gives "drwxr-xr-x".
  for (int bit = 0; bit < 9; ++bit) out += (mode & (0400 >> bit)) ? kLetters[bit] : '-';
  return out;
}

std::string utc_time(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r fails when the year does not fit into tm, which a stored time can cause. Such an
  // entry is listed with zeros and the listing goes on.
  if (!::gmtime_r(&time, &parts)) return "0000-00-00 00:00:00";
  char line[64];
  std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return line;
}

void list_entries(Shell& shell, const ArchiveOptions& options, const std::string& table) {
  std::expected<QueryRows, QueryFailure> rows =
      shell.query_rows(options.verbose ? "SELECT name, mode, sz, mtime FROM " + table + " ORDER BY name"
                                       : "SELECT name FROM " + table + " ORDER BY name");
  if (!rows) {
    shell.print_error("Error: " + rows.error().message);
    return;
  }
  for (const std::vector<Value>& row : rows->rows) {
    const std::string name = archive_text(row_value(row, 0));
    // The plain query selects the name alone, so the columns indexed below exist just in a verbose
    // row.
    if (!options.verbose || row.size() < 4) {
      shell.print_line(name);
      continue;
    }
    char size[32];
    std::snprintf(size, sizeof size, "%10lld", static_cast<long long>(integer_or_zero(row[2])));
    shell.print_line(mode_text(integer_or_zero(row[1])) + " " + size + "  " + utc_time(integer_or_zero(row[3])) +
                     "  " + name);
  }
}

void remove_entries(Shell& shell, const ArchiveOptions& options, const std::string& table) {
  for (const std::string& name : options.names) {
    // A dry run echoes the request without looking at the table, so a name that has no entry is
    // printed too.
    if (options.dry_run) {
      shell.print_line("would remove " + name);
      continue;
    }
    if (options.verbose) shell.print_line(name);
    const std::string literal = text::string_literal(name);
    const std::string glob = text::string_literal(name + "/*");
    if (std::optional<std::string> failure =
            shell.execute_batch("DELETE FROM " + table + " WHERE name = " + literal + " OR name GLOB " + glob)) {
      shell.print_error("Error: " + *failure);
      return;
    }
  }
}

bool selected(const ArchiveOptions& options, std::string_view name) {
  if (options.names.empty()) return true;
  // A wanted name covers itself and everything below it. The slash test lets "docs" select
  // "docs/a" but not "docs2/a", and the size comparison before it keeps the index in range.
  for (const std::string& wanted : options.names)
    if (name == wanted || (name.starts_with(wanted) && name.size() > wanted.size() && name[wanted.size()] == '/'))
      return true;
  return false;
}

void extract_entries(Shell& shell, const ArchiveOptions& options, const std::string& table) {
  // An sqlar row holds compressed content beside its original size, and sqlar_uncompress takes
  // both; the data column of a ZIP table is used as it comes.
  const std::string data = table == "sqlar" ? "sqlar_uncompress(data, sz)" : "data";
  std::expected<QueryRows, QueryFailure> rows =
      shell.query_rows("SELECT name, mode, sz, " + data + " FROM " + table + " ORDER BY name");
  if (!rows) {
    shell.print_error("Error: " + rows.error().message);
    return;
  }
  const std::string directory = options.directory.value_or(".");
  for (const std::vector<Value>& row : rows->rows) {
    const std::string name = archive_text(row_value(row, 0));
    if (!selected(options, name)) continue;
    const std::string refusal =
        "Error: the entry \"" + name + "\" lies outside " + directory + "; nothing was extracted for it";
    // Comes before the dry-run branch, so a dry run refuses the same names. A refusal ends the
    // whole command, and entries extracted earlier in the loop stay on disk.
    if (leaves_target_directory(name)) {
      shell.print_error(refusal);
      return;
    }
    if (options.dry_run) {
      shell.print_line("would extract " + name);
      continue;
    }
    if (options.verbose) shell.print_line(name);
    // A mode that is not an integer makes the entry a plain file.
    const bool is_directory = row.size() > 1 && row[1].is_integer() && (row[1].as_integer() & kDirectoryBit);
    std::string_view bytes;
    // The view points into rows, which outlives the call below. A value without bytes leaves it
    // empty.
    if (row.size() > 3 && row[3].has_bytes())
      bytes = {reinterpret_cast<const char*>(row[3].span().data()), row[3].span().size()};
    if (std::optional<ExtractFailure> failure = extract_entry(directory, name, is_directory, bytes)) {
      shell.print_error(failure->outside ? refusal : "Error: " + failure->reason);
      return;
    }
  }
}

// The primary key on name is what makes INSERT OR REPLACE overwrite an entry instead of adding a
// second one.
constexpr std::string_view kCreateSqlar =
    "CREATE TABLE IF NOT EXISTS sqlar(\n"
    "  name TEXT PRIMARY KEY,  -- name of the file\n"
    "  mode INT,               -- access permissions\n"
    "  mtime INT,              -- last modification time\n"
    "  sz INT,                 -- original file size\n"
    "  data BLOB               -- compressed content\n"
    ")";

void add_entries(Shell& shell, const ArchiveOptions& options, const std::string& table) {
  // Returns before the setup, so a dry run of Create does not drop the table. Directories are
  // named but not walked.
  if (options.dry_run) {
    for (const std::string& name : options.names) shell.print_line("would add " + name);
    return;
  }
  if (table == "sqlar") {
    // Create starts from an empty table, while Update and Insert keep the rows of an existing one.
    const std::string setup =
        (options.mode == ArchiveMode::Create ? "DROP TABLE IF EXISTS sqlar;" : "") + std::string(kCreateSqlar);
    if (std::optional<std::string> failure = shell.execute_batch(setup)) {
      shell.print_error("Error: " + *failure);
      return;
    }
  }
  // All names are confined and walked before the first insert, so a refused path means that no
  // entry is added.
  ArchiveEntries entries;
  for (const std::string& name : options.names) {
    // The directory decides where a file is read, not what it is called: with -C src, the name
    // a.txt reads the file below src and is stored as a.txt.
    const std::optional<std::string> path =
        shell.confine_argument(options.directory ? joined(*options.directory, name) : name);
    if (!path) return;
    collect_archive_entries(*path, name, entries);
  }
  const std::string insert = "INSERT OR REPLACE INTO " + table + "(name, mode, mtime, sz, data) VALUES (?1, ?2, ?3, ?4, " +
                             (table == "sqlar" ? "sqlar_compress(?5))" : "?5)");
  for (const auto& [path, name] : entries) {
    struct stat info {};
    // stat follows links, so a link is stored as the file or directory it points to.
    if (::stat(path.c_str(), &info) != 0) {
      shell.print_error("Error: cannot stat file: " + path);
      return;
    }
    // Stays unset for a directory and is set for a file, even an empty one. The stored name, the
    // size and the choice between NULL and a blob depend on that difference.
    std::optional<std::string> bytes;
    std::int64_t mode = 040777;
    if (!S_ISDIR(info.st_mode)) {
      bytes = read_file_bytes(path);
      if (!bytes) {
        shell.print_error("Error: cannot read file: " + path);
        return;
      }
      // Of the permissions, just writability is kept: 0644 and 0755 both become 0100666, and 0444
      // becomes 0100444.
      mode = (info.st_mode & 0222) ? 0100666 : 0100444;
    }
    if (options.verbose) shell.print_line(name);
    // A ZIP file marks a directory entry by a trailing "/", which unzip and
    // sqlite3 read as a directory.
    const std::string stored = table != "sqlar" && !bytes && !name.ends_with('/') ? name + "/" : name;
    // The order is that of ?1 to ?5. Text and blob are borrowed, so stored and bytes have to live
    // until query_rows returns.
    const std::vector<Value> values{
        Value::borrowed_text(stored), Value::integer(mode), Value::integer(static_cast<std::int64_t>(info.st_mtime)),
        Value::integer(bytes ? static_cast<std::int64_t>(bytes->size()) : 0),
        bytes ? Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))
              : Value::null()};
    if (std::expected<QueryRows, QueryFailure> done = shell.query_rows(insert, values); !done) {
      shell.print_error("Error: " + done.error().message);
      return;
    }
  }
}

void dot_archive(Shell& shell, const DotArguments& a) {
  std::optional<ArchiveOptions> options = parse_options(shell, a);
  if (!options) return;
  // Under --root an extraction without -C goes to the root's own folder,
  // never the working folder the process happened to start in.
  if (shell.root && options->mode == ArchiveMode::Extract && !options->directory)
    options->directory = text::lossy(shell.root->path().bytes());
  // Both paths are replaced by their confined form before archive_table or a mode's function uses
  // them.
  for (std::optional<std::string>* path : {&options->file, &options->directory}) {
    if (!*path) continue;
    *path = shell.confine_argument(**path);
    if (!*path) return;
  }
  std::expected<std::string, std::string> table = archive_table(shell, options->file);
  if (!table) {
    shell.print_error("Error: " + table.error());
    return;
  }
  switch (options->mode.value_or(ArchiveMode::List)) {
    case ArchiveMode::List: list_entries(shell, *options, *table); break;
    case ArchiveMode::Remove: remove_entries(shell, *options, *table); break;
    case ArchiveMode::Extract: extract_entries(shell, *options, *table); break;
    case ArchiveMode::Create:
    case ArchiveMode::Update:
    case ArchiveMode::Insert: add_entries(shell, *options, *table); break;
  }
}

constexpr DotCommand kArchiveCommands[] = {
    {"archive", dot_archive},
    {"ar", dot_archive},
};

}  // namespace

std::span<const DotCommand> archive_dot_commands() { return kArchiveCommands; }

}  // namespace qv::cli
