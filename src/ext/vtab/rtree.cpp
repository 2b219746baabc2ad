/*
 * Implements R-tree tables, and geopoly tables as a two-dimensional case of them, over three
 * shadow tables: nodes, the leaf of each rowid, and the parent of each node. Table and cursors
 * share one RTreeBuffer, through which node reads and writes pass, so a scan sees writes not yet
 * synced. Node 1 is the root and every walk starts there. A write turns its values into a box,
 * descends to a leaf while widening boxes, and splits full nodes upwards. filter collects all
 * matching entries at once, and column reads from that list.
 */
#include "ext/vtab/rtree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "scalar/geopoly.h"

namespace qv::vtab {

namespace {

using rtree::RTreeEntry;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Stays at the maximum instead of overflowing; for a row id, check_unused then reports the clash
// if that id is taken.
std::int64_t plus_one(std::int64_t v) { return v == kMaxI64 ? v : v + 1; }

// Boxes are flat lists of minimum and maximum per dimension. The result is how much the entry's
// volume would grow to take in the box: for 0..2 by 0..2 and a box 1..3 by 1..3 it is 4 * 4 - 3 *
// 3 = 7.
double enlargement(const std::vector<double>& entry, const std::vector<double>& box) {
  const std::size_t pairs = std::min(entry.size(), box.size()) / 2;
  if (pairs == 0) return 0;
  double before = 1;
  double after = 1;
  for (std::size_t k = 0; k < pairs; ++k) {
    const double lo = std::isnan(entry[2 * k]) ? box[2 * k] : std::fmin(entry[2 * k], box[2 * k]);
    const double hi = std::isnan(entry[2 * k + 1]) ? box[2 * k + 1] : std::fmax(entry[2 * k + 1], box[2 * k + 1]);
    // The 1 added to each side keeps a flat box from making the whole product zero. For 0..0 by
    // 0..4 growing to 0..0 by 0..6 the growth is 7 - 5 = 2, where plain areas would both be 0.
    after *= std::fmax(hi - lo, 0.0) + 1;
    before *= std::fmax(entry[2 * k + 1] - entry[2 * k], 0.0) + 1;
  }
  return after - before;
}

void widen(std::vector<double>& entry, const std::vector<double>& box) {
  const std::size_t pairs = std::min(entry.size(), box.size()) / 2;
  for (std::size_t k = 0; k < pairs; ++k) {
    // A NaN bound compares false with everything, so it is tested for and replaced outright.
    if (std::isnan(entry[2 * k]) || box[2 * k] < entry[2 * k]) entry[2 * k] = box[2 * k];
    if (std::isnan(entry[2 * k + 1]) || box[2 * k + 1] > entry[2 * k + 1]) entry[2 * k + 1] = box[2 * k + 1];
  }
}

DbError missing_node(std::int64_t n) {
  return DbError::detailed(code::kError, "rtree node " + std::to_string(n) + " is missing");
}

std::int64_t saturating_truncate(double x) {
  if (std::isnan(x)) return 0;
  // This literal rounds to 2^63 - 1024, the largest double below 2^63, so anything above it is out
  // of range for the cast. The lower limit is exactly -2^63, which still converts. Casting a NaN
  // or an out-of-range double would be undefined.
  if (x > 9.223372036854775e18) return kMaxI64;
  if (x < -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// One character per comparison, written by best_index and read back by RTreeCursor::filter; the
// two must agree. 0 marks an operator the search can't use.
char op_char(ConstraintOp op) {
  switch (op) {
    case ConstraintOp::Eq: return '=';
    case ConstraintOp::Gt: return '>';
    case ConstraintOp::Le: return 'L';
    case ConstraintOp::Lt: return '<';
    case ConstraintOp::Ge: return 'G';
    default: return 0;
  }
}

// A geopoly table's columns: _shape, then one per argument with a token.
rtree::ParsedColumns geopoly_columns(const std::vector<std::string>& arguments) {
  rtree::ParsedColumns out;
  out.auxiliary.push_back("_shape");
  for (const std::string& argument : arguments) {
    std::size_t begin = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (begin < argument.size() && space(argument[begin])) ++begin;
    // The name is the first word of the argument: "label TEXT" gives label, and a blank argument
    // gives no column.
    std::size_t end = begin;
    while (end < argument.size() && !space(argument[end])) ++end;
    if (end > begin) out.auxiliary.push_back(argument.substr(begin, end - begin));
  }
  return out;
}

}  // namespace

// Used by both shadow_tables and connect, so the number of auxiliary columns in the stored rowid
// table matches the one the table works with.
static Result<rtree::ParsedColumns> parse_columns(const ModuleArguments& arguments, bool geopoly) {
  if (geopoly) return geopoly_columns(arguments.arguments);
  return rtree::parse_arguments(arguments.arguments);
}

Result<std::vector<ShadowTableSpec>> RTreeModule::shadow_tables(const ModuleArguments& arguments) const {
  QV_TRY(const rtree::ParsedColumns parsed, parse_columns(arguments, geopoly_));
  std::string rowid = "CREATE TABLE \"%_rowid\"(rowid INTEGER PRIMARY KEY, nodeno INTEGER";
  // Auxiliary value i is column a{i}, which comes after rowid and nodeno and so sits at position i
  // + 2 of a stored row; RTreeCursor::column relies on that.
  for (std::size_t i = 0; i < parsed.auxiliary.size(); ++i) rowid += ", a" + std::to_string(i);
  rowid += ")";
  return std::vector<ShadowTableSpec>{
      {"node", "CREATE TABLE \"%_node\"(nodeno INTEGER PRIMARY KEY, data BLOB)", std::nullopt},
      {"rowid", std::move(rowid), std::nullopt},
      {"parent", "CREATE TABLE \"%_parent\"(nodeno INTEGER PRIMARY KEY, parentnode INTEGER)", std::nullopt},
  };
}

Result<std::unique_ptr<VirtualTable>> RTreeModule::connect(const ModuleArguments& arguments, bool create) const {
  QV_TRY(const rtree::ParsedColumns parsed, parse_columns(arguments, geopoly_));
  QV_TRY(shadow::ShadowTables tables, shadow::ShadowTables::of(arguments, {"node", "rowid", "parent"}));
  TableDeclaration declaration;
  // In a geopoly table every declared column is auxiliary, _shape being number 0. The box has two
  // dimensions and is not visible as columns.
  if (geopoly_) {
    for (const std::string& column : parsed.auxiliary) declaration.columns.push_back(DeclaredColumn::visible(column));
    return std::unique_ptr<VirtualTable>(std::make_unique<RTreeTable>(std::move(declaration), "rowid", 2,
                                                                      parsed.auxiliary.size(), false, true,
                                                                      std::move(tables), create));
  }
  declaration.columns.push_back(DeclaredColumn::typed(DeclaredColumn::visible(parsed.columns[0]), "INTEGER"));
  for (std::size_t i = 1; i < parsed.columns.size(); ++i) {
    declaration.columns.push_back(
        DeclaredColumn::typed(DeclaredColumn::visible(parsed.columns[i]), integer_ ? "INT" : "REAL"));
  }
  for (const std::string& aux : parsed.auxiliary) declaration.columns.push_back(DeclaredColumn::visible(aux));
  // One id column is followed by a minimum and a maximum per dimension, so 5 columns give d = 2.
  const std::size_t d = (parsed.columns.size() - 1) / 2;
  return std::unique_ptr<VirtualTable>(std::make_unique<RTreeTable>(std::move(declaration), parsed.columns[0], d,
                                                                    parsed.auxiliary.size(), integer_, false,
                                                                    std::move(tables), create));
}

// The buffer takes the handle by move after tables_ has copied it. Members are initialised in the
// order the class declares them, so tables_ must be declared before buffer_.
RTreeTable::RTreeTable(TableDeclaration declaration, std::string id_name, std::size_t d, std::size_t auxiliary_count,
                       bool integer, bool geopoly, shadow::ShadowTables tables, bool needs_root)
    : declaration_(std::move(declaration)),
      id_name_(std::move(id_name)),
      d_(d),
      auxiliary_count_(auxiliary_count),
      integer_(integer),
      geopoly_(geopoly),
      tables_(tables),
      needs_root_(needs_root),
      buffer_(std::make_shared<rtree::RTreeBuffer>(std::move(tables), auxiliary_count)) {}

// ---- queries -------------------------------------------------------------------

Result<void> RTreeTable::best_index(IndexQuery& query) {
  // Equality on the rowid (column -1) wins over any range, since it leads to one leaf without a
  // walk. Its index number is 1; 2 means a range search and 0 a full scan.
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const IndexConstraint& c = query.constraints[i];
    if (c.usable && c.op == ConstraintOp::Eq && c.column == -1) {
      query.use_constraint(i, true);
      query.index_number = 1;
      query.index_string.clear();
      query.estimated_cost = 1.0;
      query.estimated_rows = 1;
      return {};
    }
  }
  // Each usable range term adds two characters, operator and column: column 1 >= x with column 2
  // <= y gives "G1L2", and filter matches the pairs to its arguments by position. Geopoly tables
  // skip this loop.
  std::string pairs;
  int used = 0;
  for (std::size_t i = 0; i < query.constraints.size() && !geopoly_; ++i) {
    const IndexConstraint& c = query.constraints[i];
    const char op = op_char(c.op);
    if (!c.usable || op == 0 || c.column < 1 || c.column > static_cast<std::int32_t>(2 * d_)) continue;
    query.use_constraint(i, false);
    pairs += op;
    // Columns 9 and 10 are the two bounds of the fifth dimension. filter maps both to the same
    // dimension, so a single digit serves for either.
    pairs += c.column >= 9 ? '9' : static_cast<char>('0' + c.column);
    ++used;
  }
  if (used > 0) {
    query.index_number = 2;
    query.index_string = std::move(pairs);
    // Each term halves the estimate: one gives 500, two give 250, and from ten on it stays at 1.
    query.estimated_cost = std::max(1000.0 / std::ldexp(1.0, used), 1.0);
    query.estimated_rows = static_cast<std::int64_t>(query.estimated_cost);
    return {};
  }
  query.index_number = 0;
  query.estimated_cost = 2000000;
  query.estimated_rows = 1000;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> RTreeTable::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<RTreeCursor>(buffer_, d_, integer_, geopoly_));
}

// Builds the complete result before returning. Entries are copied out of their nodes, so next and
// column do not go back to the tree, except that auxiliary values are looked up by id when asked
// for.
Result<void> RTreeCursor::filter(ModuleHost& host, const FilterRequest& request) {
  results_.clear();
  position_ = 0;
  if (request.index_number == 1) {
    // A rowid that is not an integer matches no row. Otherwise the rowid table names the leaf, and
    // the matching entry is picked out of it.
    if (request.arguments.empty() || !request.arguments[0].is_integer()) return {};
    const std::int64_t r = request.arguments[0].as_integer();
    QV_TRY(const std::optional<std::int64_t> n, buffer_->node_of_rowid(host, r));
    if (!n) return {};
    QV_TRY(const std::optional<ByteVec> blob, buffer_->read_node(host, *n));
    if (!blob) return {};
    for (RTreeEntry& e : rtree::decode_node(*blob, d_)) {
      if (e.id == r) results_.push_back(std::move(e));
    }
    return {};
  }
  // One open interval per dimension; terms can only narrow it. With no terms it spans everything.
  std::vector<double> lo(d_, -HUGE_VAL);
  std::vector<double> hi(d_, HUGE_VAL);
  const std::string& pairs = request.index_string;
  for (std::size_t i = 0; 2 * i + 1 < pairs.size() && i < request.arguments.size(); ++i) {
    const char op = pairs[2 * i];
    const char column = pairs[2 * i + 1];
    const double x = rtree::coordinate_of(&request.arguments[i], integer_, rtree::Bound::Plain);
    const int t = column < '0' ? 0 : column - '0';
    if (column <= '0' || t > static_cast<int>(2 * d_)) continue;
    // Both columns of a dimension narrow the same interval: columns 1 and 2 give k = 0, columns 3
    // and 4 give k = 1. The test below is for overlap, so strict and non-strict operators are
    // treated alike, and a row can be returned that fails the comparison itself: minimum >= 5 also
    // lets the box 3..8 through.
    const std::size_t k = static_cast<std::size_t>(t - 1) / 2;
    if (op == '=') {
      lo[k] = std::fmax(lo[k], x);
      hi[k] = std::fmin(hi[k], x);
    } else if (op == '<' || op == 'L') {
      hi[k] = std::fmin(hi[k], x);
    } else if (op == '>' || op == 'G') {
      lo[k] = std::fmax(lo[k], x);
    }
  }
  const bool region = request.index_number == 2;
  std::vector<std::int64_t> stack{1};
  while (!stack.empty()) {
    const std::int64_t n = stack.back();
    stack.pop_back();
    QV_TRY(const std::optional<ByteVec> blob, buffer_->read_node(host, n));
    // A missing node is passed over here, while insert_entry treats a missing child as an error
    // and integrity reports it.
    if (!blob) continue;
    const bool leaf = rtree::height_of(*blob) == 0;
    for (RTreeEntry& e : rtree::decode_node(*blob, d_)) {
      if (region) {
        bool miss = false;
        const std::size_t pairs_here = std::min(d_, e.corners.size() / 2);
        for (std::size_t k = 0; k < pairs_here && !miss; ++k) {
          // The same test prunes subtrees and filters rows: an interior box covers everything
          // below it, so a miss there rules out the whole subtree. Touching bounds count as
          // overlap.
          miss = lo[k] > e.corners[2 * k + 1] || e.corners[2 * k] > hi[k];
        }
        if (miss) continue;
      }
      if (leaf) {
        results_.push_back(std::move(e));
      } else {
        stack.push_back(e.id);
      }
    }
  }
  // The stack visits nodes in an order set by the tree's shape; sorting gives rows by ascending
  // id.
  std::stable_sort(results_.begin(), results_.end(),
                   [](const RTreeEntry& a, const RTreeEntry& b) { return a.id < b.id; });
  return {};
}

Result<void> RTreeCursor::next() {
  if (position_ < SIZE_MAX) ++position_;
  return {};
}

// Columns are the id, then 2 * d_ corners, then the auxiliary values; a geopoly table has just the
// last group. With d = 2, index 5 is auxiliary value 0.
Result<Value> RTreeCursor::column(ModuleHost& host, std::size_t index) {
  if (eof()) return Value::null();
  const RTreeEntry& e = results_[position_];
  if (!geopoly_ && index == 0) return Value::integer(e.id);
  if (!geopoly_ && index <= 2 * d_) {
    if (index - 1 >= e.corners.size()) return Value::null();
    const double corner = e.corners[index - 1];
    return integer_ ? Value::integer(saturating_truncate(corner)) : Value::real(corner);
  }
  const std::size_t a = geopoly_ ? index : index - 2 * d_ - 1;
  // Buffered values are newer than the stored row, so they are asked for first.
  if (const std::optional<std::vector<Value>> aux = buffer_->aux_of(e.id)) {
    return a < aux->size() ? (*aux)[a] : Value::null();
  }
  QV_TRY(const std::optional<shadow::Row> row, buffer_->tables().read_row(host, "rowid", e.id));
  if (!row || a + 2 >= row->size()) return Value::null();
  return (*row)[a + 2];
}

// Walks the tree from the root and checks it against the other two shadow tables: each leaf
// entry's rowid must name this leaf, and each child must name this node as its parent. Findings
// are gathered and joined, so one damaged node does not hide the rest.
Result<std::optional<std::string>> RTreeTable::integrity(ModuleHost& host) {
  std::vector<std::string> problems;
  std::vector<std::int64_t> stack{1};
  while (!stack.empty()) {
    const std::int64_t n = stack.back();
    stack.pop_back();
    QV_TRY(const std::optional<ByteVec> blob, buffer_->read_node(host, n));
    if (!blob) {
      problems.push_back("node " + std::to_string(n) + " is missing");
      continue;
    }
    const std::size_t count = rtree::count_of(*blob);
    const bool leaf = rtree::height_of(*blob) == 0;
    const std::size_t cap = rtree::capacity(blob->size(), d_);
    // A count beyond what the page can hold can't be trusted for reading cells, so the node is
    // reported and its subtree is not visited.
    if (count > cap) {
      problems.push_back("node " + std::to_string(n) + " claims " + std::to_string(count) + " cells of " +
                         std::to_string(cap));
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<RTreeEntry> e = rtree::decode_entry(*blob, i, d_);
      if (!e) continue;
      if (leaf) {
        QV_TRY(const std::optional<std::int64_t> at, buffer_->node_of_rowid(host, e->id));
        // An absent record compares unequal to n as well, so it is reported the same way.
        if (at != n) problems.push_back("row " + std::to_string(e->id) + " is not recorded in node " + std::to_string(n));
      } else {
        QV_TRY(const std::optional<std::int64_t> parent, buffer_->parent_of(host, e->id));
        if (parent != n) {
          problems.push_back("node " + std::to_string(e->id) + " does not record node " + std::to_string(n) +
                             " as its parent");
        }
        stack.push_back(e->id);
      }
    }
  }
  if (problems.empty()) return std::optional<std::string>{};
  std::string report = problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) report += "; " + problems[i];
  return std::optional<std::string>(std::move(report));
}

