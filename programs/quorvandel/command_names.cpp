#include "command_names.h"

#include <array>

namespace qv::front {

namespace {

constexpr std::array<CommandName, 34> kCommands{{
    {"query", "Run a SELECT and get its rows back."},
    {"exec", "Run one statement that changes something, and get the row count back."},
    {"batch", "Run several statements as one transaction."},
    {"run", "Run shell input, dot commands and all, and get back what it printed."},
    {"create", "Make a new, empty database file."},
    {"tables", "List the tables and views."},
    {"describe", "Everything about one table: columns, types, keys, indexes, row count and DDL."},
    {"schema", "Show the CREATE statements for the whole database or for what a pattern names."},
    {"indexes", "List the indexes and the table each one is on."},
    {"databases", "List the attached databases and the file behind each."},
    {"explain", "Show the query plan for a statement without running it."},
    {"import", "Load a CSV or tab-separated file into a table."},
    {"embed", "Fill a vector column with embeddings, on the processor or a graphics card."},
    {"export", "Write a table or a query's rows out as CSV, JSON or one of six other formats."},
    {"dump", "Render the database as the SQL that would rebuild it."},
    {"backup", "Write a copy of the database to another file."},
    {"encrypt", "Write an encrypted copy of a plaintext database."},
    {"decrypt", "Write a plaintext copy of an encrypted database."},
    {"rekey", "Change the key an encrypted database is encrypted with."},
    {"restore", "Point this session at a backup file, in place of the database it opened."},
    {"checkpoint", "Fold the write-ahead log back into the database file."},
    {"integrity-check", "Read every page and report whether the database holds together."},
    {"analyze", "Gather the statistics the query planner reads."},
    {"stats", "Report the page cache, the pool size and the shape of the file."},
    {"search", "Full-text search over an FTS5 or quorvandel_search table."},
    {"vector-search", "Find the rows whose vector is nearest to one you supply."},
    {"capabilities", "Ask what this engine can do before composing a statement."},
    {"functions", "List the SQL functions this engine answers."},
    {"migrate", "Build an quorvandel database from a SQLite file, PostgreSQL or MySQL."},
    {"setup-embeddings", "Download and install the embedding model and the runtime it needs."},
    {"version", "Report the engine, the dialect and the driver versions."},
    {"help", "List every command, or explain one in full."},
    {"shell", "Start the interactive shell."},
    {"mcp", "Serve these commands to an agent over MCP on standard input and output."},
}};

}  // namespace

std::span<const CommandName> command_names() { return kCommands; }

}  // namespace qv::front
