/*
 * Opens databases for the shell, runs SQL on the current connection and sends each line of output
 * to its destination. An open takes the process's key, prepares the engine and wraps it in a
 * connection; the query helpers then all go through query_rows, which gathers rows or hands them
 * to a drain. Lines pass through print_line, errors and notes through print_note, and flags
 * remember a failed stream so that it is reported once. The key slot and the session counter are
 * shared by the whole process, so the key is read and written under a lock and the counter is
 * atomic.
 */
#include "cli/shell.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "cli/render.h"
#include "cli/text.h"
#include "driver/backup.h"
#include "engine/vtab/modules.h"
#include "ext/vtab/fsdir.h"
#include "ext/vtab/zipfile.h"
#include "pool/meta.h"
#include "value/numeric.h"
#include "vfs/crypt/file.h"
#include "vfs/os.h"
#include "vfs/os/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::cli {

namespace {

// The mutex guards the key. Readers get a copy made under the lock, so no one holds a reference to
// the slot while store replaces it.
struct ProcessKey {
  std::mutex mutex;
  std::optional<EncryptionKey> key;
};

// A static inside a function is built on first use, and only once even with several threads, so
// the slot exists whichever caller comes first.
ProcessKey& process_key() {
  static ProcessKey slot;
  return slot;
}

// Kept per thread, so a WithoutProcessKey guard changes only the opens made on its own thread.
thread_local bool open_without_key = false;

// Numbers the sessions and also makes temporary names distinct in copy_read_only_database, so
// session numbers can have gaps.
std::atomic<std::uint64_t> session_counter{0};

// Both spellings are treated as having no file: the key, the regular file check and the comparison
// with an output file are skipped for them.
bool in_memory(std::string_view path) { return path.empty() || path == ":memory:"; }

}  // namespace

// Gives the detail alone when there is one, where error_text joins the message and the detail.
std::string failure_message(const DbError& error) {
  if (const std::string_view detail = error.detail(); !detail.empty()) return std::string(detail);
  return std::string(error.message());
}

void KeySlot::store(std::optional<EncryptionKey> key) {
  ProcessKey& slot = process_key();
  const std::lock_guard lock(slot.mutex);
  // The key's own release wipes its bytes.
  slot.key.reset();
  slot.key = std::move(key);
}

std::optional<EncryptionKey> KeySlot::current_key() {
  ProcessKey& slot = process_key();
  const std::lock_guard lock(slot.mutex);
  return slot.key;
}

std::optional<EncryptionKey> current_key() { return KeySlot::current_key(); }

// The old flag is saved and put back by the destructor, so guards can nest: when an inner one
// ends, the outer one's true stays in force.
WithoutProcessKey::WithoutProcessKey() : previous_(std::exchange(open_without_key, true)) {}
WithoutProcessKey::~WithoutProcessKey() { open_without_key = previous_; }

