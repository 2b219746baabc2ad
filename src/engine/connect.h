#pragma once
// The engine's public interface: a Database is the shared handle of one open
// database, a Connection a session on it, a Statement one prepared
// statement with its parameters and rows. Every call takes the engine state
// for its length; a call that arrives while another runs on the same
// database is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/state.h"
#include "engine/statements.h"
#include "value/value.h"

namespace qv::connect {

struct SharedState;

class Database {
 public:
  // "" and ":memory:" open a new database in memory; any other path opens
  // the file there through the operating system, creating it when missing.
  static Result<Database> open(std::string_view path, const engine::OpenOptions& options = {});
  // The database at the path of the given file system.
  static Result<Database> open_on(VfsRef vfs, const DbPath& path, const engine::OpenOptions& options = {});

  class Connection connect() const;
  // Runs every statement of the text on a connection of its own.
  Result<engine::Outcome> exec(std::string_view sql) const;

  // The state for tests and tools that reach below the interface; only while no call runs.
  engine::ImportedDatabase& state() const;

 private:
  explicit Database(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedState> shared_;
  friend class Connection;
};

class Statement;

class Connection {
 public:
  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of the text; the last one's outcome.
  Result<engine::Outcome> exec(std::string_view sql);
  // Runs one statement with its parameter values (?1, ?2, ... in order).
  Result<engine::Outcome> query(std::string_view sql, std::vector<Value> parameters = {});

  std::int64_t changes() const;
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

 private:
  friend class Database;
  explicit Connection(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedState> shared_;
};

class Statement {
 public:
  // Parameters are numbered from 1; a name is looked up as written (":a", "$b", "@c", "?3").
  Result<void> bind(std::uint32_t index, Value value);
  Result<void> bind_named(std::string_view name, Value value);
  void clear_bindings();
  std::uint32_t parameter_count() const;
  // Runs the statement on the first call; then true while a row is there to read.
  Result<bool> step();
  // Back to before the first step; the bindings stay.
  void reset();
  std::vector<std::string> column_names() const;
  std::size_t column_count() const { return column_names().size(); }
  // A column of the current row.
  Result<Value> column(std::size_t index) const;
  const std::string& sql() const { return text_; }

 private:
  friend class Connection;
  Statement(std::shared_ptr<SharedState> shared, std::string text,
            std::shared_ptr<const engine::CompiledStatement> compiled)
      : shared_(std::move(shared)), text_(std::move(text)), compiled_(std::move(compiled)) {}

  std::shared_ptr<SharedState> shared_;
  std::string text_;
  std::shared_ptr<const engine::CompiledStatement> compiled_;
  std::vector<std::optional<Value>> bound_;
  std::optional<engine::Outcome> outcome_;
  std::size_t next_row_ = 0;
  std::optional<std::size_t> current_;
};

}  // namespace qv::connect
