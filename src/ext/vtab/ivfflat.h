#pragma once
// ivfflat: an approximate nearest-neighbour index over fixed-width vectors
// of 32-bit floats, keyed by the rowid of the table row each belongs to. A
// k-means step trains up to `lists` centroids whenever the row count has
// doubled; every vector is filed in the list of its nearest centroid, and a
// query reads only the `probes` lists nearest to it, ranking by cosine
// distance. Centroids, rows and the trained count live in shadow tables; the
// table keeps a copy of the centroids and of every list in memory, loaded at
// its first search and kept up by its writes, so that a search reads only the
// lists it probes.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

// The centroids and the lists of an ivfflat table as held in memory: each
// list's rowids and their vectors end to end, with their squared norms.
struct IvfFlatLists {
  struct List {
    std::vector<std::int64_t> rowids;
    std::vector<float> vectors;  // `dims` floats a row
    std::vector<double> norms;   // the sum of squares of each row's floats
  };
  std::size_t dims = 0;
  std::vector<std::vector<float>> centroids;
  std::vector<double> lengths;  // of the centroids
  std::vector<List> lists;
  std::unordered_map<std::int64_t, std::size_t> list_of;

  void add(std::int64_t rowid, std::size_t list, const std::vector<float>& v);
  void remove(std::int64_t rowid);
};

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

  Result<void> rollback(ModuleHost& host) override;
  Result<void> rollback_to(ModuleHost& host, std::int32_t savepoint) override;
  void external_change() override { forget(); }

  const ivfflat::Options& options() const { return options_; }
  std::uint64_t built() const { return built_; }
  // The centroids and lists, read from the shadow tables when not yet held.
  Result<const IvfFlatLists*> lists(ModuleHost& host);

 private:
  // Drops what is held in memory, to be read again from the shadow tables.
  void forget();
  Result<void> count_row(ModuleHost& host);
  Result<void> train(ModuleHost& host);
  Result<void> write_config(ModuleHost& host);

  TableDeclaration declaration_;
  ivfflat::Options options_;
  shadow::ShadowTables tables_;
  bool loaded_ = false;
  std::uint64_t rows_ = 0;
  std::uint64_t built_ = 0;
  std::unique_ptr<IvfFlatLists> lists_;
};

class IvfFlatCursor final : public VirtualCursor {
 public:
  IvfFlatCursor(ivfflat::Options options, IvfFlatTable& table) : options_(options), table_(table) {}
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= hits_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override;

 private:
  ivfflat::Options options_;
  IvfFlatTable& table_;
  std::vector<std::int64_t> hits_;
  std::size_t position_ = 0;
};

}  // namespace qv::vtab
