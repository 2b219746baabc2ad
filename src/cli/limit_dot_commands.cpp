// .limit (.limits), .selftest and .lint: the run-time limits of the current
// database, the self-test table, and indexes missing under foreign keys.
#include <cstdio>

#include "base/limits.h"
#include "cli/dot_families.h"
#include "cli/settings.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// ---- .limit

const std::vector<std::string>& limit_names() {
  // The position of a name is the ordinal passed to Limit::from_ordinal, so the order must match
  // that numbering; moving an entry would make its name show and set another limit.
  static const std::vector<std::string> names{
      "length",    "sql_length",   "column",      "expr_depth",          "parser_depth",
      "compound_select", "vdbe_op", "function_arg", "attached", "like_pattern_length",
      "variable_number", "trigger_depth", "worker_threads",
  };
  return names;
}

// The ordinal must be a valid index into limit_names(), as the result of from_ordinal is
// dereferenced unchecked. Names are right-aligned to 20 columns; the longest has 19 characters, so
// the buffer holds them whole.
std::string limit_line(Shell& shell, std::size_t ordinal) {
  const std::int64_t value = shell.current_connection().database.engine().limit(*Limit::from_ordinal(ordinal));
  char name[32];
  std::snprintf(name, sizeof name, "%20s", limit_names()[ordinal].c_str());
  return std::string(name) + " " + std::to_string(value);
}

// With no argument it lists the limits, with a name it shows one, and with a number after the name
// it sets that one first. A name may be shortened as long as one match remains: "v" could be
// vdbe_op or variable_number and is refused.
void dot_limit(Shell& shell, const DotArguments& a) {
  const std::vector<std::string>& names = limit_names();
  if (a.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) shell.print_line(limit_line(shell, i));
    return;
  }
  const std::vector<std::string> matches = names_with_prefix(names, a[0]);
  if (matches.empty()) {
    shell.print_error("unknown limit: \"" + a[0] + "\"\nenter \".limits\" with no arguments for a list.");
    return;
  }
  if (matches.size() > 1) {
    shell.print_error("ambiguous limit: \"" + a[0] + "\"");
    return;
  }
  // The match is a name, so its place in the list is looked up again to get the ordinal.
  const std::size_t ordinal = static_cast<std::size_t>(std::find(names.begin(), names.end(), matches[0]) - names.begin());
  if (a.size() > 1) {
    const std::optional<std::int64_t> value = text::decimal(a[1]);
    if (!value) {
      shell.print_error("not a number: \"" + a[1] + "\"");
      return;
    }
    (void)shell.current_connection().database.engine().set_limit(*Limit::from_ordinal(ordinal), *value);
  }
  // Read back from the engine after a change, so the line shows the value in force and not just
  // the one asked for.
  shell.print_line(limit_line(shell, ordinal));
}

// ---- .selftest

struct SelftestCase {
  // Labels the messages of a case; a value in the table that is not an integer becomes 0.
  std::int64_t tno = 0;
  std::string op;
  // SQL for a "run" case, the text to print for a "memo".
  std::string cmd;
  // The expected result, compared exactly with the joined output of a "run"; a "memo" ignores it.
  std::string ans;
};

// No result means that reading the table failed and the error has been printed. A table that is
// absent, or cannot be looked up, gives two built-in cases instead: a memo and an integrity check
// expected to answer "ok".
std::optional<std::vector<SelftestCase>> selftest_cases(Shell& shell) {
  std::expected<QueryRows, QueryFailure> count =
      shell.query_rows("SELECT count(*) FROM sqlite_schema WHERE type='table' AND lower(name)='selftest'");
  if (!count || count->rows.empty() || count->rows[0].empty() || !count->rows[0][0].is_integer() ||
      count->rows[0][0].as_integer() <= 0)
    return std::vector<SelftestCase>{{0, "memo", "Missing SELFTEST table - default checks only", ""},
                                     {1, "run", "PRAGMA integrity_check", "ok"}};
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows("SELECT tno,op,cmd,ans FROM selftest ORDER BY tno");
  if (!rows) {
    shell.print_error("Error: " + rows.error().message);
    return std::nullopt;
  }
  std::vector<SelftestCase> cases;
  for (const std::vector<Value>& row : rows->rows)
    cases.push_back({!row.empty() && row[0].is_integer() ? row[0].as_integer() : 0, value_text(row_value(row, 1)),
                     value_text(row_value(row, 2)), value_text(row_value(row, 3))});
  return cases;
}

// Runs the cases in order and prints a line only for memos and failures, then the totals. Memos
// are not counted as tests, while a query that fails counts both as a test and as an error, and
// the run goes on.
void dot_selftest(Shell& shell, const DotArguments& a) {
  if (std::find(a.begin(), a.end(), "--init") != a.end()) {
    shell.print_error("Error: .selftest --init is not implemented by this engine");
    return;
  }
  const std::optional<std::vector<SelftestCase>> cases = selftest_cases(shell);
  if (!cases) return;
  std::uint64_t errors = 0, tests = 0;
  for (const SelftestCase& test : *cases) {
    const std::string tno = std::to_string(test.tno);
    if (test.op == "memo") {
      shell.print_line(test.cmd);
    } else if (test.op == "run") {
      ++tests;
      std::expected<QueryRows, QueryFailure> rows = shell.query_rows(test.cmd);
      if (!rows) {
        ++errors;
        shell.print_line(tno + ": error-code-1: " + rows.error().message);
        continue;
      }
      // The values of all rows are joined by single blanks, with no mark between rows: (1,2) and
      // (3,4) give "1 2 3 4". A query without rows gives an empty text, which matches an empty
      // answer.
      std::string result;
      bool first = true;
      for (const std::vector<Value>& row : rows->rows)
        for (const Value& value : row) {
          if (!first) result += ' ';
          first = false;
          result += value_text(value);
        }
      if (result != test.ans) {
        ++errors;
        shell.print_line(tno + ": Expected: [" + test.ans + "]");
        shell.print_line(tno + ":      Got: [" + result + "]");
      }
    } else {
      shell.print_error("Unknown operation \"" + test.op + "\" on selftest line " + tno);
      // An unknown operation ends the run, but the totals of the cases done so far are still
      // printed.
      break;
    }
  }
  shell.print_line(std::to_string(errors) + " errors out of " + std::to_string(tests) + " tests");
}