// ---- transactions --------------------------------------------------------------

Result<void> RTreeTable::begin(ModuleHost& host) {
  // needs_root_ comes from the create flag of connect. The root is written here as a zeroed page,
  // which is a leaf at height 0 with no entries, because insert_entry needs node 1 to exist.
  if (!needs_root_) return {};
  needs_root_ = false;
  const std::size_t size = buffer_->node_size(host, d_);
  return buffer_->write_node(1, ByteVec(size, 0));
}

Result<void> RTreeTable::sync(ModuleHost& host) { return buffer_->sync(host); }

Result<void> RTreeTable::rollback(ModuleHost&) {
  // Drops the buffered writes, so later reads come from the shadow tables again.
  buffer_->clear();
  return {};
}

Result<void> RTreeTable::rollback_to(ModuleHost&, std::int32_t) {
  buffer_->clear();
  return {};
}

void RTreeTable::external_change() { buffer_->clear(); }

// ---- writes --------------------------------------------------------------------

Result<std::vector<double>> RTreeTable::box_of(const std::vector<Value>& values) const {
  // Yields minimum and maximum per dimension in the order the tree uses. For geopoly that is min
  // x, max x, min y, max y.
  if (geopoly_) {
    const IndexedShape shape = Polygon::parse_for_index(values.empty() ? nullptr : &values[0]);
    if (shape.kind == ShapeKind::Malformed) {
      return fail(DbError::detailed(code::kConstraint, "_shape does not contain a valid polygon"));
    }
    // A value that is not a polygon is still accepted as a row, with a box of zeros; a malformed
    // one fails the statement.
    if (shape.kind == ShapeKind::NotAPolygon || !shape.polygon) return std::vector<double>(4, 0.0);
    const BoundingBox b = shape.polygon->bounds();
    return std::vector<double>{b.min_x, b.max_x, b.min_y, b.max_y};
  }
  std::vector<double> box(2 * d_);
  for (std::size_t i = 0; i < d_; ++i) {
    // The id is value 0, so dimension i has its bounds at 1 + 2i and 2 + 2i. A value the statement
    // lacks is passed on as a null pointer.
    const Value* lo_value = 1 + 2 * i < values.size() ? &values[1 + 2 * i] : nullptr;
    const Value* hi_value = 2 + 2 * i < values.size() ? &values[2 + 2 * i] : nullptr;
    const double lo = rtree::coordinate_of(lo_value, integer_, rtree::Bound::Lower);
    const double hi = rtree::coordinate_of(hi_value, integer_, rtree::Bound::Upper);
    // Equal bounds are allowed, which makes a point a valid box.
    if (lo > hi) {
      return fail(DbError::detailed(code::kConstraint, "rtree constraint failed: a minimum is greater than its maximum"));
    }
    box[2 * i] = lo;
    box[2 * i + 1] = hi;
  }
  return box;
}

