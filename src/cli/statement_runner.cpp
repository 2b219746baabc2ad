// Running one statement for the shell and printing what it produced: the
// echo, the plan, the rows in the output mode, change counts, statistics,
// the run time, and errors with their line and a caret.

#include "cli/statement_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "cli/authorizer_trace.h"
#include "cli/shell.h"
#include "cli/stats_lines.h"
#include "cli/text.h"
#include "engine/pragma/read_only.h"
#include "sql/lift/lift.h"
#include "sql/parser.h"

extern char** environ;

namespace qv::cli {

namespace {

// The first `count` words separated by white space.
std::vector<std::string_view> first_words(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < count && at < text.size()) {
    if (const std::size_t blank = text::white_space_at(text, at); blank > 0) {
      at += blank;
      continue;
    }
    const std::size_t start = at;
    while (at < text.size() && text::white_space_at(text, at) == 0) ++at;
    words.push_back(text.substr(start, at - start));
  }
  return words;
}

void plan_children(const std::vector<std::vector<Value>>& rows, std::int64_t parent, const std::string& prefix,
                   std::size_t depth, std::vector<std::string>& out) {
  if (depth >= 64) return;
  std::vector<const std::vector<Value>*> children;
  for (const std::vector<Value>& row : rows)
    if (row.size() >= 2 && row[1].is_integer() && row[1].as_integer() == parent) children.push_back(&row);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::vector<Value>& child = *children[i];
    const bool last = i + 1 == children.size();
    std::string line = prefix + (last ? "`--" : "|--");
    if (child.back().is_text())
      line.append(reinterpret_cast<const char*>(child.back().span().data()), child.back().span().size());
    out.push_back(std::move(line));
    const std::string next = prefix + (last ? "   " : "|  ");
    if (child[0].is_integer()) {
      if (child[0].as_integer() != parent) plan_children(rows, child[0].as_integer(), next, depth + 1, out);
    } else if (parent != 0) {
      plan_children(rows, 0, next, depth + 1, out);
    }
  }
}

std::string explain_cell(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_text()) return std::string(reinterpret_cast<const char*>(value.span().data()), value.span().size());
  return sql_literal(value);
}

bool refused_when_read_only(std::string_view statement) {
  switch (sql::parser::classify_statement(statement)) {
    case sql::StatementClass::Read:
    case sql::StatementClass::Empty: return false;
    case sql::StatementClass::Pragma: return !engine::pragma_is_read_only(statement);
    default: return true;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The first few words of a statement, comments and white space skipped,
// folded to lower case; a quoted name stands as the word "\"".
std::vector<std::string> leading_words(std::string_view sql, std::size_t count) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < sql.size() && words.size() < count) {
    const char c = sql[at];
    if (is_space(c)) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      at = sql.find('\n', at);
    } else if (sql.substr(at, 2) == "/*") {
      at = sql.find("*/", at + 2);
      if (at != std::string_view::npos) at += 2;
    } else if (c == '"' || c == '`' || c == '[') {
      const std::size_t end = sql.find(c == '[' ? ']' : c, at + 1);
      at = end == std::string_view::npos ? end : end + 1;
      words.emplace_back("\"");
    } else if (is_word_char(c)) {
      std::size_t end = at;
      while (end < sql.size() && is_word_char(sql[end])) ++end;
      std::string word(sql.substr(at, end - at));
      for (char& letter : word) letter = ascii::lower(letter);
      words.push_back(std::move(word));
      at = end;
    } else {
      words.emplace_back(1, c);
      ++at;
    }
  }
  return words;
}

// Whether the statement opens or makes another database file: ATTACH, and
// VACUUM INTO (which attaches its target), also behind EXPLAIN.
bool attaches_a_file(std::string_view statement) {
  const std::vector<std::string> words = leading_words(statement, 6);
  std::size_t at = 0;
  if (at < words.size() && words[at] == "explain") {
    ++at;
    if (at + 1 < words.size() && words[at] == "query" && words[at + 1] == "plan") at += 2;
  }
  if (at >= words.size()) return false;
  if (words[at] == "attach") return true;
  if (words[at] != "vacuum") return false;
  return (at + 1 < words.size() && words[at + 1] == "into") || (at + 2 < words.size() && words[at + 2] == "into");
}

