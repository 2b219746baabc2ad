// The dot-commands over the shell's connection slots and the switches of its
// current connection: .connection, .dbconfig, .auth, .imposter, .nonce and
// .progress.
#include "cli/authorizer_trace.h"
#include "cli/dot_families.h"
#include "cli/settings.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Without words it lists the open slots; "close N" empties a slot; a number makes that slot
// current, opening it first if needed. Words that name no usable slot are ignored without a
// message.
void dot_connection(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    for (std::size_t slot = 0; slot < shell.connections.size(); ++slot) {
      if (!shell.connections[slot]) continue;
      const std::string& path = shell.connections[slot]->path;
      const std::string marker = slot == shell.current ? "ACTIVE" : "";
      // The marker is padded to six characters, the length of "ACTIVE", so the slot numbers line
      // up.
      shell.print_line(marker + std::string(6 - marker.size(), ' ') + " " + std::to_string(slot) + ": " +
                       (path == ":memory:" ? "(memory)" : path));
    }
    return;
  }
  const std::string first = text::ascii_lower(a[0]);
  if (first == "+" || first == "-") return;
  if (first == "close") {
    const std::optional<std::uint64_t> slot = a.size() > 1 ? text::unsigned_decimal(a[1]) : std::nullopt;
    // Slot 0 cannot be closed, because it is the one fallen back on when the current slot goes
    // away.
    if (!slot || *slot < 1 || *slot >= shell.connections.size()) return;
    shell.connections[*slot].reset();
    if (shell.current == *slot) shell.current = 0;
    return;
  }
  const std::optional<std::uint64_t> slot = text::unsigned_decimal(first);
  if (!slot || *slot >= shell.connections.size()) return;
  // An empty slot is filled on first use with a new in-memory database.
  if (!shell.connections[*slot]) {
    Result<ShellConnection> opened = open_shell_database(":memory:", false);
    if (!opened) {
      shell.print_error("Error: " + error_text(opened.error()));
      return;
    }
    // The new connection has to be told of the shell's read-only mode, or statements in this slot
    // could write.
    if (shell.read_only) (void)opened->connection().execute_batch("PRAGMA query_only = 1;");
    shell.connections[*slot] = std::move(*opened);
  }
  // Reached only with a filled slot; after a failed open the previous connection stays current.
  shell.current = *slot;
}

// One switch in the report. A live entry is read from the connection, the others show their fixed
// text.
struct DbconfigEntry {
  std::string_view name;
  std::string_view fixed;  // the value reported when the entry is not live
  bool live;
};

constexpr DbconfigEntry kDbconfig[] = {
    {"attach_create", "on", false},      {"attach_write", "on", false},       {"comments", "on", false},
    {"defensive", "", true},             {"dqs_ddl", "off", false},           {"dqs_dml", "off", false},
    {"enable_fkey", "", true},           {"enable_qpsg", "off", false},       {"enable_trigger", "on", false},
    {"enable_view", "on", false},        {"fts3_tokenizer", "off", false},    {"fp_digits", "17", false},
    {"legacy_alter_table", "off", false}, {"legacy_file_format", "off", false}, {"load_extension", "on", false},
    {"no_ckpt_on_close", "off", false},  {"reset_database", "off", false},    {"reverse_scanorder", "off", false},
    {"stmt_scanstatus", "off", false},   {"trigger_eqp", "off", false},       {"trusted_schema", "", true},
    {"writable_schema", "", true},
};

// A live value that cannot be read is shown as "off".
std::string dbconfig_entry_line(Shell& shell, const DbconfigEntry& entry) {
  if (!entry.live) return dbconfig_line(entry.name, entry.fixed);
  return dbconfig_line(entry.name, dbconfig_value(shell, entry.name).value_or(false) ? "on" : "off");
}

std::string_view pragma_of(std::string_view entry) {
  if (entry == "enable_fkey") return "foreign_keys";
  return entry;
}

