#pragma once
// The shell state every command runs against: its open databases with one
// current, where its lines go, its failure mark and first engine error, and
// the members the command layer and its front ends set (row limits, the
// statement budget, the confinement root, the read-only switches).

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "cli/render.h"
#include "cli/statement_scan.h"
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
  // A connection of this slot's own session.
  connect::Connection connection() const { return database.engine().connect(session); }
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

// One statement gathered into a multi-row INSERT batch.
struct BatchedStatement {
  std::string text;
  std::optional<std::string> context_text;
  std::uint64_t start_line = 1;
  std::uint64_t run_counter = 0;
};

// Consecutive single-row INSERT statements run as one multi-row operation.
struct PendingBatch {
  std::string insert_text;
  std::vector<std::vector<Value>> rows;
  std::vector<BatchedStatement> statements;
  std::size_t held_bytes = 0;  // of the rows' values and the statements' texts, about
};

// The .progress settings, read by the engine's progress callback while a
// statement runs.
struct ProgressSettings {
  std::atomic<std::uint64_t> every{0};
  std::atomic<std::uint64_t> limit{0};
  std::atomic<bool> once{false};
  std::atomic<bool> quiet{false};
  std::atomic<bool> limit_pending{false};
};

// The file shell output is redirected to; closed when dropped.
struct OutputFile {
  std::FILE* handle = nullptr;
  // A write to it failed (reported once).
  bool write_failed = false;
  OutputFile() = default;
  explicit OutputFile(std::FILE* file) : handle(file) {}
  OutputFile(OutputFile&& other) noexcept : handle(std::exchange(other.handle, nullptr)), write_failed(other.write_failed) {}
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
  // Flushes and closes; false when a write or the close failed.
  bool close();
};

enum class HeadersSet : std::uint8_t { NotSet, Off, On };
enum class ExplainSetting : std::uint8_t { Auto = 0, On = 1, Off = 2 };

struct Shell {
  // ---- the shell's own fields
  std::optional<DbError> first_error;
  std::array<std::optional<ShellConnection>, kShellSlots> connections;
  std::size_t current = 0;
  RenderSettings output_settings;
  std::string prompt = "sqlite> ";
  std::string continuation_prompt = "   ...> ";
  std::string testcase_output;
  std::string scanstats = "off";
  std::optional<std::string> output_path;
  std::optional<std::string> nonce;
  std::optional<std::string> testcase_name;
  std::optional<std::string> viewer_file;
  // The output settings .excel and .www replaced, given back after the output.
  std::optional<RenderSettings> settings_before_viewer;
  std::optional<std::string> trace_target;
  // Runtime error messages held back until the run of text ends.
  std::optional<std::vector<std::string>> deferred_messages;
  // The statement being run and the rest of its input, for the caret display.
  std::optional<std::string> context_text;
  std::optional<std::string> log_target;
  // Captured output: every output and error line is appended here while present.
  std::optional<std::string> capture;
  std::optional<PendingBatch> pending;
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<std::string>> authorizer_log = std::make_shared<std::vector<std::string>>();
  std::uint64_t checks_run = 0;
  std::uint64_t checks_failed = 0;
  // The input line (from 1) the pending statement began on.
  std::uint64_t start_line = 1;
  std::shared_ptr<ProgressSettings> progress = std::make_shared<ProgressSettings>();
  std::uint64_t output_rows = 0;
  std::map<std::string, Value> parameters;
  std::uint64_t run_counter = 0;
  std::optional<OutputFile> output_file;
  bool render_empty = false;
  bool once = false;
  bool bail = false;
  bool echo = false;
  bool timer = false;
  bool stats = false;
  bool changes = false;
  bool eqp = false;
  bool crlf = false;
  bool auth_trace = false;
  bool defensive = true;
  bool quit = false;
  bool failed = false;
  bool in_run = false;
  bool stop_run = false;
  bool read_only = false;
  bool safe = false;
  HeadersSet headers_set = HeadersSet::NotSet;
  ExplainSetting explain = ExplainSetting::Auto;
  // A write to standard output failed (reported once).
  bool stdout_write_failed = false;
  // Standard output's reader went away (a pipe closed at its far end): the
  // running statement is stopped, the input stops, nothing more is written
  // there and nothing is reported, as sqlite3 ends at the same point.
  bool stdout_closed = false;
  // How many .read files are being run, one inside the other; a .read past the
  // limit stops the file it stands in.
  std::uint32_t read_depth = 0;
  bool read_too_deep = false;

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

