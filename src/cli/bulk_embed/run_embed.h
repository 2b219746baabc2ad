#pragma once
// The embed command: the rows of a table whose vector is NULL (or every row)
// embedded page by page in rowid order across the pooled sessions, each page
// written in a transaction of its own.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_table.h"
#include "cli/output.h"
#include "models/embed_onnx/options.h"

namespace qv::cli {
struct Shell;
}

namespace qv::cli::bulk_embed {

struct EmbedOptions {
  std::optional<std::uint64_t> threads;
  std::string table;
  std::string text;
  std::string vector;
  std::string prefix;
  models::embed_onnx::Device device;
  std::int64_t sessions = 1;
  std::int64_t commit_every = 1024;
  std::int64_t batch_size = 16;
  bool all = false;
};

// A whole number of at least 1, the default when absent or not whole; an
// error naming a value of 0 or less.
std::expected<std::int64_t, CommandError> count_option(const Arguments& arguments, std::string_view name,
                                                       std::int64_t fallback);
bool all_flag(const Arguments& arguments);
// The WHERE condition of the rows a run embeds.
std::string pending_condition(const EmbedOptions& options);

CommandResult run_embed(Shell& shell, const Arguments& arguments);

}  // namespace qv::cli::bulk_embed