void dot_dbconfig(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    for (const DbconfigEntry& entry : kDbconfig) shell.print_line(dbconfig_entry_line(shell, entry));
    return;
  }
  const std::string name = text::ascii_lower(a[0]);
  const DbconfigEntry* found = nullptr;
  for (const DbconfigEntry& entry : kDbconfig)
    if (entry.name == name) found = &entry;
  if (!found) {
    std::string typed;
    for (std::size_t i = 0; i < a.size(); ++i) typed += (i ? " " : "") + a[i];
    const std::string line = "line " + std::to_string(shell.start_line) + ": ";
    shell.print_error(line + ".dbconfig " + typed);
    // Ten spaces match the length of ".dbconfig " in the line above, so the caret stands under the
    // first character of the name.
    shell.print_error(line + std::string(10, ' ') + "^--- unknown dbconfig");
    shell.print_error(line + "Enter \".dbconfig\" with no arguments for a list");
    return;
  }
  if (a.size() > 1) {
    const bool on = parse_switch(a[1]);
    const std::string refusal = "Error: this build cannot change dbconfig " + std::string(found->name);
    if (found->name == "defensive") {
      shell.defensive = on;
      (void)shell.current_connection().connection().set_defensive(on);
    } else if (found->live) {
      if (!set_pragma_switch(shell, pragma_of(found->name), on)) {
        shell.print_error(refusal);
        return;
      }
    } else if (found->fixed != (on ? "on" : "off")) {
      shell.print_error(refusal);
      return;
    }
  }
  // For a live entry the value is read again here, so the line shows the state after the change
  // and not the word typed.
  shell.print_line(dbconfig_entry_line(shell, *found));
}

void dot_auth(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    shell.print_error("Usage: .auth ON|OFF");
    return;
  }
  shell.auth_trace = parse_switch(a[0]);
  // Stays empty when tracing is off, and is handed to the connection in either case.
  std::shared_ptr<sql::Authorizer> authorizer;
  if (shell.auth_trace) authorizer = std::make_shared<TraceAuthorizer>(shell.authorizer_log);
  (void)shell.current_connection().connection().set_authorizer(std::move(authorizer));
}

void dot_imposter(Shell& shell, const DotArguments& a) {
  connect::Connection connection = shell.current_connection().connection();
  // Two words are tested first, so "off" followed by a second word is taken as an index name.
  if (a.size() >= 2) {
    Result<std::optional<std::string>> made = connection.imposter(a[0], a[1]);
    if (!made) shell.print_error(failure_message(made.error()));
    else if (*made) shell.print_line(**made);
    return;
  }
  if (a.size() == 1 && text::ascii_lower(a[0]) == "off") {
    if (Result<std::optional<std::string>> cleared = connection.imposter(std::nullopt, ""); !cleared)
      shell.print_error("Error: " + failure_message(cleared.error()));
    return;
  }
  shell.print_error("Usage: .imposter INDEX IMPOSTER");
  shell.print_error("       .imposter off");
}

void dot_nonce(Shell& shell, const DotArguments& a) {
  if (a.empty()) shell.print_error("Usage: .nonce NONCE");
  else shell.nonce = a[0];
}

// Sets the interval and the options of the progress settings. Options stay in force over later
// calls until --reset, while the interval is set anew by each line that parses.
void dot_progress(Shell& shell, const DotArguments& a) {
  ProgressSettings& progress = *shell.progress;
  if (a.empty()) {
    progress.every = 0;
    return;
  }
  std::uint64_t every = 0;
  // A --limit with no number after it is remembered, so the first number on the next .progress
  // line becomes the limit.
  bool pending = progress.limit_pending;
  for (const std::string& word : a) {
    if (word == "-q" || word == "--quiet") {
      progress.quiet = true;
    } else if (word == "--once") {
      progress.once = true;
    } else if (word == "--reset") {
      progress.once = false;
      progress.quiet = false;
      progress.limit = 0;
    } else if (word == "--limit") {
      progress.limit_pending = true;
      pending = true;
    } else if (const std::optional<std::uint64_t> number = text::unsigned_decimal(word)) {
      // For "--limit 5 100" the 5 goes to the limit and clears the mark, and the 100 then becomes
      // the interval.
      if (pending) {
        progress.limit = *number;
        progress.limit_pending = false;
        pending = false;
      } else {
        every = *number;
      }
    } else {
      shell.print_error("Error: unknown option: \"" + word + "\"");
      // The interval keeps its old value, but options from earlier words on this line have already
      // taken effect.
      return;
    }
  }
  // With no number left for the interval this is 0, the same value a bare .progress sets.
  progress.every = every;
}

constexpr DotCommand kConnectionCommands[] = {
    {"connection", dot_connection}, {"dbconfig", dot_dbconfig}, {"auth", dot_auth},
    {"imposter", dot_imposter},     {"nonce", dot_nonce},       {"progress", dot_progress},
};

}  // namespace

std::span<const DotCommand> connection_dot_commands() { return kConnectionCommands; }

}  // namespace qv::cli