Result<std::int64_t> RTreeTable::new_rowid(ModuleHost& host) {
  // Looks at both the stored and the buffered ids, as rows written since the last sync may be in
  // the buffer alone: stored 7 and buffered 9 give 10. An empty table starts at 1.
  std::int64_t stored = 0;
  if (auto largest = tables_.max_rowid(host, "rowid")) stored = *largest;
  const std::int64_t buffered = buffer_->max_rowid().value_or(0);
  return plus_one(std::max(stored, buffered));
}

Result<void> RTreeTable::check_unused(ModuleHost& host, std::int64_t rowid) {
  QV_TRY(const std::optional<std::int64_t> leaf, buffer_->node_of_rowid(host, rowid));
  if (leaf) return fail(DbError::detailed(code::kConstraint, "UNIQUE constraint failed: " + id_name_));
  return {};
}

void RTreeTable::store_aux(std::int64_t rowid, const std::vector<Value>& values) {
  if (auxiliary_count_ == 0) return;
  std::vector<Value> aux;
  // Skips the id and the corners of an R-tree row; a geopoly row has auxiliary values from the
  // start.
  for (std::size_t i = geopoly_ ? 0 : 2 * d_ + 1; i < values.size() && aux.size() < auxiliary_count_; ++i) {
    aux.push_back(*values[i].into_owned());
  }
  // Pads a short row, so the buffered list has one entry per auxiliary column.
  aux.resize(auxiliary_count_);
  buffer_->store_aux(rowid, std::move(aux));
}

