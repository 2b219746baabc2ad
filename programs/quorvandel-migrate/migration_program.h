#pragma once
// The migration program's command line: which of its three sources the
// words ask for, the run of that migration, what it prints and its status.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::migrate_program {

inline constexpr std::string_view kServerUsage =
    "usage: quorvandel-migrate --from <postgres://…|mysql://…> <destination.tvb> [--batch N]";
inline constexpr std::string_view kSqliteUsage = "usage: quorvandel-migrate --sqlite-file <source.db> <destination.tvb>";
inline constexpr std::string_view kIndexUsage = "usage: quorvandel-migrate <source-index-dir> <destination.db> [--no-publish] ";

inline constexpr std::uint64_t kDefaultBatch = 10000;

enum class Mode { Server, Sqlite, Index };

struct ModeChoice {
  Mode mode = Mode::Index;
  // The URL (server mode) or the source file (SQLite mode).
  std::string source;
};

// The arguments that are neither options nor option values, in order.
std::vector<std::string> positionals(std::span<const std::string> args);

// The argument after the first one equal to `option`, when there is one.
std::optional<std::string> value_after(std::span<const std::string> args, std::string_view option);

ModeChoice choose_mode(std::span<const std::string> args);

// An unsigned decimal with an optional leading '+', 0 raised to 1; anything
// else (or no value) leaves the default.
std::uint64_t batch_size(std::span<const std::string> args);

// Runs the program on its arguments (the program name left out) and gives
// its exit status: 0 or 1.
int run_migration_program(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace qv::migrate_program
