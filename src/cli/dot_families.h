#pragma once
// The dot-command families beside the inline ones: each family's table of
// names and handlers, consulted by the dispatcher after its own table.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct Shell;

using DotArguments = std::vector<std::string>;
using DotHandler = void (*)(Shell&, const DotArguments&);

struct DotCommand {
  std::string_view name;
  DotHandler handler;
};

// .open, .databases, .tables, .indexes, .schema, .fullschema.
std::span<const DotCommand> schema_dot_commands();
// .backup, .save, .clone, .restore, .read, .dump, .load, .timeout, .cd, .system, .shell.
std::span<const DotCommand> file_dot_commands();
// .import.
std::span<const DotCommand> import_dot_commands();
// .parameter.
std::span<const DotCommand> parameter_dot_commands();
// .sha3sum.
std::span<const DotCommand> checksum_dot_commands();
// .help, .version, .dbinfo, .dbtotxt, .intck, .filectrl, .vfslist.
std::span<const DotCommand> inspection_dot_commands();
// .archive, .ar.
std::span<const DotCommand> archive_dot_commands();
// .connection, .dbconfig, .auth, .imposter, .nonce, .progress.
std::span<const DotCommand> connection_dot_commands();
// .testcase, .check.
std::span<const DotCommand> testcase_dot_commands();
// .recover.
std::span<const DotCommand> recover_dot_commands();
// .limit, .limits, .selftest, .lint.
std::span<const DotCommand> limit_dot_commands();

}  // namespace qv::cli