// Hands the file to the system's viewer and waits for it: why it could not
// show the file, when it could not.
std::optional<std::string> open_in_viewer(const std::string& file) {
#if defined(__APPLE__)
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  std::string name(program);
  std::string argument(file);
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (const int error = ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ); error != 0)
    return "the viewer " + name + " could not be started: " + std::strerror(error);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return "the viewer " + name + " could not be waited for: " + std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  // A shell that could not run the program answers 127, as a missing one.
  if (WIFEXITED(status))
    return "the viewer " + name + " could not show \"" + file + "\": it ended with status " +
           std::to_string(WEXITSTATUS(status));
  return "the viewer " + name + " could not show \"" + file + "\": it was stopped by a signal";
}

}  // namespace

std::vector<std::string> plan_tree_lines(const std::vector<std::vector<Value>>& rows) {
  std::vector<std::string> out;
  if (rows.empty()) return out;
  out.emplace_back("QUERY PLAN");
  plan_children(rows, 0, "", 0, out);
  return out;
}

bool is_query_plan(std::string_view statement) {
  const std::vector<std::string_view> words = first_words(statement, 3);
  return words.size() == 3 && ascii::equals_folded(words[0], "explain") && ascii::equals_folded(words[1], "query") &&
         ascii::equals_folded(words[2], "plan");
}

bool is_explain(std::string_view statement) {
  const std::vector<std::string_view> words = first_words(statement, 2);
  return !words.empty() && ascii::equals_folded(words[0], "explain") && !(words.size() > 1 && ascii::equals_folded(words[1], "query"));
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = text::char_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::vector<std::string> explain_table(const std::vector<std::string>& columns,
                                       const std::vector<std::vector<Value>>& rows) {
  static constexpr std::size_t kWidths[8] = {4, 13, 4, 4, 4, 13, 2, 13};
  std::vector<std::string> out;
  std::string header, rule;
  for (std::size_t k = 0; k < 8; ++k) {
    if (k) {
      header += "  ";
      rule += "  ";
    }
    header += pad_right(k < columns.size() ? std::string_view(columns[k]) : std::string_view(), kWidths[k]);
    rule.append(kWidths[k], '-');
  }
  out.push_back(std::move(header));
  out.push_back(std::move(rule));
  for (const std::vector<Value>& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) line += "  ";
      const std::string cell = explain_cell(row[k]);
      line += k + 1 < row.size() && k < 8 ? pad_right(cell, kWidths[k]) : cell;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> caret_lines(std::string_view context, std::size_t offset) {
  if (offset >= context.size()) return {};
  std::size_t start = 0;
  while (offset > 50) {
    const std::size_t length = text::decode_at(context, start).length;
    start += length;
    offset = offset > length ? offset - length : 0;
  }
  std::size_t end = std::min(context.size(), start + 78);
  while (end > start && end < context.size() && (static_cast<unsigned char>(context[end]) & 0xC0) == 0x80) --end;
  std::string window(context.substr(start, end - start));
  for (char& c : window)
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r') c = ' ';
  std::string marker = "  ";
  if (offset < 25) {
    marker.append(offset, ' ');
    marker += "^--- error here";
  } else {
    marker.append(offset - 14, ' ');
    marker += "error here ---^";
  }
  return {"  " + window, std::move(marker)};
}

RenderSettings Shell::render_settings() const {
  RenderSettings settings = output_settings;
  settings.to_terminal = !capture && !output_file && !testcase_name;
  return settings;
}

namespace {

// Rows collected for one INSERT text are run once they and their statements'
// texts hold this many bytes, so that a long transaction holds one batch.
constexpr std::size_t kBatchedByteLimit = std::size_t{4} << 20;

// The parameterised text and the values of an INSERT that may join the
// pending batch: nothing is on that shows something per statement, a
// transaction is open on the current database, and the statement lifts into
// one text with its literal values.
std::optional<sql::lift::Rewritten> batch_candidate(Shell& shell, std::string_view statement) {
  if (shell.once || shell.echo || shell.timer || shell.stats || shell.changes || shell.eqp || shell.auth_trace ||
      shell.read_only || shell.trace_target || shell.progress->every.load() != 0 || shell.scanstats != "off")
    return std::nullopt;
  if (!shell.current_connection().connection().in_transaction()) return std::nullopt;
  std::optional<sql::lift::Lifted> lifted = sql::lift::lift_insert_literals(statement);
  if (!lifted) return std::nullopt;
  auto* rewritten = std::get_if<sql::lift::Rewritten>(&*lifted);
  if (!rewritten) return std::nullopt;
  return std::move(*rewritten);
}

// The lifted values as the statement's parameter values; none when a text cannot be kept.
std::optional<std::vector<Value>> parameter_values(std::vector<sql::lift::LiftedValue>& lifted) {
  std::vector<Value> values;
  values.reserve(lifted.size());
  for (sql::lift::LiftedValue& v : lifted) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      values.push_back(Value::integer(*n));
    } else if (const auto* r = std::get_if<double>(&v)) {
      values.push_back(Value::real(*r));
    } else {
      Result<Value> text = Value::owned_text(std::get<std::string>(v));
      if (!text) return std::nullopt;
      values.push_back(std::move(*text));
    }
  }
  return values;
}

}  // namespace

