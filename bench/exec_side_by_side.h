#pragma once
// The executor's benchmarks beside SQLite: the same tables made on both
// sides (real trees on a memory file system through the test harness, and
// SQLite in memory), the same rows loaded into both in one transaction, and
// one query timed on each side warm — planned in every run on ours (parse
// and bind included), prepared once on SQLite's.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/testing/sql_harness.h"

namespace qv::bench {

class ExecSideBySide {
 public:
  explicit ExecSideBySide(const std::vector<std::string>& creates)
      : ours_(std::make_unique<exec::testing::SqlHarness>(creates)), sqlite_(std::make_unique<oracle::Database>()) {
    for (const std::string& create : creates) (void)sqlite_->execute(create);
    (void)sqlite_->execute("BEGIN");
  }

  // One row of integers, reals and texts into the table on both sides.
  void insert(const std::string& table, const std::vector<Value>& values) {
    (void)ours_->insert(table, values);
    std::vector<oracle::Cell> cells;
    for (const Value& v : values) {
      switch (v.storage_class()) {
        case StorageClass::Integer: cells.push_back(oracle::Cell::of_integer(v.as_integer())); break;
        case StorageClass::Real: cells.push_back(oracle::Cell::of_real(v.as_real())); break;
        case StorageClass::Text: {
          const TextValue text = v.as_text();
          const ByteSpan bytes = text.span();
          cells.push_back(oracle::Cell::of_text(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
          break;
        }
        default: cells.push_back(oracle::Cell{}); break;
      }
    }
    auto at = inserts_.find(table);
    if (at == inserts_.end()) {
      std::string sql = "INSERT INTO " + table + " VALUES(";
      for (std::size_t i = 0; i < values.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
      at = inserts_.emplace(table, sqlite_->prepare(sql + ")")).first;
    }
    at->second.bind_all(cells);
    (void)at->second.rest();
    at->second.reset();
  }

  // Ends the load: SQLite's transaction commits.
  void loaded() {
    inserts_.clear();
    (void)sqlite_->execute("COMMIT");
  }

  exec::testing::SqlHarness& ours() { return *ours_; }
  oracle::Database& sqlite() { return *sqlite_; }

 private:
  std::unique_ptr<exec::testing::SqlHarness> ours_;
  std::unique_ptr<oracle::Database> sqlite_;
  std::map<std::string, oracle::Statement> inserts_;
};

// The query run through our harness once per iteration; the label names it
// and the `rows` counter holds the rows it gave.
inline void time_ours(benchmark::State& state, exec::testing::SqlHarness& ours, const char* sql) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto out = ours.query(sql);
    if (!out) state.SkipWithError(std::string(out.error().message()).c_str());
    else rows = out->rows.size();
  }
  state.SetLabel(sql);
  state.counters["rows"] = static_cast<double>(rows);
}

// The query prepared once in SQLite and stepped to its end once per iteration.
inline void time_sqlite(benchmark::State& state, oracle::Database& sqlite, const char* sql) {
  oracle::Statement statement = sqlite.prepare(sql);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = statement.rest().size();
    statement.reset();
  }
  state.SetLabel(sql);
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace qv::bench
