/*
 * Keeps an approximate nearest-neighbour index of vectors under cosine distance. Each vector is
 * filed in the list of its nearest centroid, and a query reads just the lists whose centroids are
 * closest to it. Shadow tables hold the lasting state; the table object keeps a memory copy of the
 * lists, loaded on first use, and row counters. Writes go to the shadow table first and then to
 * the copy, and a rollback drops the copy so that it is read again. When the row count reaches
 * twice that of the last build, training recomputes the centroids and refiles the rows.
 */
#include "ext/vtab/ivfflat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "ext/vtab/argument_text.h"
#include "ext/vtab/ivfflat_nearest.h"
#include "retrieval/hnsw/params.h"
#include "scalar/json/utf8.h"

namespace qv::ivfflat {

namespace {

DbError failure(std::string sentence) { return DbError::detailed(code::kMisuse, std::move(sentence)); }

// Accepts decimal digits after at most one plus sign. Empty text, a lone sign, other characters
// and values beyond 64 bits give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + digit cannot wrap.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

// Reads key=value arguments: " Lists = '16' " sets lists to 16. Arguments without an equals sign
// and unknown keys are skipped, and a repeated key takes its last value.
Result<Options> parse_options(const std::vector<std::string>& arguments) {
  Options out;
  for (const std::string& raw : arguments) {
    const std::string decoded = json::utf8::repair(raw);
    const std::string_view argument = vtab::trim_unicode_space(decoded);
    const std::size_t eq = argument.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = vtab::trim_unicode_space(argument.substr(0, eq));
    // White space is trimmed before the quotes are stripped and not again afterwards, so a space
    // inside the quotes makes the number invalid.
    std::string_view value = vtab::trim_unicode_space(argument.substr(eq + 1));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    // Keys match in any letter case, while the error message keeps the user's spelling.
    std::string folded(key);
    for (char& c : folded) c = ascii::lower(c);
    std::uint64_t* target = nullptr;
    if (folded == "dims" || folded == "dimensions") target = &out.dims;
    if (folded == "lists") target = &out.lists;
    if (folded == "probes") target = &out.probes;
    if (target == nullptr) continue;
    const std::optional<std::uint64_t> number = parse_unsigned(value);
    if (!number) {
      return fail(failure("ivfflat: " + std::string(key) + " must be a number, not " + std::string(value)));
    }
    *target = *number;
  }
  // A width of 0 counts as not given, since update and filter compare every vector against it.
  if (arguments.empty() || out.dims == 0) return fail(failure("ivfflat: an index needs dims=N, the width of its vectors"));
  if (out.lists == 0) out.lists = 1;
  if (out.probes == 0) out.probes = 1;
  // Must follow the replacement of zeros above. With lists=4 and probes=10, probes becomes 4.
  out.probes = std::min(out.probes, out.lists);
  return out;
}

// Runs from 0 for the same direction through 1 for a right angle to 2 for opposite directions. For
// (3, 4) and (4, 3) it is 1 - 24 / 25 = 0.04. Components beyond the shorter vector are ignored.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t m = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < m; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  const double norms = std::sqrt(na) * std::sqrt(nb);
  // A zero vector has no direction; it is given the distance of a right angle, which avoids
  // dividing by zero.
  if (norms == 0) return 1.0;
  return 1.0 - dot / norms;
}

}  // namespace qv::ivfflat