void Shell::submit(std::string_view statement) {
  auto ordinary = [&] {
    const bool failed_before = failed;
    flush_pending();
    if (stop_run || (bail && failed && !failed_before)) return;
    run_statement(statement);
  };
  std::optional<sql::lift::Rewritten> lifted = batch_candidate(*this, statement);
  if (!lifted) return ordinary();
  std::size_t held = statement.size() + (context_text ? context_text->size() : 0) + sizeof(BatchedStatement);
  for (const sql::lift::LiftedValue& v : lifted->values) {
    held += sizeof(Value);
    if (const auto* text = std::get_if<std::string>(&v)) held += text->size();
  }
  std::optional<std::vector<Value>> values = parameter_values(lifted->values);
  if (!values) return ordinary();
  if (!pending || pending->insert_text != lifted->text) {
    const bool failed_before = failed;
    flush_pending();
    if (stop_run) return;
    if (bail && failed) {
      if (failed_before) run_statement(statement);
      return;
    }
    // A text the engine cannot run over many rows at once runs as it came.
    Result<connect::Statement> prepared = current_connection().connection().prepare(lifted->text);
    if (!prepared) return ordinary();
    Result<bool> can = prepared->can_run_rows_at_once();
    if (!can || !*can) return ordinary();
    pending = PendingBatch{std::move(lifted->text), {}, {}, 0};
  }
  pending->held_bytes += held;
  pending->rows.push_back(std::move(*values));
  pending->statements.push_back(BatchedStatement{std::string(statement), context_text, start_line, run_counter});
  if (pending->held_bytes >= kBatchedByteLimit) flush_pending();
}