std::string error_text(const DbError& error) {
  std::string out(error.message());
  if (const std::string_view detail = error.detail(); !detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

// The order matters: the modules are registered and defensive is set before load_schemas, so both
// are in place when the schema is read. The engine is moved into the driver database only after
// every step that can fail.
Result<ShellConnection> open_shell_database(std::string_view path, bool read_only) {
  // The key is read once, so the file is opened with the same key that the driver options carry
  // later, even if another thread stores a new one meanwhile.
  std::optional<EncryptionKey> key = open_without_key ? std::nullopt : current_key();
  const std::string path_text(path);
  if (read_only && !in_memory(path)) {
    // A read-only open never makes a database.
    std::error_code ignored;
    // A missing path and a directory both fail this test and give the same error; a link to a
    // regular file passes.
    if (!std::filesystem::is_regular_file(path_text, ignored))
      return std::unexpected(DbError::with_text(code::kCantOpen, "unable to open database file"));
  }
  engine::OpenOptions options;
  // A read-only open writes nothing: a log another open left is replayed in
  // memory, never into the file.
  options.read_only = read_only;
  // The lambda gives QV_TRY a function of its own to return from, so the plain and the encrypted
  // open end in one result.
  Result<connect::Database> engine = [&]() -> Result<connect::Database> {
    if (!key || in_memory(path)) return connect::Database::open(path, options);
    QV_TRY(std::shared_ptr<CryptVfs> vfs, CryptVfs::create(OsVfs::create(), *key));
    return connect::Database::open_on(std::move(vfs), DbPath::from(path_text), options);
  }();
  if (!engine) return std::unexpected(std::move(engine.error()));
  if (Result<void> ready = engine->ready(); !ready) return std::unexpected(std::move(ready.error()));
  engine::DatabaseState& state = engine->state();
  state.modules().registry.register_module(std::make_shared<vtab::FsDirModule>(OsVfs::create()));
  state.modules().registry.register_module(std::make_shared<vtab::ZipFileModule>(OsVfs::create()));
  state.modules().eponymous_listed = false;
  state.settings().defensive = true;
  if (Result<void> loaded = state.load_schemas(); !loaded) return std::unexpected(std::move(loaded.error()));
  driver::DatabaseOptions driver_options;
  driver_options.key = std::move(key);
  driver_options.read_only = read_only;
  driver_options.create = !read_only;
  ShellConnection connection{driver::Database::around(std::move(*engine), std::move(driver_options), path_text),
                             path_text, 0};
  // Raises the counter by one but stays at UINT64_MAX where a plain increment would wrap to 0. A
  // failed exchange loads the current value into seen, so after the loop seen is the value this
  // call replaced: 4 gives session 5.
  std::uint64_t seen = session_counter.load();
  while (!session_counter.compare_exchange_weak(seen, seen == UINT64_MAX ? seen : seen + 1)) {
  }
  connection.session = seen == UINT64_MAX ? seen : seen + 1;
  return connection;
}

// The result is meant to be read back as SQL, so a blob is written in hex: the bytes 10 and 255
// give X'0aff'.
std::string sql_literal(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return std::to_string(value.as_integer());
    case StorageClass::Real: return real_literal(value.as_real());
    case StorageClass::Text:
      return text::string_literal(
          text::lossy({reinterpret_cast<const char*>(value.span().data()), value.span().size()}));
    case StorageClass::Blob:
      return "X'" + text::hex_lower({reinterpret_cast<const char*>(value.span().data()), value.span().size()}) + "'";
  }
  return "NULL";
}

Shell::Shell(ShellConnection connection) { connections[0] = std::move(connection); }

// The database is opened before a Shell is built, so a failed open returns its error and no shell
// without a connection.
Result<Shell> Shell::open(std::string_view path, bool read_only) {
  QV_TRY(ShellConnection connection, open_shell_database(path, read_only));
  Shell shell(std::move(connection));
  shell.read_only = read_only;
  return shell;
}

// An index out of range or an empty slot falls back to slot 0, so slot 0 must stay filled or the
// process aborts here. The reference points into connections, so it must not be used after that
// slot is cleared.
ShellConnection& Shell::current_connection() {
  if (current < connections.size() && connections[current]) return *connections[current];
  if (connections[0]) return *connections[0];
  std::fputs("the shell always holds one open database\n", stderr);
  std::abort();
}

namespace {

// The shell writes each stream from one thread at a time: the stream's own
// lock is not taken for every line.
bool write_line(std::FILE* file, std::string_view text, bool crlf) {
#if defined(__GLIBC__)
  // The stream's error flag stays set after a failure, so every later line reports false as well.
  // That is why callers keep a flag of their own to print the error only once.
  const bool body = text.empty() || ::fwrite_unlocked(text.data(), 1, text.size(), file) == text.size();
  const bool end = crlf ? ::fwrite_unlocked("\r\n", 1, 2, file) == 2 : ::fputc_unlocked('\n', file) != EOF;
  return body && end && !::ferror_unlocked(file);
#else
  const bool body = text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool end = crlf ? std::fwrite("\r\n", 1, 2, file) == 2 : std::fputc('\n', file) != EOF;
  return body && end && !std::ferror(file);
#endif
}

}  // namespace

// The stream held so far is closed first, and the other object's handle becomes null, so two
// objects never close the same stream.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle = std::exchange(other.handle, nullptr);
    write_failed = other.write_failed;
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

// Output is buffered, so a failed write may first show in the flush or the close, and both must
// succeed. The handle is cleared even when fclose fails, because a stream may not be used after
// fclose.
bool OutputFile::close() {
  if (!handle) return !write_failed;
  const bool flushed = std::fflush(handle) == 0 && !std::ferror(handle);
  const bool closed = std::fclose(handle) == 0;
  handle = nullptr;
  return flushed && closed;
}

// Destinations are tried in a fixed order: test case, output file, capture, then stdout, so a
// capture gets lines only while no file is open. The crlf setting applies to the file and stdout;
// the other two get a plain newline.
void Shell::print_line(std::string_view text) {
  if (testcase_name) {
    testcase_output.append(text);
    testcase_output += '\n';
    return;
  }
  if (!output_file && capture) {
    capture->append(text);
    *capture += '\n';
    return;
  }
  if (!output_file) {
    if (stdout_closed) return;
    if (!write_line(stdout, text, crlf) && !stdout_write_failed) {
      // EPIPE means that the reader of stdout has gone, as when a pager quits, so the shell stops
      // without a message. It is seen here only when SIGPIPE does not end the process first.
      if (errno == EPIPE) {
        stop_for_closed_stdout();
        return;
      }
      stdout_write_failed = true;
      print_error("Error: cannot write to stdout: " + std::string(std::strerror(errno)));
    }
    return;
  }
  if (!write_line(output_file->handle, text, crlf) && !output_file->write_failed) {
    output_file->write_failed = true;
    print_error("Error: cannot write to \"" + output_path.value_or("") + "\": " + std::strerror(errno));
  }
}

// True only when a line would go to the closed stdout. query_rows asks this to end a drained
// statement early, while a test case, capture or file still takes its rows.
bool Shell::output_unread() const { return stdout_closed && !testcase_name && !capture && !output_file; }

// stdout_write_failed is set too, so that later calls do not report the broken pipe as a write
// error, while failed still marks the run.
void Shell::stop_for_closed_stdout() {
  stdout_closed = true;
  stdout_write_failed = true;
  failed = true;
  quit = true;
  cancel_flag->store(true);
}

// Marks the shell as failed before printing; print_note alone prints the same way without that
// mark.
void Shell::print_error(std::string_view text) {
  failed = true;
  print_note(text);
}

// Only the first failure's code is kept, so a later one prints its text but does not change
// first_error.
void Shell::print_failure(PrimaryCode code, std::string_view text) {
  if (!first_error) first_error = DbError::primary(code);
  print_error(text);
}

// Unlike print_line, this looks at neither the test case nor the output file, so errors and notes
// do not end up among the rows written there.
void Shell::print_note(std::string_view text) {
  if (capture) {
    capture->append(text);
    *capture += '\n';
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

namespace {

// Device and inode together identify a file, so two hard links or two spellings of a path compare
// equal.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file begins as a database of this system or of SQLite does.
bool holds_a_database(int fd) {
  std::array<char, 16> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got < 0) return false;
  const std::string_view begun(head.data(), static_cast<std::size_t>(got));
  constexpr std::string_view kSqlite("SQLite format 3\0", 16);
  const std::string_view own(reinterpret_cast<const char*>(pool::meta::kMagic.data()), pool::meta::kMagic.size());
  return (begun.size() >= own.size() && begun.starts_with(own)) || begun == kSqlite;
}

// Why the open file may not take the shell's output: it is the file of a
// database the shell has open, or, read only, any database; none when it may.
std::optional<std::string> refuse_as_output(const Shell& shell, int fd) {
  struct stat target {};
  if (::fstat(fd, &target) != 0 || !S_ISREG(target.st_mode)) return std::nullopt;
  // The open descriptor is compared, not the name, so a database this shell holds is recognised
  // through a link as well.
  for (const std::optional<ShellConnection>& slot : shell.connections) {
    struct stat open_file {};
    if (slot && !in_memory(slot->path) && ::stat(slot->path.c_str(), &open_file) == 0 && same_file(open_file, target))
      return std::string("that is the file of a database this shell has open");
  }
  if ((shell.read_only || shell.command_read_only) && target.st_size > 0 && holds_a_database(fd))
    return std::string("that is a database, and this is read only");
  return std::nullopt;
}

}  // namespace

// Returns none on success and the reason otherwise. The former output is released only once the
// new stream exists, so a failed redirection leaves it in use. Without a path, output goes back to
// its default destination.
std::optional<std::string> Shell::redirect_output(std::optional<std::string_view> path, bool once_flag,
                                                  bool exclusive) {
  output_rows = 0;
  if (!path) {
    release_file_output();
    once = false;
    return std::nullopt;
  }
  const std::string name(*path);
  // Opened once, beneath the confinement root when there is one, and emptied
  // only once it is known not to be a database this shell must keep.
  const std::expected<int, int> opened =
      exclusive ? os::open_file_or_errno(DbPath::from(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
                : os::open_file_or_errno(DbPath::from(name), O_WRONLY | O_CREAT, 0666);
  // An exclusive open fails when the name already exists and gives the new file to its owner
  // alone. The ordinary open leaves out O_TRUNC, so refusing the file of an open database does not
  // empty it first.
  if (!opened) return std::string(std::strerror(opened.error()));
  const int fd = *opened;
  if (std::optional<std::string> refused = refuse_as_output(*this, fd)) {
    ::close(fd);
    return refused;
  }
  struct stat opened_file {};
  const bool regular = ::fstat(fd, &opened_file) == 0 && S_ISREG(opened_file.st_mode);
  // Only a regular file has contents to cut off. A pipe or device is written as it is, and an
  // exclusive file is new and already empty.
  if (!exclusive && regular && ::ftruncate(fd, 0) != 0) {
    // Saved because close may change errno before the message is made.
    const int saved = errno;
    ::close(fd);
    return std::string(std::strerror(saved));
  }
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it, so it is closed by
  // hand only on the failure path.
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    const int saved = errno;
    ::close(fd);
    return std::string(std::strerror(saved));
  }
  release_file_output();
  output_file.emplace(file);
  output_path = name;
  once = once_flag;
  return std::nullopt;
}

// Closing can be the first step to meet a write error, for example on a full disk. An error
// already printed is not repeated, and output_path is cleared last because the message names it.
void Shell::release_file_output() {
  if (output_file) {
    const bool reported = output_file->write_failed;
    const int saved = errno;
    if (!output_file->close() && !reported)
      print_error("Error: cannot write to \"" + output_path.value_or("") + "\": " + std::strerror(errno ? errno : saved));
  }
  output_file.reset();
  output_path.reset();
}

// Flushing brings out errors of lines still in stdout's buffer, which print_line could not see;
// they are handled the same way as there.
void Shell::release_output() {
  release_file_output();
  if (stdout_closed) return;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !stdout_write_failed) {
    if (errno == EPIPE) {
      stop_for_closed_stdout();
      return;
    }
    stdout_write_failed = true;
    print_error("Error: cannot write to stdout: " + std::string(std::strerror(errno)));
  }
}

// Without a confinement root the path comes back unchanged. A refusal has already been printed and
// marked as a failure when none is returned, so the caller only has to stop.
std::optional<std::string> Shell::confine_argument(std::string_view path) {
  if (!root) return std::string(path);
  std::expected<DbPath, confine::Refused> admitted = root->admit(path);
  if (!admitted) {
    print_error("Error: " + admitted.error().message());
    return std::nullopt;
  }
  return text::lossy(admitted->bytes());
}

// Without a drain the result holds all the rows. With one, it holds the rows not yet handed over
// or kept back, so the caller must still deal with that last batch.
std::expected<QueryRows, QueryFailure> Shell::query_rows(std::string_view sql, const std::vector<Value>& values,
                                                         const RowDrain* drain) {
  // Rows go to the drain every few hundred, or as soon as they hold more
  // than a few dozen KiB, so that a result of wide rows is not gathered.
  constexpr std::size_t kDrainRows = 512;
  constexpr std::size_t kDrainBytes = std::size_t{64} << 10;
  const auto bytes_of = [](const std::vector<Value>& row) {
    std::size_t bytes = row.size() * sizeof(Value);
    for (const Value& value : row)
      if (value.is_text() || value.is_blob()) bytes += value.span().size();
    return bytes;
  };
  connect::Connection connection = current_connection().connection();
  // parse marks a failure before the first step, in prepare or bind, and only then is the SQL
  // offset passed on. Message and offset are read before the error is moved. Rows already read are
  // returned with the failure, so the caller can still show them.
  const auto failure = [](DbError error, bool parse, std::optional<QueryRows> rows) {
    QueryFailure out;
    out.message = failure_message(error);
    if (const ErrorContext* context = error.context_ptr(); context && parse) out.offset = context->sql_offset;
    out.error = std::move(error);
    out.parse = parse;
    if (rows && !rows->rows.empty()) out.rows = std::move(rows);
    return std::unexpected(std::move(out));
  };
  Result<connect::Statement> prepared = connection.prepare(sql);
  if (!prepared) return failure(std::move(prepared.error()), true, std::nullopt);
  connect::Statement& statement = *prepared;
  // SQL parameters count from 1, so values[0] is bound to parameter 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), values[i]); !bound)
      return failure(std::move(bound.error()), true, std::nullopt);
  // These come after the positional values, so a name found in the shell's parameters replaces a
  // value already bound to the same number.
  if (!parameters.empty())
    for (const auto& [name, number] : statement.parameter_names()) {
      if (name.starts_with('?') && number > 64) continue;
      const auto found = parameters.find(name);
      if (found == parameters.end()) continue;
      if (Result<void> bound = statement.bind(number, found->second); !bound)
        return failure(std::move(bound.error()), true, std::nullopt);
    }
  QueryRows out;
  out.columns = statement.column_names();
  const std::size_t width = out.columns.size();
  std::size_t held_bytes = 0;
  while (true) {
    // No one reads the rows any more: the statement ends here, its work
    // stopped when it is finalized.
    if (drain && output_unread()) break;
    Result<bool> row = statement.step();
    if (!row) return failure(std::move(row.error()), false, std::move(out));
    if (!*row) break;
    // The row is added before its cells are read, so after a failed column the last row can hold
    // fewer cells than there are columns.
    std::vector<Value>& cells = out.rows.emplace_back();
    cells.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
      Result<Value> cell = statement.column(c);
      if (!cell) return failure(std::move(cell.error()), false, std::move(out));
      // The rows outlive the statement, which ends with this method, so each cell must own its
      // bytes.
      Result<Value> owned = std::move(*cell).into_owned();
      if (!owned) return failure(std::move(owned.error()), false, std::move(out));
      cells.push_back(std::move(*owned));
    }
    if (!drain) continue;
    // With rows of 40 KiB the first one stays, and the second brings the sum to 80 KiB, above the
    // 64 KiB limit, so both go to the drain.
    held_bytes += bytes_of(cells);
    // A drain may keep a row back: it is handed two at the least.
    if (out.rows.size() >= kDrainRows || (out.rows.size() >= 2 && held_bytes >= kDrainBytes)) {
      (*drain)(out.columns, out.rows);
      // The drain decides which rows to keep, so the sum is rebuilt from those that are left.
      held_bytes = 0;
      for (const std::vector<Value>& kept : out.rows) held_bytes += bytes_of(kept);
    }
  }
  return out;
}

namespace {

// Text is copied byte for byte here, without the text::lossy step that sql_literal and
// listing_text apply.
std::string cell_text(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_text()) return std::string(reinterpret_cast<const char*>(value.span().data()), value.span().size());
  return sql_literal(value);
}

}  // namespace

