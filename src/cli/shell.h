#pragma once
// The shell state every command runs against: its open databases with one
// current, where its lines go, its failure mark and first engine error, and
// the members the command layer and its front ends set (row limits, the
// statement budget, the confinement root, the read-only switches).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "driver/database.h"
#include "engine/connect.h"
#include "value/value.h"
#include "vfs/confine.h"
#include "vfs/crypt/key.h"

namespace qv::cli {

// One open database of a shell: the handle, the path as given, the session.
struct ShellConnection {
  driver::Database database;
  std::string path;
  std::uint64_t session = 0;
  connect::Connection connection() const { return database.engine().connect(); }
};

struct QueryRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct QueryFailure {
  DbError error;
  // The error's detail when it carries one, else its message.
  std::string message;
  // Rows produced before the error; present only when there was one.
  std::optional<QueryRows> rows;
  std::optional<std::uint32_t> offset;
  // Raised while preparing or binding, not while stepping.
  bool parse = false;
};

inline constexpr std::size_t kShellSlots = 5;

struct Shell {
  // ---- the shell's own fields
  std::optional<DbError> first_error;
  std::array<std::optional<ShellConnection>, kShellSlots> connections;
  std::size_t current = 0;
  // Captured output: every output and error line is appended here while present.
  std::optional<std::string> capture;
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
  bool crlf = false;
  bool failed = false;
  bool read_only = false;
  bool safe = false;

  // ---- the command layer's members
  std::optional<std::uint64_t> limit_ceiling;
  BudgetLimits budget_settings;
  std::string opened_path;
  std::string table_null_text;
  std::optional<confine::Root> root;
  std::uint64_t default_limit = 200;
  bool command_read_only = false;
  bool keep_cancel_flag = false;
  // Whether standard input is this shell's caller's to read (the main program),
  // or carries something else, such as an MCP server's requests.
  bool stdin_is_callers = true;

  // A shell over the database at the path (the process key applied), opened
  // read only when asked; `opened_path` is left empty.
  static Result<Shell> open(std::string_view path, bool read_only);
  explicit Shell(ShellConnection connection);
  Shell(Shell&&) = default;
  Shell& operator=(Shell&&) = default;

  // The current slot's connection, else slot 0's.
  ShellConnection& current_connection();

  // One line of output, or of error (which sets the failure mark).
  void print_line(std::string_view text);
  void print_error(std::string_view text);

  // One statement on the current connection, every row collected. Values bind
  // ?1, ?2 ... in order.
  std::expected<QueryRows, QueryFailure> query_rows(std::string_view sql, const std::vector<Value>& values = {});
  // The first column of the first row as text (NULL as ""); none on failure or no row.
  std::optional<std::string> query_text(std::string_view sql);
  // The first column of every row as text; empty on failure.
  std::vector<std::string> query_texts(std::string_view sql);

  // Opens the path and makes it the current connection; the error text on failure.
  std::optional<std::string> open_replacing(std::string_view path, bool read_only);
  // Every statement of the text on the current connection; the error text on failure.
  std::optional<std::string> execute_batch(std::string_view sql);
};

// The process-wide slot of the encryption key the front end was given.
class KeySlot {
 public:
  // Overwrites the key held before (wiped) with the new content.
  static void store(std::optional<EncryptionKey> key);
  static std::optional<EncryptionKey> current_key();
};
std::optional<EncryptionKey> current_key();

// While alive, opens on this thread take no key from the slot.
class [[nodiscard]] WithoutProcessKey {
 public:
  WithoutProcessKey();
  ~WithoutProcessKey();
  WithoutProcessKey(const WithoutProcessKey&) = delete;
  WithoutProcessKey& operator=(const WithoutProcessKey&) = delete;

 private:
  bool previous_;
};

// Opens the database with the process key (unless this thread's mark says
// otherwise), read only when asked; a read-only open creates nothing.
Result<ShellConnection> open_shell_database(std::string_view path, bool read_only);
// NULL, decimal digits, CAST(real AS TEXT), 'text' with quotes doubled, X'hex'.
std::string sql_literal(const Value& value);
// "message: detail", or the message alone.
std::string error_text(const DbError& error);

// The mended whole-file copy of the current database to `destination`: a
// temporary file beside it, synced and checked, then renamed over it.
std::optional<std::string> copy_database(Shell& shell, std::string_view destination);

}  // namespace qv::cli