namespace qv::vtab {

namespace {

using ivfflat::cosine_distance;

// The build count is written at this one rowid every time, while count_row finds it by its key.
constexpr std::int64_t kConfigRowid = 94094974;

// Reads little-endian 32-bit floats by shifts, so the stored form does not depend on the machine.
// Bytes after the last whole float are dropped: 10 bytes give 2 floats.
std::vector<float> floats_of(ByteSpan bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) | (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// The inverse of floats_of: 1.0 is written as 00 00 80 3F.
ByteVec bytes_of(const std::vector<float>& floats) {
  ByteVec out(4 * floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &floats[i], 4);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return out;
}

// The position in the result serves as the list number. It matches the ids 0 to k - 1 written by
// train as long as the scan runs in rowid order and no row is passed over.
Result<std::vector<std::vector<float>>> read_centroids(ModuleHost& host, const shadow::ShadowTables& tables) {
  QV_TRY(const std::uint32_t root, tables.root_id("centroid"));
  QV_TRY(shadow::ShadowStore* const store, shadow::store_of(host));
  std::vector<std::vector<float>> out;
  QV_TRY_VOID(store->scan(root, [&](std::int64_t, const shadow::Row& row) -> Result<bool> {
    if (row.size() >= 2 && row[1].has_bytes()) out.push_back(floats_of(row[1].span()));
    return true;
  }));
  return out;
}

using ivfflat::lengths_of;
using ivfflat::nearest_centroid;

// The nearest centroid of each row's vector, on the threads the process may use.
std::vector<std::size_t> assign_rows(const std::vector<std::vector<float>>& centroids, const std::vector<double>& lengths,
                                     const std::vector<std::pair<std::int64_t, std::vector<float>>>& rows) {
  // Pointers spare a copy of each vector; rows must stay unchanged until the call below returns.
  std::vector<const std::vector<float>*> vectors;
  vectors.reserve(rows.size());
  for (const auto& row : rows) vectors.push_back(&row.second);
  return ivfflat::nearest_centroids(centroids, lengths, vectors, retrieval::hnsw::available_parallelism());
}

Result<Value> blob_value(const ByteVec& bytes) { return Value::owned_blob(bytes); }

DbError ivfflat_error(std::string sentence) { return DbError::detailed(code::kMisuse, std::move(sentence)); }

}  // namespace

// The scans in this code read these columns by position, so their order is part of the stored
// format. In the row table, list is the id of a centroid.
Result<std::vector<ShadowTableSpec>> IvfFlatModule::shadow_tables(const ModuleArguments&) const {
  return std::vector<ShadowTableSpec>{
      {"centroid", "CREATE TABLE \"%_centroid\"(id INTEGER PRIMARY KEY, v BLOB)", std::nullopt},
      {"row", "CREATE TABLE \"%_row\"(id INTEGER PRIMARY KEY, list INTEGER, v BLOB)", std::nullopt},
      {"config", "CREATE TABLE \"%_config\"(id INTEGER PRIMARY KEY, k TEXT, v TEXT)", std::nullopt},
  };
}

Result<std::unique_ptr<VirtualTable>> IvfFlatModule::connect(const ModuleArguments& arguments, bool) const {
  QV_TRY(const ivfflat::Options options, ivfflat::parse_options(arguments.arguments));
  QV_TRY(shadow::ShadowTables tables, shadow::ShadowTables::of(arguments, {"centroid", "row", "config"}));
  TableDeclaration declaration;
  // best_index knows k, vector and rank as columns 2, 3 and 4, update takes the vector from
  // values[3], and the cursor fills only column 0.
  declaration.columns = {
      DeclaredColumn::visible("body"),
      DeclaredColumn::hidden_column(json::utf8::repair(arguments.table)),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("k"), "INTEGER"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("vector"), "BLOB"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("rank"), "REAL"),
  };
  return std::unique_ptr<VirtualTable>(std::make_unique<IvfFlatTable>(std::move(declaration), options, std::move(tables)));
}

Result<void> IvfFlatTable::best_index(IndexQuery& query) {
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const IndexConstraint& c = query.constraints[i];
    // The order in which k and vector are claimed does not matter, because filter tells the two
    // apart by type.
    if (c.usable && c.op == ConstraintOp::Eq && (c.column == 2 || c.column == 3)) query.use_constraint(i, true);
  }
  // The cursor returns hits in the order nearest_rows gave them, so an ascending sort on rank is
  // declared done. A descending one is left to the engine.
  if (!query.order_by.empty() && query.order_by[0].column == 4 && !query.order_by[0].desc) {
    query.order_by_consumed = true;
  }
  query.estimated_cost = 1.0;
  query.estimated_rows = 1;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> IvfFlatTable::open() {
  // The cursor loads its lists through this table, so the table must outlive it.
  return std::unique_ptr<VirtualCursor>(std::make_unique<IvfFlatCursor>(options_, *this));
}

Result<std::optional<std::int64_t>> IvfFlatTable::update(ModuleHost& host, const RowChange& change) {
  if (const auto* del = std::get_if<RowDelete>(&change)) {
    if (!del->rowid.is_integer()) return fail(ivfflat_error("ivfflat: a delete needs a rowid"));
    QV_TRY_VOID(tables_.delete_row(host, "row", del->rowid.as_integer()));
    // When the lists are not loaded there is nothing to adjust, as a later load reads the shadow
    // table as it then stands.
    if (lists_) lists_->remove(del->rowid.as_integer());
    return std::optional<std::int64_t>{};
  }
  const Value* rowid_value = nullptr;
  const std::vector<Value>* values = nullptr;
  if (const auto* ins = std::get_if<RowInsert>(&change)) {
    rowid_value = &ins->rowid;
    values = &ins->values;
  } else {
    const auto& upd = std::get<RowUpdate>(change);
    // An update may change the rowid, so the old entry is removed first and the rest proceeds as
    // for an insert.
    if (upd.old_rowid.is_integer()) {
      QV_TRY_VOID(tables_.delete_row(host, "row", upd.old_rowid.as_integer()));
      if (lists_) lists_->remove(upd.old_rowid.as_integer());
    }
    rowid_value = &upd.new_rowid;
    values = &upd.values;
  }
  if (!rowid_value->is_integer()) return fail(ivfflat_error("ivfflat: a row needs the table row's own rowid"));
  const std::int64_t rowid = rowid_value->as_integer();
  // A row without a vector is not indexed. Whatever was stored under its rowid is removed, and the
  // write still succeeds.
  if (values->size() < 4 || !(*values)[3].has_bytes()) {
    QV_TRY_VOID(tables_.delete_row(host, "row", rowid));
    if (lists_) lists_->remove(rowid);
    return std::optional<std::int64_t>(rowid);
  }
  const ByteSpan bytes = (*values)[3].span();
  const std::uint64_t n = bytes.size() / 4;
  if (n != options_.dims) {
    return fail(ivfflat_error("ivfflat: this index holds vectors of " + std::to_string(options_.dims) +
                              " dimensions, not " + std::to_string(n)));
  }
  // Loading the lists supplies the centroids and also sets lists_, which is why the lines after
  // the write use it without a test.
  QV_TRY(const IvfFlatLists* held, lists(host));
  const std::vector<float> v = floats_of(bytes);
  // When there is no nearest centroid, as before the first training, the row goes to list 0.
  const std::size_t list = nearest_centroid(held->centroids, held->lengths, v).value_or(0);
  QV_TRY(Value blob, Value::owned_blob(bytes));
  QV_TRY_VOID(tables_.write_row(host, "row", rowid,
                                {Value::integer(rowid), Value::integer(static_cast<std::int64_t>(list)), std::move(blob)}));
  // Changed only after the shadow row is written, so a failed write leaves the copy as it was.
  // Removing first keeps a replaced rowid from being held twice.
  lists_->remove(rowid);
  lists_->add(rowid, list, v);
  QV_TRY_VOID(count_row(host));
  // With built_ = 100 training runs at 200 rows, and with nothing built yet at 2. Waiting for the
  // count to double spreads the cost of a full rebuild over many writes. The test on built_ keeps
  // the doubling from overflowing.
  const bool due = loaded_ && rows_ >= 2 && (built_ > UINT64_MAX / 2 ? false : rows_ >= 2 * built_);
  if (due) QV_TRY_VOID(train(host));
  return std::optional<std::int64_t>(rowid);
}

// The first call scans the shadow tables, so it must come after the new row is written for that
// row to be counted. Later calls add one and avoid the scan.
Result<void> IvfFlatTable::count_row(ModuleHost& host) {
  if (loaded_) {
    if (rows_ < UINT64_MAX) ++rows_;
    return {};
  }
  QV_TRY(const std::uint32_t row_root, tables_.root_id("row"));
  QV_TRY(const std::uint32_t config_root, tables_.root_id("config"));
  QV_TRY(shadow::ShadowStore* const store, shadow::store_of(host));
  std::uint64_t rows = 0;
  QV_TRY_VOID(store->scan(row_root, [&](std::int64_t, const shadow::Row&) -> Result<bool> {
    ++rows;
    return true;
  }));
  std::uint64_t built = 0;
  QV_TRY_VOID(store->scan(config_root, [&](std::int64_t, const shadow::Row& row) -> Result<bool> {
    // Returning true passes on to the next row; the false at the end stops the scan once the key
    // is found.
    if (row.size() < 2 || !row[1].has_bytes() || row[1].bytes().view() != "built") return true;
    if (row.size() >= 3 && row[2].has_bytes()) {
      std::string_view text = row[2].bytes().view();
      std::uint64_t v = 0;
      bool ok = !text.empty();
      for (const char c : text) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - (c - '0')) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // An empty, malformed or too large number counts as never built, which only brings the next
      // training forward.
      built = ok ? v : 0;
    }
    return false;
  }));
  rows_ = rows;
  built_ = built;
  // Set last, so a scan that fails leaves the counters unloaded and the next call tries again.
  loaded_ = true;
  return {};
}