// None means a failed query or no rows, while a NULL cell gives empty text, so the two can be told
// apart.
std::optional<std::string> Shell::query_text(std::string_view sql) {
  std::expected<QueryRows, QueryFailure> result = query_rows(sql);
  if (!result || result->rows.empty() || result->rows[0].empty()) return std::nullopt;
  return cell_text(result->rows[0][0]);
}

// A failed query and one without rows both give an empty list.
std::vector<std::string> Shell::query_texts(std::string_view sql) {
  std::vector<std::string> out;
  std::expected<QueryRows, QueryFailure> result = query_rows(sql);
  if (!result) return out;
  for (const std::vector<Value>& row : result->rows)
    if (!row.empty()) out.push_back(cell_text(row[0]));
  return out;
}

// Digits are checked after an optional sign, so "-12" gives -12 while "1.5" and a lone "-" give 0.
// A failed query also gives 0, so a caller cannot tell these cases from a stored zero.
std::int64_t Shell::query_integer(std::string_view sql) {
  const std::vector<std::string> texts = query_texts(sql);
  if (texts.empty()) return 0;
  const std::string_view digits = texts[0];
  std::size_t at = digits.starts_with('+') || digits.starts_with('-') ? 1 : 0;
  if (at == digits.size()) return 0;
  for (std::size_t i = at; i < digits.size(); ++i)
    if (digits[i] < '0' || digits[i] > '9') return 0;
  return text::decimal(digits).value_or(0);
}

