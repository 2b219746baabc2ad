#pragma once
// The handlers of the command table, one per command.

#include <string_view>

#include "cli/command_table.h"

namespace qv::cli {

CommandResult handle_query(Shell& shell, const Arguments& arguments);
CommandResult handle_exec(Shell& shell, const Arguments& arguments);
CommandResult handle_batch(Shell& shell, const Arguments& arguments);
CommandResult handle_run(Shell& shell, const Arguments& arguments);
CommandResult handle_create(Shell& shell, const Arguments& arguments);
CommandResult handle_tables(Shell& shell, const Arguments& arguments);
CommandResult handle_describe(Shell& shell, const Arguments& arguments);
CommandResult handle_schema(Shell& shell, const Arguments& arguments);
CommandResult handle_indexes(Shell& shell, const Arguments& arguments);
CommandResult handle_databases(Shell& shell, const Arguments& arguments);
CommandResult handle_explain(Shell& shell, const Arguments& arguments);
CommandResult handle_import(Shell& shell, const Arguments& arguments);
CommandResult handle_embed(Shell& shell, const Arguments& arguments);
CommandResult handle_export(Shell& shell, const Arguments& arguments);
CommandResult handle_dump(Shell& shell, const Arguments& arguments);
CommandResult handle_backup(Shell& shell, const Arguments& arguments);
CommandResult handle_encrypt(Shell& shell, const Arguments& arguments);
CommandResult handle_decrypt(Shell& shell, const Arguments& arguments);
CommandResult handle_rekey(Shell& shell, const Arguments& arguments);
CommandResult handle_restore(Shell& shell, const Arguments& arguments);
CommandResult handle_checkpoint(Shell& shell, const Arguments& arguments);
CommandResult handle_integrity_check(Shell& shell, const Arguments& arguments);
CommandResult handle_analyze(Shell& shell, const Arguments& arguments);
CommandResult handle_stats(Shell& shell, const Arguments& arguments);
CommandResult handle_search(Shell& shell, const Arguments& arguments);
CommandResult handle_vector_search(Shell& shell, const Arguments& arguments);
CommandResult handle_capabilities(Shell& shell, const Arguments& arguments);
CommandResult handle_functions(Shell& shell, const Arguments& arguments);
CommandResult handle_migrate(Shell& shell, const Arguments& arguments);
CommandResult handle_setup_embeddings(Shell& shell, const Arguments& arguments);
CommandResult handle_version(Shell& shell, const Arguments& arguments);
CommandResult handle_help(Shell& shell, const Arguments& arguments);
CommandResult handle_shell(Shell& shell, const Arguments& arguments);
CommandResult handle_mcp(Shell& shell, const Arguments& arguments);

// The statement runner of query, exec and the listing commands.
CommandResult run_statement(Shell& shell, std::string_view name, std::string_view sql,
                            const std::vector<Json>& parameters, std::uint64_t limit);
// The refusal of a text holding more than its first statement, or none.
std::optional<CommandError> more_than_one_statement(Shell& shell, std::string_view name, std::string_view sql);
// Whether the read-only screen lets the text's first statement through.
bool read_only_admits(std::string_view sql);
// Takes the shell's failure mark and engine error out of it: none when the
// mark was not set, else the captured text as the error's message.
std::optional<CommandError> captured_failure(Shell& shell, std::string_view captured);
// Shell input run with safe mode off and its output captured, as a command's result.
CommandResult run_captured_command(Shell& shell, std::string name, std::string_view input);
// One dot-command by its argument list, likewise.
CommandResult run_captured_dot_command(Shell& shell, std::string name, std::string_view dot_name,
                                       const std::vector<std::string>& arguments);
// The export and import commands' outputs and errors.
CommandError cannot_open_error(std::string_view path, std::string_view error);
CommandOutput export_text_output(std::string text);
CommandOutput export_file_output(const std::string& path, std::uint64_t rows);
// count(*) of the table, 0 when it cannot be read.
std::int64_t table_row_count(Shell& shell, std::string_view table);
// The refusal of a command that waits for a part of the system not built yet.
CommandError waits_for(std::string_view command, std::string_view feature);
// Whether the handler is one of those that refuse as not built yet.
bool waits_for_a_later_build(Handler handler);
// The name filter of the indexes command's vector indexes.
bool match_index_pattern(std::string_view name, std::string_view pattern);
// The text of the capabilities command's rows (capability, support, note).
std::string capabilities_text(const std::vector<JsonRow>& rows);
// The name filter of the functions command.
bool function_name_like(std::string_view pattern, const JsonRow& row);

}  // namespace qv::cli