// Box and rowid are checked before anything is changed, so a constraint failure leaves the tree as
// it was. Deletes, and updates whose old rowid is not an integer, return no rowid.
Result<std::optional<std::int64_t>> RTreeTable::update(ModuleHost& host, const RowChange& change) {
  if (const auto* del = std::get_if<RowDelete>(&change)) {
    if (del->rowid.is_integer()) QV_TRY_VOID(delete_rowid(host, del->rowid.as_integer()));
    return std::optional<std::int64_t>{};
  }
  if (const auto* ins = std::get_if<RowInsert>(&change)) {
    std::int64_t rowid = 0;
    if (ins->rowid.is_integer()) {
      rowid = ins->rowid.as_integer();
    } else if (!geopoly_ && !ins->values.empty() && ins->values[0].is_integer()) {
      rowid = ins->values[0].as_integer();
    } else {
      QV_TRY(rowid, new_rowid(host));
    }
    QV_TRY(const std::vector<double> box, box_of(ins->values));
    QV_TRY_VOID(check_unused(host, rowid));
    store_aux(rowid, ins->values);
    QV_TRY_VOID(insert_entry(host, box, rowid));
    return std::optional<std::int64_t>(rowid);
  }
  const auto& upd = std::get<RowUpdate>(change);
  if (!upd.old_rowid.is_integer()) return std::optional<std::int64_t>{};
  const std::int64_t old_rowid = upd.old_rowid.as_integer();
  const std::int64_t rowid = upd.new_rowid.is_integer() ? upd.new_rowid.as_integer() : old_rowid;
  QV_TRY(const std::vector<double> box, box_of(upd.values));
  // An unchanged rowid is skipped, since the row being updated would itself count as a duplicate.
  if (rowid != old_rowid) QV_TRY_VOID(check_unused(host, rowid));
  store_aux(rowid, upd.values);
  QV_TRY_VOID(delete_rowid(host, old_rowid));
  QV_TRY_VOID(insert_entry(host, box, rowid));
  return std::optional<std::int64_t>(rowid);
}