std::string value_text(const std::optional<Value>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_integer()) return std::to_string(value->as_integer());
  if (value->is_real()) return sql_literal(*value);
  return text::lossy({reinterpret_cast<const char*>(value->span().data()), value->span().size()});
}

// A row may be shorter than expected; the none returned then becomes empty text in value_text and
// listing_text.
std::optional<Value> row_value(const std::vector<Value>& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  return row[index];
}

// Differs from value_text in blobs: here one becomes an X'...' literal, there its bytes are shown
// as text.
std::string listing_text(const std::optional<Value>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_text()) return text::lossy({reinterpret_cast<const char*>(value->span().data()), value->span().size()});
  return sql_literal(*value);
}

// The new database is opened, and made query_only when asked, before the slot is assigned, so an
// error leaves the former connection in place.
std::optional<std::string> Shell::open_replacing(std::string_view path, bool read_only) {
  Result<ShellConnection> opened = open_shell_database(path, read_only);
  if (!opened) return error_text(opened.error());
  if (read_only)
    if (Result<void> query_only = opened->connection().execute_batch("PRAGMA query_only = 1;"); !query_only)
      return error_text(query_only.error());
  if (current >= connections.size()) current = 0;
  connections[current] = std::move(*opened);
  return std::nullopt;
}

void Shell::enforce_read_only() {
  read_only = true;
  for (std::optional<ShellConnection>& slot : connections)
    if (slot) (void)slot->connection().execute_batch("PRAGMA query_only = 1;");
}