Result<void> IvfFlatTable::write_config(ModuleHost& host) {
  QV_TRY(Value key, Value::owned_text("built"));
  // Stored as decimal text, the form that count_row parses.
  QV_TRY(Value count, Value::owned_text(std::to_string(built_)));
  return tables_.write_row(host, "config", kConfigRowid, {Value::integer(kConfigRowid), std::move(key), std::move(count)});
}

// Clusters the stored vectors with k-means: rows are assigned by nearest centroid, then each
// centroid becomes the mean of its rows. All vectors are read into memory first, so the shadow
// tables are written only after the scan has ended.
Result<void> IvfFlatTable::train(ModuleHost& host) {
  QV_TRY(const std::uint32_t row_root, tables_.root_id("row"));
  QV_TRY(shadow::ShadowStore* const store, shadow::store_of(host));
  std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
  QV_TRY_VOID(store->scan(row_root, [&](std::int64_t rowid, const shadow::Row& row) -> Result<bool> {
    if (row.size() >= 3 && row[2].has_bytes()) rows.emplace_back(rowid, floats_of(row[2].span()));
    return true;
  }));
  const std::size_t n = rows.size();
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, options_.lists));
  // A single list needs no centroid. Recording n still matters, since it puts off the next attempt
  // until the count has doubled.
  if (k < 2) {
    built_ = n;
    return write_config(host);
  }
  // Spreads the starting centroids evenly over the rows, so the same rows give the same start.
  // With n = 10 and k = 4 the step is 3 and rows 0, 3, 6 and 9 are taken. The min below is needed
  // when rounding up overshoots: n = 5 and k = 4 would ask for row 6 and gets row 4.
  const std::size_t step = std::max<std::size_t>(1, (n + k - 1) / k);
  std::vector<std::vector<float>> centroids;
  for (std::size_t i = 0; i < k; ++i) centroids.push_back(rows[std::min(i * step, n - 1)].second);
  // SIZE_MAX is no list number, so the first round always counts as a change and goes on to
  // compute means.
  std::vector<std::size_t> assignment(n, SIZE_MAX);
  const std::size_t width = rows[0].second.size();
  // Stops early once no row changes its list; otherwise ten rounds bound the work.
  for (int iteration = 0; iteration < 10; ++iteration) {
    bool changed = false;
    const std::vector<double> lengths = lengths_of(centroids);
    const std::vector<std::size_t> lists = assign_rows(centroids, lengths, rows);
    for (std::size_t r = 0; r < n; ++r) {
      if (lists[r] != assignment[r]) changed = true;
      assignment[r] = lists[r];
    }
    if (!changed) break;
    std::vector<std::vector<double>> sums(k, std::vector<double>(width, 0.0));
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t r = 0; r < n; ++r) {
      const std::vector<float>& v = rows[r].second;
      std::vector<double>& sum = sums[assignment[r]];
      for (std::size_t c = 0; c < std::min(width, v.size()); ++c) sum[c] += v[c];
      if (counts[assignment[r]] < UINT64_MAX) ++counts[assignment[r]];
    }
    for (std::size_t list = 0; list < k; ++list) {
      // A centroid that attracted no rows stays where it is, which also avoids dividing by zero.
      if (counts[list] == 0) continue;
      std::vector<float>& centroid = centroids[list];
      for (std::size_t c = 0; c < std::min(width, centroid.size()); ++c) {
        centroid[c] = static_cast<float>(sums[list][c] / static_cast<double>(counts[list]));
      }
    }
  }
  // The last round may have moved the centroids after assigning the rows. Assigning once more
  // makes the stored list numbers agree with the stored centroids.
  const std::vector<std::size_t> final_lists = assign_rows(centroids, lengths_of(centroids), rows);
  for (std::size_t i = 0; i < k; ++i) {
    QV_TRY(Value blob, blob_value(bytes_of(centroids[i])));
    QV_TRY_VOID(tables_.write_row(host, "centroid", static_cast<std::int64_t>(i),
                                  {Value::integer(static_cast<std::int64_t>(i)), std::move(blob)}));
  }
  for (std::size_t r = 0; r < n; ++r) {
    const auto& [rowid, v] = rows[r];
    const std::size_t list = final_lists[r];
    QV_TRY(Value blob, blob_value(bytes_of(v)));
    QV_TRY_VOID(tables_.write_row(host, "row", rowid,
                                  {Value::integer(rowid), Value::integer(static_cast<std::int64_t>(list)), std::move(blob)}));
  }
  // The counters restart from the number of vectors just filed, so the next training is due at
  // twice that.
  built_ = n;
  rows_ = n;
  loaded_ = true;
  // The copy still has the old centroids and lists. Dropping it makes pointers obtained earlier
  // from lists() invalid, so none may be used after train.
  lists_.reset();
  return write_config(host);
}

