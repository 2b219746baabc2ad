#pragma once
// A search table's handle on its five shadow tables: options in "%_config",
// rows in "%_content", the change log in "%_delta", generation bytes in
// "%_gen" (in pieces, located through the "gen_rows" directory) and counters
// and encoded lists in "%_state". Every read and write of search-table data
// goes through it, inside the statement's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"
#include "search/encoding.h"
#include "search/options.h"

namespace qv::search::store {

inline constexpr std::size_t kGenerationPiece = 524288;

// Takes a generation's bytes in order, a run at a time, each borrowed for
// the call only.
class GenerationSink {
 public:
  virtual ~GenerationSink() = default;
  virtual Result<void> take(ByteSpan run) = 0;
  // At most this many bytes are coming (said before the first run), so that
  // buffers are sized once.
  virtual void expect_at_most(std::uint64_t) {}
  // Forgets every run taken so far: the read starts over.
  virtual void restart() = 0;
};

// The five declarations, "%" standing for the table's name.
std::vector<vtab::ShadowTableSpec> shadow_tables(std::size_t n);

class Store {
 public:
  static Result<Store> of(const vtab::ModuleArguments& arguments, std::size_t n);

  std::size_t column_count() const { return n_; }
  const shadow::ShadowTables& tables() const { return tables_; }

  Result<std::optional<Row>> read_row(vtab::ModuleHost& host, std::int64_t id) const;
  Result<void> write_row(vtab::ModuleHost& host, std::int64_t id, const Row& row) const;
  Result<void> delete_row(vtab::ModuleHost& host, std::int64_t id) const;
  Result<std::int64_t> max_row_id(vtab::ModuleHost& host) const;
  Result<std::vector<std::int64_t>> row_ids(vtab::ModuleHost& host) const;
  // Every content row in rowid order (the id first).
  Result<void> scan_content(vtab::ModuleHost& host, const shadow::RowVisitor& visit) const;

  Result<ConfigRows> read_config(vtab::ModuleHost& host) const;
  Result<void> write_config(vtab::ModuleHost& host, const ConfigRows& rows) const;

  Result<std::int64_t> state(vtab::ModuleHost& host, std::string_view key) const;
  Result<void> set_state(vtab::ModuleHost& host, std::string_view key, std::int64_t value) const;
  Result<std::optional<ByteVec>> state_bytes(vtab::ModuleHost& host, std::string_view key) const;
  Result<void> set_state_bytes(vtab::ModuleHost& host, std::string_view key, ByteSpan bytes) const;
  Result<std::optional<std::vector<Segment>>> read_segments(vtab::ModuleHost& host) const;
  Result<void> write_segments(vtab::ModuleHost& host, const std::vector<Segment>& segments) const;
  Result<std::vector<MergeState>> read_merge_states(vtab::ModuleHost& host) const;
  Result<void> write_merge_states(vtab::ModuleHost& host, const std::vector<MergeState>& states) const;
  Result<void> clear_merge_states(vtab::ModuleHost& host) const;

  Result<void> append_delta(vtab::ModuleHost& host, const DeltaEntry& entry) const;
  Result<std::vector<DeltaEntry>> deltas_above(vtab::ModuleHost& host, std::uint64_t seq) const;
  Result<void> forget_deltas(vtab::ModuleHost& host, std::uint64_t through) const;

  Result<std::vector<std::uint64_t>> generations(vtab::ModuleHost& host) const;
  Result<void> write_generation(vtab::ModuleHost& host, std::uint64_t generation, ByteSpan bytes) const;
  Result<std::optional<ByteVec>> read_generation(vtab::ModuleHost& host, std::uint64_t generation) const;
  // The generation's bytes handed to `sink` in order, each piece straight
  // from the stored row (no copy of its own); false when none is stored.
  Result<bool> read_generation_into(vtab::ModuleHost& host, std::uint64_t generation, GenerationSink& sink) const;
  Result<std::uint64_t> drop_generations_except(vtab::ModuleHost& host, const std::vector<std::uint64_t>& keep) const;
  Result<std::optional<std::vector<GenerationEntry>>> read_generation_directory(vtab::ModuleHost& host) const;

 private:
  Store(shadow::ShadowTables tables, std::size_t n) : tables_(std::move(tables)), n_(n) {}
  Result<std::vector<GenerationEntry>> rebuilt_directory(vtab::ModuleHost& host, std::uint64_t except) const;
  Result<ByteVec> scanned_generation(vtab::ModuleHost& host, std::uint64_t generation, bool& found) const;

  shadow::ShadowTables tables_;
  std::size_t n_ = 0;
};

// Adds with saturation at the largest signed 64-bit value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace qv::search::store