std::optional<std::string> Shell::execute_batch(std::string_view sql) {
  connect::Connection connection = current_connection().connection();
  Result<void> done = connection.execute_batch(sql);
  if (!done) return failure_message(done.error());
  return std::nullopt;
}

namespace {

// The copy of a database opened read only: its log is not folded into its
// file first (that would write it), so the copy is rebuilt from what the
// connection reads, beside the destination, and renamed over it.
std::optional<std::string> copy_read_only_database(const ShellConnection& source, const std::string& destination) {
  const std::string& from = source.database.path();
  const auto refused = [&](std::string_view why) {
    return "cannot copy " + from + " to " + destination + ": " + std::string(why);
  };
  if (in_memory(from)) return refused("the database is in memory, so it has no file to copy");
  struct stat own {};
  struct stat there {};
  // This result serves twice: for the comparison with the destination and for the permission bits
  // of the copy.
  if (::stat(from.c_str(), &own) != 0) return refused(std::strerror(errno));
  if (::stat(destination.c_str(), &there) == 0 && same_file(own, there)) return refused("that is the database's own file");
  // Being beside the destination keeps the rename within one folder. The process id and the
  // counter keep parallel copies apart: process 812 and counter 7 turn "x.db" into
  // "x.db.copy-812-7".
  const std::string temporary = destination + ".copy-" + std::to_string(::getpid()) + "-" +
                                std::to_string(session_counter.fetch_add(1));
  // The logs and journals a database of the name would replay, and the file itself when asked.
  const auto remove_with_companions = [](const std::string& path, bool file_too = true) {
    std::error_code ignored;
    if (file_too) std::filesystem::remove(path, ignored);
    const std::filesystem::path file(path);
    // A bare file name has an empty parent path, which cannot be listed, so the current folder is
    // named instead.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string leaf = file.filename().string();
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, ignored)) {
      // For "a.db" this removes "a.db-wal.1" and "a.db-journal" but leaves "a.db" and
      // "b.db-journal".
      const std::string name = entry.path().filename().string();
      if (name.starts_with(leaf + "-wal.") || name == leaf + "-journal") std::filesystem::remove(entry.path(), ignored);
    }
  };
  // The export is given the source's own key, so the copy opens with the same key as the original.
  if (Result<void> built = source.database.engine().export_to(DbPath::from(temporary), source.database.options().key);
      !built) {
    remove_with_companions(temporary);
    return refused(failure_message(built.error()));
  }
  // The copy holds the database's rows: it takes the database's permission bits.
  (void)::chmod(temporary.c_str(), own.st_mode & 0777);
  // The old logs must go before the rename, or the new file would stand beside logs that belong to
  // the old one. Passing false leaves the destination itself for the rename to replace.
  remove_with_companions(destination, false);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int saved = errno;
    remove_with_companions(temporary);
    return refused(std::strerror(saved));
  }
  return std::nullopt;
}

}  // namespace

// The choice rests on how this connection was opened, not on the shell's read_only flag, which
// enforce_read_only can set later.
std::optional<std::string> copy_database(Shell& shell, std::string_view destination) {
  const ShellConnection& source = shell.current_connection();
  if (source.database.options().read_only) return copy_read_only_database(source, std::string(destination));
  driver::Outcome<void> copied = driver::backup::copy_database(source.database, std::string(destination));
  if (!copied) return copied.error().message;
  return std::nullopt;
}

}  // namespace qv::cli
