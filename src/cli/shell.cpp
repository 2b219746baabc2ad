#include "cli/shell.h"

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
#include "value/numeric.h"
#include "vfs/crypt/file.h"
#include "vfs/os.h"
#include "vfs/os/open_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace qv::cli {

namespace {

struct ProcessKey {
  std::mutex mutex;
  std::optional<EncryptionKey> key;
};

ProcessKey& process_key() {
  static ProcessKey slot;
  return slot;
}

thread_local bool open_without_key = false;

std::atomic<std::uint64_t> session_counter{0};

bool in_memory(std::string_view path) { return path.empty() || path == ":memory:"; }

}  // namespace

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

Result<ShellConnection> open_shell_database(std::string_view path, bool read_only) {
  std::optional<EncryptionKey> key = open_without_key ? std::nullopt : current_key();
  const std::string path_text(path);
  if (read_only && !in_memory(path)) {
    // A read-only open never makes a database.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path_text, ignored))
      return std::unexpected(DbError::with_text(code::kCantOpen, "unable to open database file"));
  }
  engine::OpenOptions options;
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
  std::uint64_t seen = session_counter.load();
  while (!session_counter.compare_exchange_weak(seen, seen == UINT64_MAX ? seen : seen + 1)) {
  }
  connection.session = seen == UINT64_MAX ? seen : seen + 1;
  return connection;
}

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

Result<Shell> Shell::open(std::string_view path, bool read_only) {
  QV_TRY(ShellConnection connection, open_shell_database(path, read_only));
  Shell shell(std::move(connection));
  shell.read_only = read_only;
  return shell;
}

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

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle = std::exchange(other.handle, nullptr);
    write_failed = other.write_failed;
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::close() {
  if (!handle) return !write_failed;
  const bool flushed = std::fflush(handle) == 0 && !std::ferror(handle);
  const bool closed = std::fclose(handle) == 0;
  handle = nullptr;
  return flushed && closed;
}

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
    if (!write_line(stdout, text, crlf) && !stdout_write_failed) {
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

void Shell::print_error(std::string_view text) {
  failed = true;
  if (capture) {
    capture->append(text);
    *capture += '\n';
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

std::optional<std::string> Shell::redirect_output(std::optional<std::string_view> path, bool once_flag,
                                                  bool exclusive) {
  output_rows = 0;
  if (!path) {
    release_file_output();
    once = false;
    return std::nullopt;
  }
  const std::string name(*path);
  // Opened once, beneath the confinement root when there is one.
  const std::expected<int, int> opened =
      exclusive ? os::open_file_or_errno(DbPath::from(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
                : os::open_file_or_errno(DbPath::from(name), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::string(std::strerror(opened.error()));
  const int fd = *opened;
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

void Shell::release_output() {
  release_file_output();
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !stdout_write_failed) {
    stdout_write_failed = true;
    print_error("Error: cannot write to stdout: " + std::string(std::strerror(errno)));
  }
}

std::optional<std::string> Shell::confine_argument(std::string_view path) {
  if (!root) return std::string(path);
  std::expected<DbPath, confine::Refused> admitted = root->admit(path);
  if (!admitted) {
    print_error("Error: " + admitted.error().message());
    return std::nullopt;
  }
  return text::lossy(admitted->bytes());
}

std::expected<QueryRows, QueryFailure> Shell::query_rows(std::string_view sql, const std::vector<Value>& values,
                                                         const RowDrain* drain) {
  constexpr std::size_t kDrainRows = 512;
  connect::Connection connection = current_connection().connection();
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
  for (std::size_t i = 0; i < values.size(); ++i)
    if (Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), values[i]); !bound)
      return failure(std::move(bound.error()), true, std::nullopt);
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
  while (true) {
    Result<bool> row = statement.step();
    if (!row) return failure(std::move(row.error()), false, std::move(out));
    if (!*row) break;
    std::vector<Value>& cells = out.rows.emplace_back();
    cells.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
      Result<Value> cell = statement.column(c);
      if (!cell) return failure(std::move(cell.error()), false, std::move(out));
      Result<Value> owned = std::move(*cell).into_owned();
      if (!owned) return failure(std::move(owned.error()), false, std::move(out));
      cells.push_back(std::move(*owned));
    }
    if (drain && out.rows.size() >= kDrainRows) (*drain)(out.columns, out.rows);
  }
  return out;
}

namespace {

std::string cell_text(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_text()) return std::string(reinterpret_cast<const char*>(value.span().data()), value.span().size());
  return sql_literal(value);
}

}  // namespace

std::optional<std::string> Shell::query_text(std::string_view sql) {
  std::expected<QueryRows, QueryFailure> result = query_rows(sql);
  if (!result || result->rows.empty() || result->rows[0].empty()) return std::nullopt;
  return cell_text(result->rows[0][0]);
}

std::vector<std::string> Shell::query_texts(std::string_view sql) {
  std::vector<std::string> out;
  std::expected<QueryRows, QueryFailure> result = query_rows(sql);
  if (!result) return out;
  for (const std::vector<Value>& row : result->rows)
    if (!row.empty()) out.push_back(cell_text(row[0]));
  return out;
}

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

std::optional<Value> row_value(const std::vector<Value>& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  return row[index];
}

std::string listing_text(const std::optional<Value>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_text()) return text::lossy({reinterpret_cast<const char*>(value->span().data()), value->span().size()});
  return sql_literal(*value);
}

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

std::optional<std::string> copy_database(Shell& shell, std::string_view destination) {
  const ShellConnection& source = shell.current_connection();
  driver::Outcome<void> copied = driver::backup::copy_database(source.database, std::string(destination));
  if (!copied) return copied.error().message;
  return std::nullopt;
}

}  // namespace qv::cli