// Rows lie back to back in one flat array, row i starting at i * dims, with rowids and norms
// parallel to it. The caller must remove an existing entry of the same rowid first, because
// list_of remembers one list per rowid.
void IvfFlatLists::add(std::int64_t rowid, std::size_t list, const std::vector<float>& v) {
  if (lists.size() <= list) lists.resize(list + 1);
  List& into = lists[list];
  double norm = 0;
  for (std::size_t i = 0; i < dims; ++i) {
    // Each row takes exactly dims floats: a shorter vector is padded with zeros and a longer one
    // cut, or the offsets of later rows would shift.
    const float x = i < v.size() ? v[i] : 0.0f;
    into.vectors.push_back(x);
    norm += static_cast<double>(x) * x;
  }
  into.rowids.push_back(rowid);
  // This is the squared length; no root is taken.
  into.norms.push_back(norm);
  list_of[rowid] = list;
}

// An unknown rowid is ignored, so callers need not check first. Removing 7 from rowids 7, 8, 9
// leaves 9, 8, with norms and vectors moved alike, so the order within a list is not kept.
void IvfFlatLists::remove(std::int64_t rowid) {
  const auto found = list_of.find(rowid);
  if (found == list_of.end()) return;
  // The list must be taken before the erase, which invalidates the iterator.
  List& from = lists[found->second];
  list_of.erase(found);
  const auto at = std::find(from.rowids.begin(), from.rowids.end(), rowid);
  if (at == from.rowids.end()) return;
  // The last row takes the place of the one removed.
  const std::size_t i = static_cast<std::size_t>(at - from.rowids.begin());
  const std::size_t last = from.rowids.size() - 1;
  from.rowids[i] = from.rowids[last];
  from.norms[i] = from.norms[last];
  std::copy_n(from.vectors.begin() + static_cast<std::ptrdiff_t>(last * dims), dims,
              from.vectors.begin() + static_cast<std::ptrdiff_t>(i * dims));
  from.rowids.pop_back();
  from.norms.pop_back();
  from.vectors.resize(last * dims);
}