// Removes the entry from its leaf and forgets the rowid's leaf. The boxes above are not shrunk and
// an emptied leaf stays in place: searches may visit more nodes than needed, but still find every
// remaining row.
Result<void> RTreeTable::delete_rowid(ModuleHost& host, std::int64_t rowid) {
  QV_TRY(const std::optional<std::int64_t> n, buffer_->node_of_rowid(host, rowid));
  if (!n) return {};
  QV_TRY(std::optional<ByteVec> blob, buffer_->read_node(host, *n));
  if (!blob) return {};
  std::vector<RTreeEntry> entries = rtree::decode_node(*blob, d_);
  std::erase_if(entries, [rowid](const RTreeEntry& e) { return e.id == rowid; });
  const std::uint16_t height = rtree::height_of(*blob);
  // Clears the cells but not the 4-byte header, so no bytes of the removed entry remain behind the
  // shorter list.
  if (blob->size() > 4) std::fill(blob->begin() + 4, blob->end(), std::uint8_t{0});
  rtree::encode_node(*blob, height, entries);
  QV_TRY_VOID(buffer_->write_node(*n, std::move(*blob)));
  return buffer_->clear_rowid(rowid);
}

// Goes down from the root to a leaf, at each level into the child whose box grows least. That
// child's box is widened on the way, before the row is placed, so that each ancestor covers the
// new row; without it a range search would prune the path to it.
Result<void> RTreeTable::insert_entry(ModuleHost& host, const std::vector<double>& box, std::int64_t rowid) {
  const std::size_t size = buffer_->node_size(host, d_);
  const std::size_t cap = rtree::capacity(size, d_);
  std::int64_t n = 1;
  for (;;) {
    QV_TRY(std::optional<ByteVec> blob, buffer_->read_node(host, n));
    // A missing root leaves the loop and is reported by insert_into_node, which reads the node
    // again.
    if (!blob) {
      // A child named by an interior entry that is not there: the tree is damaged.
      if (n != 1) return fail(missing_node(n));
      break;
    }
    if (rtree::height_of(*blob) == 0) break;
    std::vector<RTreeEntry> entries = rtree::decode_node(*blob, d_);
    if (entries.empty()) break;
    std::size_t chosen = 0;
    double best = enlargement(entries[0].corners, box);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const double grow = enlargement(entries[i].corners, box);
      // Strictly less, so the earliest of equal candidates wins: growths of 7, 0 and 0 choose
      // index 1.
      if (grow < best) {
        best = grow;
        chosen = i;
      }
    }
    const std::int64_t child = entries[chosen].id;
    for (RTreeEntry& e : entries) {
      if (e.id == child) widen(e.corners, box);
    }
    rtree::encode_node(*blob, rtree::height_of(*blob), entries);
    QV_TRY_VOID(buffer_->write_node(n, std::move(*blob)));
    n = child;
  }
  return insert_into_node(host, n, RTreeEntry{box, rowid}, size, cap, true);
}