void Shell::run_statement(std::string_view statement) {
  // Safe mode opens no file but the current database's, as sqlite3 -safe.
  if (safe && attaches_a_file(statement)) {
    print_error("Error: cannot run ATTACH in safe mode");
    return;
  }
  if (read_only && refused_when_read_only(statement)) {
    print_error("Error: attempt to write a readonly database");
    return;
  }
  if (echo) print_line(statement);
  const auto started = std::chrono::steady_clock::now();
  if (eqp) {
    std::string plan_sql = "EXPLAIN QUERY PLAN ";
    plan_sql += statement;
    if (std::expected<QueryRows, QueryFailure> plan = query_rows(plan_sql); plan)
      for (const std::string& line : plan_tree_lines(plan->rows)) print_line(line);
  }
  // A long result in a mode that lays out rows one by one is printed part by
  // part while the statement steps; one row is always held back, so that the
  // last part, printed below, knows it ends the result.
  const RenderSettings settings = render_settings();
  bool parts_printed = false;
  std::uint64_t drained = 0;
  const RowDrain drain = [&](const std::vector<std::string>& columns, std::vector<std::vector<Value>>& rows) {
    std::vector<std::vector<Value>> part;
    part.swap(rows);
    rows.push_back(std::move(part.back()));
    part.pop_back();
    for (const std::string& line : render_part(settings, columns, part, !parts_printed, false)) print_line(line);
    parts_printed = true;
    drained += part.size();
  };
  const bool in_parts = renders_in_parts(settings.mode) && !is_query_plan(statement) &&
                        !(explain == ExplainSetting::On || (explain == ExplainSetting::Auto && is_explain(statement)));
  const RowDrain* row_drain = in_parts ? &drain : nullptr;
  std::expected<QueryRows, QueryFailure> result = [&] {
    // A front end's armed budget (its time limit, its cancel flag) holds for
    // the statement; otherwise the statement runs with no limit but the flag.
    if (budget::armed()) return query_rows(statement, {}, row_drain);
    if (!keep_cancel_flag) cancel_flag->store(false);
    const budget::Guard armed = budget::arm_as_it_stands(BudgetLimits{}, cancel_flag);
    return query_rows(statement, {}, row_drain);
  }();
  if (auth_trace) {
    std::vector<std::string> lines = std::exchange(*authorizer_log, {});
    for (const std::string& line : lines) print_line(line);
  }
  const auto print_rows = [&](const QueryRows& rows) {
    if (rows.rows.empty() && !render_empty && !parts_printed) return;
    for (const std::string& line : render_part(settings, rows.columns, rows.rows, !parts_printed, true))
      print_line(line);
  };
  bool report = true;
  if (result) {
    const std::uint64_t produced = drained + result->rows.size();
    output_rows = produced > UINT64_MAX - output_rows ? UINT64_MAX : output_rows + produced;
    const bool has_output = !result->columns.empty() || !result->rows.empty();
    const bool explain_table_applies =
        explain != ExplainSetting::Off && result->columns.size() == 8 &&
        (explain == ExplainSetting::On || is_explain(statement));
    if (has_output && is_query_plan(statement)) {
      for (const std::string& line : plan_tree_lines(result->rows)) print_line(line);
      report = false;
    } else if (has_output && explain_table_applies) {
      for (const std::string& line : explain_table(result->columns, result->rows)) print_line(line);
      report = false;
    } else {
      print_rows(*result);
      if (changes) {
        const connect::Connection connection = current_connection().connection();
        print_line("changes: " + std::to_string(connection.changes()) +
                   "   total_changes: " + std::to_string(connection.total_changes()));
      }
    }
  } else if (!stdout_closed) {
    // (A statement stopped because its output's reader went away reports nothing.)
    QueryFailure& failure = result.error();
    if (failure.rows) print_rows(*failure.rows);
    if (!first_error) first_error = failure.error;
    std::vector<std::string> messages;
    messages.push_back((failure.parse ? "Parse error near line " : "Error near line ") + std::to_string(start_line) +
                       ": " + failure.message);
    if (failure.offset) {
      const std::string_view context = context_text ? std::string_view(*context_text) : statement;
      for (std::string& line : caret_lines(context, *failure.offset)) messages.push_back(std::move(line));
    }
    if (!failure.parse && in_run) {
      deferred_messages = std::move(messages);
      failed = true;
    } else {
      if (in_run) {
        deferred_messages.reset();
        stop_run = true;
      }
      for (const std::string& message : messages) print_error(message);
    }
  }
  if (report) {
    if (stats)
      for (const std::string& line : stats_lines(*this)) print_line(line);
    if (timer) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "Run Time: real %.3f", seconds);
      print_line(buffer);
    }
  }
  if (once) {
    release_file_output();
    once = false;
  }
  if (viewer_file) {
    // The settings .excel or .www changed hold for this output only; a file
    // no viewer showed is removed.
    const std::string file = *std::exchange(viewer_file, std::nullopt);
    if (settings_before_viewer) output_settings = *std::exchange(settings_before_viewer, std::nullopt);
    if (std::optional<std::string> failure = open_in_viewer(file)) {
      print_error("Error: " + *failure);
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }
}

void Shell::flush_pending() {
  std::optional<PendingBatch> batch = std::exchange(pending, std::nullopt);
  if (!batch) return;
  // All the rows in one pass; when the engine declines, or the pass fails,
  // the statements run one by one below.
  if (Result<connect::Statement> statement = current_connection().connection().prepare(batch->insert_text)) {
    Result<std::optional<std::int64_t>> ran = statement->run_rows_at_once(std::move(batch->rows));
    if (ran && ran->has_value()) return;
  }
  // Each statement again by itself, so every error names its own statement and line.
  const std::uint64_t saved_line = start_line;
  std::optional<std::string> saved_context = std::move(context_text);
  const bool saved_in_run = in_run;
  std::optional<std::vector<std::string>> saved_messages = std::exchange(deferred_messages, std::nullopt);
  const std::vector<BatchedStatement>& statements = batch->statements;
  bool run_stopped = false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const BatchedStatement& statement = statements[i];
    if (!run_stopped) {
      start_line = statement.start_line;
      context_text = statement.context_text;
      in_run = true;
      run_statement(statement.text);
      run_stopped = stop_run;
    }
    const bool run_ends = i + 1 == statements.size() || statements[i + 1].run_counter != statement.run_counter;
    if (!run_ends) continue;
    run_stopped = false;
    if (!(saved_in_run && statement.run_counter == run_counter)) {
      if (deferred_messages)
        for (const std::string& message : *deferred_messages) print_error(message);
      deferred_messages.reset();
      stop_run = false;
      if (failed && bail) break;
    }
  }
  start_line = saved_line;
  context_text = std::move(saved_context);
  in_run = saved_in_run;
  if (!deferred_messages) deferred_messages = std::move(saved_messages);
}

}  // namespace qv::cli