// Returns the memory copy, building it from the shadow tables on first use. The pointer belongs to
// the table and holds until train or a rollback resets it.
Result<const IvfFlatLists*> IvfFlatTable::lists(ModuleHost& host) {
  if (lists_) return lists_.get();
  auto held = std::make_unique<IvfFlatLists>();
  held->dims = static_cast<std::size_t>(options_.dims);
  QV_TRY(held->centroids, read_centroids(host, tables_));
  held->lengths = lengths_of(held->centroids);
  // At least one list exists even without centroids, which gives update's fallback to list 0 a
  // place.
  held->lists.resize(std::max<std::size_t>(1, held->centroids.size()));
  // A row filed in no list of these centroids goes to one past them, which
  // is read only when there are no centroids.
  const std::size_t unfiled = held->lists.size();
  QV_TRY(const std::uint32_t root, tables_.root_id("row"));
  QV_TRY(shadow::ShadowStore* const store, shadow::store_of(host));
  QV_TRY_VOID(store->scan(root, [&](std::int64_t rowid, const shadow::Row& row) -> Result<bool> {
    if (row.size() < 3 || !row[1].is_integer() || !row[2].has_bytes()) return true;
    const std::int64_t list = row[1].as_integer();
    // With 4 centroids, stored numbers 0 to 3 keep their list, while -1 or 9 goes to slot 4, which
    // add creates when needed.
    const std::size_t slot =
        list >= 0 && static_cast<std::uint64_t>(list) < unfiled ? static_cast<std::size_t>(list) : unfiled;
    held->add(rowid, slot, floats_of(row[2].span()));
    return true;
  }));
  // Kept only after both tables were read without error, so a failure never leaves a partial copy
  // behind.
  lists_ = std::move(held);
  return lists_.get();
}