  // One line of output, or of error (which sets the failure mark). The first
  // failed write to standard output or to the output file is reported.
  void print_line(std::string_view text);
  void print_error(std::string_view text);
  // Standard output met a closed pipe: marks it closed, the run failed and
  // the input to stop, and stops the running statement.
  void stop_for_closed_stdout();
  // Whether lines printed now would go to that closed standard output.
  bool output_unread() const;
  // A line of error output that marks no failure: a warning the command went on past.
  void print_note(std::string_view text);
  // An error line for a failure of the code's kind (a file that will not
  // open, memory refused) that no engine error stands behind; the first error
  // when none came before it.
  void print_failure(PrimaryCode code, std::string_view text);

  // ---- the input loop
  // Runs shell input with every output and error line captured; the lines.
  std::string run_captured(std::string_view text);
  // Feeds each line to feed_line, then runs what is left pending.
  void run_lines(const std::vector<std::string>& lines);
  // One input line into the caller's pending text; true when the input is to stop.
  bool feed_line(std::string& pending_text, std::string_view line, std::uint64_t line_no);
  // Runs a complete text statement by statement; the first statement ends at
  // `first_end` when given.
  void run_text(std::string_view text, std::optional<std::size_t> first_end = std::nullopt);
  // A dot-command line between statements: echoed, the batch flushed, then
  // run (by the given tokens instead of its own, when given); true when the
  // input is to stop.
  bool dot_step(std::string_view line, const DotLine* tokens = nullptr);
  // Tokenizes and dispatches one dot-command line.
  void run_dot_line(std::string_view line);
  // One dot-command by name (no leading dot) with its arguments, safe mode applied.
  void run_dot_command(std::string_view name, const std::vector<std::string>& arguments);
  // Whether the input is to stop: a quit, or a failure under .bail.
  bool stopping() const { return quit || (failed && bail); }

  // ---- the statement runner
  // Flushes the pending batch, then runs the statement (unless the run stops).
  void submit(std::string_view statement);
  void run_statement(std::string_view statement);
  void flush_pending();
  RenderSettings render_settings() const;

  // ---- output redirection: the file, or standard output without a path. An
  // exclusive one makes a new file of mode 0600 and follows no link.
  std::optional<std::string> redirect_output(std::optional<std::string_view> path, bool once_flag,
                                             bool exclusive = false);
  // The path after the --root confinement, or none after printing the refusal.
  std::optional<std::string> confine_argument(std::string_view path);
  // Flushes and closes the output file and standard output; reports a failed write.
  void release_output();
  // Closes the output file (a failed write reported); output goes back to standard output.
  void release_file_output();

  // Called while a statement steps with the columns and the rows gathered so
  // far; it takes out of them the rows it handles (the rest stay in the result).
  using RowDrain = std::function<void(const std::vector<std::string>&, std::vector<std::vector<Value>>&)>;
  // One statement on the current connection, every row collected. Values bind
  // ?1, ?2 ... in order. With a drain, it is handed the rows every few hundred,
  // or every few dozen KiB of values.
  std::expected<QueryRows, QueryFailure> query_rows(std::string_view sql, const std::vector<Value>& values = {},
                                                    const RowDrain* drain = nullptr);
  // The first column of the first row as text (NULL as ""); none on failure or no row.
  std::optional<std::string> query_text(std::string_view sql);
  // The first column of every row as text; empty on failure.
  std::vector<std::string> query_texts(std::string_view sql);
  // The first text of query_texts as a decimal integer; 0 for anything else.
  std::int64_t query_integer(std::string_view sql);

  // Statements that could write are refused from now on, and every open
  // connection, and every one opened later, is set to query only.
  void enforce_read_only();
  // Opens the path and makes it the current connection; the error text on failure.
  std::optional<std::string> open_replacing(std::string_view path, bool read_only);
  // Every statement of the text on the current connection; the error text on failure.
  std::optional<std::string> execute_batch(std::string_view sql);
  // Prints the SQL script that rebuilds the objects whose name or table name
  // is LIKE the pattern (everything without one) with their rows; with
  // `data_only`, the INSERT statements alone.
  void dump(std::optional<std::string_view> pattern, bool data_only);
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
// The error's detail when it carries one, else its message.
std::string failure_message(const DbError& error);
// NULL and no value as "", text as itself, blobs decoded lossily, others as sql_literal.
std::string value_text(const std::optional<Value>& value);
// The row's value at the index; none past its end.
std::optional<Value> row_value(const std::vector<Value>& row, std::size_t index);
// NULL and no value as "", text with invalid UTF-8 replaced, others as sql_literal.
std::string listing_text(const std::optional<Value>& value);

// The mended whole-file copy of the current database to `destination`: a
// temporary file beside it, synced and checked, then renamed over it.
std::optional<std::string> copy_database(Shell& shell, std::string_view destination);

}  // namespace qv::cli
