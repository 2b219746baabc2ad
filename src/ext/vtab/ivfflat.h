#pragma once
// ivfflat: an approximate nearest-neighbour index over fixed-width vectors
// of 32-bit floats, keyed by the rowid of the table row each belongs to. A
// k-means step trains up to `lists` centroids whenever the row count has
// doubled; every vector is filed in the list of its nearest centroid, and a
// query reads only the `probes` lists nearest to it, ranking by cosine
// distance. Centroids, rows and the trained count live in shadow tables.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"

namespace qv::ivfflat {

struct Options {
  std::uint64_t dims = 0;
  std::uint64_t lists = 100;
  std::uint64_t probes = 1;
  friend bool operator==(const Options&, const Options&) = default;
};

// The options of the module arguments (key=value, keys in any case, values
// optionally quoted); MISUSE naming the first bad one.
Result<Options> parse_options(const std::vector<std::string>& arguments);

// 1 - cos(a, b) over the shorter length, in doubles; 1 when either is zero.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace qv::ivfflat

namespace qv::vtab {

class IvfFlatModule final : public Module {
 public:
  std::string_view name() const override { return "ivfflat"; }
  bool eponymous() const override { return false; }
  bool creatable() const override { return true; }
  Result<std::vector<ShadowTableSpec>> shadow_tables(const ModuleArguments& arguments) const override;
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;
};

class IvfFlatTable final : public VirtualTable {
 public:
  IvfFlatTable(TableDeclaration declaration, ivfflat::Options options, shadow::ShadowTables tables)
      : declaration_(std::move(declaration)), options_(options), tables_(std::move(tables)) {}
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;
  Result<std::optional<std::int64_t>> update(ModuleHost& host, const RowChange& change) override;

  const ivfflat::Options& options() const { return options_; }
  std::uint64_t built() const { return built_; }

 private:
  Result<void> count_row(ModuleHost& host);
  Result<void> train(ModuleHost& host);
  Result<void> write_config(ModuleHost& host);

  TableDeclaration declaration_;
  ivfflat::Options options_;
  shadow::ShadowTables tables_;
  bool loaded_ = false;
  std::uint64_t rows_ = 0;
  std::uint64_t built_ = 0;
};

class IvfFlatCursor final : public VirtualCursor {
 public:
  IvfFlatCursor(ivfflat::Options options, shadow::ShadowTables tables)
      : options_(options), tables_(std::move(tables)) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= hits_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override;

 private:
  ivfflat::Options options_;
  shadow::ShadowTables tables_;
  std::vector<std::int64_t> hits_;
  std::size_t position_ = 0;
};

}  // namespace qv::vtab