// The copy and the counters may include writes that were just undone. Both are loaded again from
// the shadow tables when next needed.
void IvfFlatTable::forget() {
  lists_.reset();
  loaded_ = false;
}

Result<void> IvfFlatTable::rollback(ModuleHost&) {
  forget();
  return {};
}

// The copy does not record which savepoint a change belongs to, so it is dropped whole whatever
// the number.
Result<void> IvfFlatTable::rollback_to(ModuleHost&, std::int32_t) {
  forget();
  return {};
}

Result<void> IvfFlatCursor::filter(ModuleHost& host, const FilterRequest& request) {
  hits_.clear();
  position_ = 0;
  std::uint64_t k = 1;
  std::optional<std::vector<float>> query;
  for (const Value& v : request.arguments) {
    // An absent k, or one below 2, asks for a single hit.
    if (v.is_integer()) k = v.as_integer() >= 2 ? static_cast<std::uint64_t>(v.as_integer()) : 1;
    if (v.is_blob()) query = floats_of(v.span());
  }
  // A missing query vector or one of another width gives no rows, whereas update reports a wrong
  // width as an error.
  if (!query || query->size() != options_.dims) return {};
  QV_TRY(const IvfFlatLists* held, table_.lists(host));
  const std::vector<std::vector<float>>& centroids = held->centroids;
  std::vector<std::pair<double, std::size_t>> order;
  // All centroids are compared, and only the rows of the closest lists are read afterwards. A
  // nearby row filed in an unprobed list is therefore missed, which is the price of the speed.
  // Equal distances are ordered by list number.
  for (std::size_t i = 0; i < centroids.size(); ++i) order.emplace_back(cosine_distance(*query, centroids[i]), i);
  std::sort(order.begin(), order.end());
  std::vector<std::size_t> probed;
  // There can be fewer centroids than probes: 8 probes over 3 centroids read 3 lists.
  const std::size_t probes = static_cast<std::size_t>(std::min<std::uint64_t>(options_.probes, order.size()));
  for (std::size_t i = 0; i < probes; ++i) probed.push_back(order[i].second);
  // Without centroids every list is read, that of rows filed nowhere too.
  if (centroids.empty()) {
    for (std::size_t i = 0; i < held->lists.size(); ++i) probed.push_back(i);
  }
  std::vector<ivfflat::RowList> read;
  for (const std::size_t list : probed) {
    if (list >= held->lists.size()) continue;
    const IvfFlatLists::List& rows = held->lists[list];
    read.push_back({rows.vectors, rows.norms, rows.rowids});
  }
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX));
  // Only the rowids are kept, in the order returned; the distance is dropped.
  for (const auto& [distance, rowid] : ivfflat::nearest_rows(read, *query, wanted)) hits_.push_back(rowid);
  return {};
}

Result<void> IvfFlatCursor::next() {
  if (position_ < SIZE_MAX) ++position_;
  return {};
}

// The body column gives the rowid of the hit as text. The other columns, rank included, read as
// NULL.
Result<Value> IvfFlatCursor::column(ModuleHost&, std::size_t index) {
  if (eof() || index != 0) return Value::null();
  return Value::owned_text(std::to_string(hits_[position_]));
}

Result<std::int64_t> IvfFlatCursor::rowid() {
  // A rowid has no NULL to fall back on, so reading past the end is an error here, unlike in
  // column.
  if (eof()) return fail(DbError::detailed(code::kMisuse, "ivfflat: the cursor is past its last hit"));
  return hits_[position_];
}

}  // namespace qv::vtab