// Adds one entry, a row or a child node, and splits the node when it no longer fits. A split hands
// the new right half to the parent through a recursive call, which may split in turn; the chain
// ends at a node with room or at the root.
Result<void> RTreeTable::insert_into_node(ModuleHost& host, std::int64_t n, RTreeEntry entry, std::size_t size,
                                          std::size_t cap, bool is_row) {
  QV_TRY(std::optional<ByteVec> blob, buffer_->read_node(host, n));
  if (!blob) return fail(missing_node(n));
  const std::uint16_t h = rtree::height_of(*blob);
  std::vector<RTreeEntry> entries = rtree::decode_node(*blob, d_);
  const std::int64_t id = entry.id;
  entries.push_back(std::move(entry));
  // Recorded against n before any split, so that later just the entries that move to another node
  // need new records.
  if (is_row) {
    QV_TRY_VOID(buffer_->set_rowid_node(id, n));
  } else {
    QV_TRY_VOID(buffer_->set_parent(id, n));
  }
  if (entries.size() <= cap) {
    rtree::encode_node(*blob, h, entries);
    return buffer_->write_node(n, std::move(*blob));
  }
  // Split along the dimension of greatest spread, by the entries' centres.
  std::size_t axis = 0;
  // A dimension whose bounds are all NaN gives a spread of minus infinity, which does not beat
  // this start value, so it is not chosen. On a tie the lower dimension stays.
  double best = -DBL_MAX;
  for (std::size_t k = 0; k < d_; ++k) {
    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    for (const RTreeEntry& e : entries) {
      const double mn = 2 * k < e.corners.size() ? e.corners[2 * k] : DBL_MAX;
      const double mx = 2 * k + 1 < e.corners.size() ? e.corners[2 * k + 1] : -DBL_MAX;
      if (!std::isnan(mn)) lo = std::min(lo, mn);
      if (!std::isnan(mx)) hi = std::max(hi, mx);
    }
    if (hi - lo > best) {
      best = hi - lo;
      axis = k;
    }
  }
  // The sum is twice the centre, which sorts the same without halving.
  auto centre = [axis](const RTreeEntry& e) {
    const double mn = 2 * axis < e.corners.size() ? e.corners[2 * axis] : 0;
    const double mx = 2 * axis + 1 < e.corners.size() ? e.corners[2 * axis + 1] : 0;
    return mn + mx;
  };
  std::vector<RTreeEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const RTreeEntry& a, const RTreeEntry& b) { return centre(a) < centre(b); });
  // The left half gets the odd one: 51 entries split into 26 and 25.
  const std::size_t right_count = sorted.size() / 2;
  const std::vector<RTreeEntry> left(sorted.begin(), sorted.end() - static_cast<std::ptrdiff_t>(right_count));
  const std::vector<RTreeEntry> right(sorted.end() - static_cast<std::ptrdiff_t>(right_count), sorted.end());
  auto fresh = [size](std::uint16_t height, const std::vector<RTreeEntry>& part) {
    ByteVec out(size, 0);
    rtree::encode_node(out, height, part);
    return out;
  };
  auto link = [&](const std::vector<RTreeEntry>& part, std::int64_t to) -> Result<void> {
    for (const RTreeEntry& e : part) {
      if (h != 0) {
        QV_TRY_VOID(buffer_->set_parent(e.id, to));
      } else {
        QV_TRY_VOID(buffer_->set_rowid_node(e.id, to));
      }
    }
    return {};
  };
  const std::int64_t n1 = plus_one(buffer_->next_node_number(host));
  // The left half keeps number n, so its entries' records stay correct. For the root this page is
  // replaced below.
  QV_TRY_VOID(buffer_->write_node(n, fresh(h, left)));
  QV_TRY_VOID(buffer_->write_node(n1, fresh(h, right)));
  QV_TRY_VOID(link(right, n1));
  const std::vector<double> left_box = rtree::union_box(left);
  const std::vector<double> right_box = rtree::union_box(right);
  // The root must stay node 1, so it is not split sideways: its left half moves to a new node as
  // well, and node 1 becomes their parent, one level higher. This is the one place where the tree
  // gains height.
  if (n == 1) {
    // Asked for after node n1 was written, so the numbering can take n1 into account; the two
    // halves need different numbers.
    const std::int64_t n2 = plus_one(buffer_->next_node_number(host));
    QV_TRY_VOID(buffer_->write_node(n2, fresh(h, left)));
    QV_TRY_VOID(link(left, n2));
    // Keeps the 16-bit height from wrapping to 0, which would mark the root as a leaf.
    const std::uint16_t up = h == 65535 ? h : static_cast<std::uint16_t>(h + 1);
    QV_TRY_VOID(buffer_->write_node(1, fresh(up, {RTreeEntry{left_box, n2}, RTreeEntry{right_box, n1}})));
    QV_TRY_VOID(buffer_->set_parent(n2, 1));
    return buffer_->set_parent(n1, 1);
  }
  QV_TRY(const std::optional<std::int64_t> parent, buffer_->parent_of(host, n));
  const std::int64_t p = parent.value_or(1);
  // Node n lost its right half, so its box is narrowed to the left one. This comes before the
  // insert below, because that may split p and move n's entry to another node, where this call
  // would miss it.
  QV_TRY_VOID(set_child_box(host, p, n, left_box));
  return insert_into_node(host, p, RTreeEntry{right_box, n1}, size, cap, false);
}

Result<void> RTreeTable::set_child_box(ModuleHost& host, std::int64_t parent, std::int64_t child,
                                       const std::vector<double>& box) {
  QV_TRY(std::optional<ByteVec> blob, buffer_->read_node(host, parent));
  // Not reported here; insert_into_node reads the same parent next and fails on it.
  if (!blob) return {};
  std::vector<RTreeEntry> entries = rtree::decode_node(*blob, d_);
  for (RTreeEntry& e : entries) {
    if (e.id == child) e.corners = box;
  }
  rtree::encode_node(*blob, rtree::height_of(*blob), entries);
  return buffer_->write_node(parent, std::move(*blob));
}

}  // namespace qv::vtab