// ---- .lint fkey-indexes

struct ForeignKeyGroup {
  // Tells the keys of one child table apart; the columns below are those of the child, in key
  // order.
  std::int64_t id = 0;
  std::string parent;
  std::vector<std::string> columns;
};

std::vector<ForeignKeyGroup> foreign_keys(Shell& shell, const std::string& child) {
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows(
      "SELECT id, seq, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(" + text::string_literal(child) +
      ") ORDER BY id, seq");
  std::vector<ForeignKeyGroup> keys;
  if (!rows) return keys;
  for (const std::vector<Value>& row : rows->rows) {
    const std::int64_t id = !row.empty() && row[0].is_integer() ? row[0].as_integer() : 0;
    // Comparing with the last group alone is enough because the rows are ordered by id. Rows with
    // the ids 0, 0, 1 give two groups, the first with two columns.
    if (keys.empty() || keys.back().id != id) keys.push_back({id, value_text(row_value(row, 2)), {}});
    keys.back().columns.push_back(value_text(row_value(row, 3)));
  }
  return keys;
}

// True when the leading columns of some index are the key's columns in the same order, ignoring
// ASCII case. For a key (a, b) an index on (a, b, c) serves, one on (b, a) or (a) does not. If the
// indexes cannot be listed the key counts as not covered.
bool covered(Shell& shell, const std::string& child, const ForeignKeyGroup& key) {
  std::expected<QueryRows, QueryFailure> indexes =
      shell.query_rows("SELECT name FROM pragma_index_list(" + text::string_literal(child) + ") ORDER BY seq");
  if (!indexes) return false;
  for (const std::vector<Value>& index : indexes->rows) {
    std::expected<QueryRows, QueryFailure> info = shell.query_rows(
        "SELECT name FROM pragma_index_info(" + text::string_literal(value_text(row_value(index, 0))) + ") ORDER BY seqno");
    // An index shorter than the key cannot cover it, and the check keeps rows[i] below within
    // bounds.
    if (!info || info->rows.size() < key.columns.size()) continue;
    bool all = true;
    for (std::size_t i = 0; i < key.columns.size() && all; ++i)
      all = text::ascii_lower(value_text(row_value(info->rows[i], 0))) == text::ascii_lower(key.columns[i]);
    if (all) return true;
  }
  return false;
}

void dot_lint(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    shell.print_error("Usage: .lint fkey-indexes");
    return;
  }
  // The argument may be any beginning of the name, such as "fkey".
  if (!std::string_view("fkey-indexes").starts_with(a[0])) {
    shell.print_error("Error: unknown lint: \"" + a[0] + "\"");
    return;
  }
  // With '_' as the escape character, "__" stands for one literal underscore, so only names that
  // begin with "sqlite_" are left out; a table named "sqlitex" is still examined.
  std::expected<QueryRows, QueryFailure> tables = shell.query_rows(
      "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite__%' ESCAPE '_' ORDER BY name");
  if (!tables) {
    shell.print_error("Error: could not read the schema");
    return;
  }
  for (const std::vector<Value>& table : tables->rows) {
    const std::string child = value_text(row_value(table, 0));
    for (const ForeignKeyGroup& key : foreign_keys(shell, child)) {
      if (covered(shell, child, key)) continue;
      std::string keys;
      for (const std::string& name : shell.query_texts("SELECT name FROM pragma_table_info(" +
                                                        text::string_literal(key.parent) + ") WHERE pk > 0 ORDER BY pk"))
        keys += (keys.empty() ? "" : ", ") + name;
      std::string joined, quoted;
      // For a table t and a key (a, b) this builds "a_b" for the index name and "'a', 'b'" for the
      // column list, giving CREATE INDEX 't_a_b' ON 't'('a', 'b'). The statement is printed, not
      // run.
      for (std::size_t i = 0; i < key.columns.size(); ++i) {
        joined += (i ? "_" : "") + key.columns[i];
        quoted += (i ? ", '" : "'") + key.columns[i] + "'";
      }
      shell.print_line("CREATE INDEX '" + child + "_" + joined + "' ON '" + child + "'(" + quoted + "); --> " +
                       key.parent + "(" + keys + ")");
    }
  }
}

constexpr DotCommand kLimitCommands[] = {
    {"limit", dot_limit},
    {"limits", dot_limit},
    {"selftest", dot_selftest},
    {"lint", dot_lint},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run of the
// program.
std::span<const DotCommand> limit_dot_commands() { return kLimitCommands; }

}  // namespace qv::cli
