/*
 * Checks the database from the outside in: first the page count, then each tree's own structure,
 * then the page accounting, and last, for a full check, the index contents. Each stage returns at
 * its first error, so the later ones, which walk the same trees, run only after the structure has
 * passed. For the contents, check_index builds the entries the table's rows should produce, sorts
 * them in the index tree's key order and compares them with the stored entries in a single walk.
 * check_trees_to hands a fault on as an error, while integrity_check turns it into a result row.
 */
#include "engine/maintenance/integrity.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/errors.h"
#include "engine/maintenance/page_accounting.h"
#include "engine/maintenance/previous_key.h"
#include "engine/maintenance/state_access.h"
#include "engine/maintenance/same_values.h"
#include "sql/parse_error.h"

namespace qv::engine::maintenance {
namespace {

// The trees the check covers: every open one, or the named table's own
// tree and its indexes' trees.
std::vector<std::uint64_t> trees_to_check(DatabaseState& db, const sql::TableInfo* only) {
  if (!only) return open_tree_ids(db);
  std::vector<std::uint64_t> ids;
  auto add = [&](std::uint64_t id) {
    // Root 0, trees that are not open and repeats are left out; an index may carry the same root
    // as its table, and that tree need be checked only once.
    if (id != 0 && db.open_tree(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  };
  add(only->root);
  for (const sql::IndexInfo& index : only->indexes) add(index.root);
  std::ranges::sort(ids);
  return ids;
}

Result<void> check_structure(DatabaseState& db, const std::vector<std::uint64_t>& ids) {
  pool::Pool& pool = db.database().pool();
  for (std::uint64_t id : ids) {
    tree::PagedTree* tree = db.open_tree(id);
    if (!tree) continue;
    if (Result<void> checked = tree->check(pool); !checked) {
      DbError error = std::move(checked.error());
      // The text is built before the error is moved into with_detail, since it still reads the
      // error's old detail.
      std::string detail = tree_description(db, id, tree->root()) + ": " + std::string(error.detail());
      return fail(with_detail(std::move(error), std::move(detail)));
    }
  }
  return {};
}

// An index whose entries cannot be derived from the stored columns alone:
// partial, on an expression, or on a column the table does not store.
bool compared_with_rows(const sql::IndexInfo& index, const exec::TreeLayout& layout) {
  if (index.partial_sql) return false;
  for (const sql::IndexColumnInfo& c : index.columns) {
    const std::optional<sql::ColumnNumber> column = c.plain_column();
    if (c.expr_sql || !column || *column >= layout.column_map.size() || !layout.column_map[*column]) return false;
  }
  // True means that each key column is a plain column with a place in the table's layout. The
  // ExpectedEntries constructor relies on this when it dereferences both optionals untested.
  return true;
}

// The entries every table row should have in one index, each its key
// columns and then the row's identity, flat and in the index's key order;
// the bytes of texts and blobs are copied into chunks that never move.
class ExpectedEntries {
 public:
  ExpectedEntries() = default;
  ExpectedEntries(const sql::IndexInfo& index, const exec::TreeLayout& layout) {
    for (const sql::IndexColumnInfo& c : index.columns) positions_.push_back(*layout.column_map[*c.plain_column()]);
    // A table without identity columns still gets one trailing slot, filled with NULL, so an entry
    // is always at least one value longer than its key.
    if (layout.identity.empty()) positions_.push_back(std::nullopt);
    for (std::uint64_t at : layout.identity) positions_.push_back(at);
    width_ = positions_.size();
  }

  // The entries of every live row of the leaf, in key order; a value the
  // leaf's rows do not reach is NULL.
  Result<void> add_leaf(const tree::LeafRef& leaf) {
    columns_.clear();
    slots_.clear();
    for (const std::optional<std::uint64_t>& at : positions_) {
      // Only columns the leaf really has may be asked for; slot -1 marks the others. With
      // positions 3 and 9 and a leaf of 5 columns, columns_ becomes {3} and slots_ {0, -1}, so
      // each entry is the row's column 3 followed by NULL.
      const bool reached = at && *at < leaf.columns();
      slots_.push_back(reached ? static_cast<std::ptrdiff_t>(columns_.size()) : -1);
      if (reached) columns_.push_back(*at);
    }
    return leaf.visit_live(columns_, [&](std::span<const tree::Datum> row) -> Result<void> {
      for (std::ptrdiff_t slot : slots_) add(slot < 0 ? tree::Datum::null() : row[static_cast<std::size_t>(slot)]);
      return {};
    });
  }

  // Orders the entries as the index tree orders its keys: by their keys in
  // the tree's own byte encoding, so that comparing two is one byte compare.
  void sort(const tree::PagedTree& index_tree) {
    const std::size_t n = size();
    const std::size_t width = std::min(index_tree.key_columns(), width_);
    ByteVec keys;
    std::vector<std::pair<std::size_t, std::size_t>> at(n);
    for (std::size_t i = 0; i < n; ++i) {
      const ByteVec key = index_tree.encode_key(raw(i).first(width));
      // Offsets are noted instead of pointers because keys may move its storage as it grows.
      at[i] = {keys.size(), key.size()};
      keys.insert(keys.end(), key.begin(), key.end());
    }
    auto bytes = [&](std::size_t i) { return ByteSpan(keys.data() + at[i].first, at[i].second); };
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    std::ranges::sort(order_, [&](std::size_t a, std::size_t b) {
      const ByteSpan x = bytes(a), y = bytes(b);
      const std::size_t common = std::min(x.size(), y.size());
      // memcmp is skipped when there are no common bytes. On an equal common part the shorter key
      // comes first, and fully equal keys keep the order they were gathered in, so the result is
      // the same on every run.
      const int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
      if (c != 0) return c < 0;
      if (x.size() != y.size()) return x.size() < y.size();
      return a < b;
    });
  }

  // A default-constructed object has width 0 and counts as empty, which also avoids dividing by
  // zero.
  std::size_t size() const { return width_ == 0 ? 0 : datums_.size() / width_; }
  // The i-th entry in key order.
  std::span<const tree::Datum> at(std::size_t i) const { return raw(order_[i]); }

 private:
  std::span<const tree::Datum> raw(std::size_t i) const { return std::span(datums_).subspan(i * width_, width_); }

  // Texts and blobs are rebuilt over copied bytes, because the entries are used long after the
  // visit to the leaf they came from.
  void add(const tree::Datum& d) {
    if (!d.has_bytes()) {
      datums_.push_back(d);
      return;
    }
    const ByteSpan copied = keep(d.bytes());
    datums_.push_back(d.is_text() ? tree::Datum::text(copied) : tree::Datum::blob(copied));
  }

  ByteSpan keep(ByteSpan bytes) {
    constexpr std::size_t kChunk = 1 << 16;
    // A chunk is used only while its spare capacity holds the whole value, so the insert below
    // never reallocates and spans handed out earlier stay valid. A chunk reserves 65536 bytes, or
    // more for a larger value: one of 70000 bytes gets a chunk with room for all of it.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < bytes.size()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(kChunk, bytes.size()));
    }
    ByteVec& chunk = chunks_.back();
    const std::size_t start = chunk.size();
    chunk.insert(chunk.end(), bytes.begin(), bytes.end());
    return ByteSpan(chunk.data() + start, bytes.size());
  }

  std::vector<std::optional<std::uint64_t>> positions_;
  std::vector<std::size_t> columns_;
  std::vector<std::ptrdiff_t> slots_;
  std::size_t width_ = 0;
  std::vector<tree::Datum> datums_;
  // Filled by sort and read by at, so sort has to run after the last leaf is added and before the
  // first call of at.
  std::vector<std::size_t> order_;
  std::vector<ByteVec> chunks_;
};

Result<void> gather_rows(DatabaseState& db, tree::PagedTree& table, ExpectedEntries& entries) {
  pool::Pool& pool = db.database().pool();
  QV_TRY(std::uint64_t first, table.first_leaf(pool));
  return table.visit_from(pool, first, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY_VOID(entries.add_leaf(leaf));
    return true;
  });
}

// Names a row for an error message by the values after the key columns, joined with commas. An
// entry ("a", 7) with one key column gives "7"; NULLs, blobs and other values show as "?", as does
// an entry with no identity at all.
std::string identity_text(std::span<const tree::Datum> entry, std::size_t key_columns) {
  std::string text;
  for (std::size_t i = key_columns; i < entry.size(); ++i) {
    if (i > key_columns) text += ',';
    const tree::Datum& d = entry[i];
    if (d.is_integer()) text += std::to_string(d.as_integer());
    else if (d.is_text())
      text += sql::lossy_utf8(std::string_view(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size()));
    else text += '?';
  }
  return text.empty() ? "?" : text;
}

// One walk over the index does three jobs: it counts the entries, looks for equal neighbours in a
// unique index, and compares each entry with the expected one at the same place. The expected
// entries of the whole table are held in memory meanwhile. When the index cannot be compared with
// the rows, expected stays empty and only structure faults met on the walk and duplicates are
// reported.
Result<void> check_index(DatabaseState& db, tree::PagedTree& table, const exec::TreeLayout& layout,
                         const sql::IndexInfo& index, tree::PagedTree& index_tree) {
  const bool compare = compared_with_rows(index, layout);
  const std::string name = sql::lossy_utf8(index.name);
  const std::size_t key_columns = index.columns.size();
  ExpectedEntries expected;
  if (compare) {
    expected = ExpectedEntries(index, layout);
    QV_TRY_VOID(gather_rows(db, table, expected));
    expected.sort(index_tree);
  }
  std::uint64_t counted = 0;
  std::size_t next = 0;
  std::optional<std::size_t> mismatch;
  PreviousKey previous_key;
  std::vector<std::size_t> columns;
  QV_TRY_VOID(index_tree.visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    columns.resize(leaf.columns());
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i;
    QV_TRY_VOID(leaf.visit_live(columns, [&](std::span<const tree::Datum> entry) -> Result<void> {
      if (counted < std::numeric_limits<std::uint64_t>::max()) ++counted;
      if (index.unique) {
        const std::span<const tree::Datum> key = entry.first(std::min(key_columns, entry.size()));
        if (std::ranges::any_of(key, [](const tree::Datum& d) { return d.is_null(); })) {
          // A key containing NULL equals no other key in a unique index, so it is not compared and
          // the next key starts afresh.
          previous_key.reset();
        } else if (previous_key.present() && same_values(previous_key.get(), key)) {
          return fail(corrupt_error("non-unique entry in index " + name));
        } else {
          previous_key.set(key);
        }
      }
      // Only the first difference is noted. The walk goes on after it, so a duplicate further
      // along is still found and is reported in preference to the missing row.
      if (compare && !mismatch && next < expected.size()) {
        if (!same_values(expected.at(next), entry)) mismatch = next;
        ++next;
      }
      return {};
    }));
    // Carries the last key over to the next leaf, so that duplicates on either side of a leaf
    // boundary are noticed.
    previous_key.keep();
    return true;
  }));
  if (!compare) return {};
  // With expected keys 1, 2, 3, an index holding 1, 3 differs at the second place and row 2 is
  // reported; one holding 1, 2 ends early with next at 2, and row 3 is reported.
  if (mismatch || next < expected.size()) {
    const std::span<const tree::Datum> missing = expected.at(mismatch.value_or(next));
    return fail(corrupt_error("row " + identity_text(missing, key_columns) + " missing from index " + name));
  }
  // Reached when all expected entries matched, so a difference here means surplus entries at the
  // end: 3 expected against 4 counted.
  if (expected.size() != counted) return fail(corrupt_error("wrong # of entries in index " + name));
  return {};
}

Result<void> check_indexes(DatabaseState& db, const sql::TableInfo* only) {
  for (const DatabaseCatalog& database : db.catalog()->databases()) {
    for (const sql::TableHandle& table : database.tables) {
      if (table->kind != sql::TableKind::Table || (only && table.get() != only)) continue;
      // The trees of this database only: a temporary or attached one's lent
      // trees live in its own file and are checked there.
      if (db.owner_of_tree(table->root)) continue;
      const std::shared_ptr<const exec::TreeLayout> layout = db.layout(table->root);
      tree::PagedTree* rows = db.open_tree(table->root);
      // Tables whose layout or tree is not at hand are passed over without an error, as is the
      // catalog's own tree.
      if (!layout || !rows || table->root == paged::kCatalogTreeId) continue;
      for (const sql::IndexInfo& index : table->indexes) {
        if (index.root == 0 || index.root == table->root) continue;
        tree::PagedTree* entries = db.open_tree(index.root);
        if (!entries) continue;
        QV_TRY_VOID(check_index(db, *rows, *layout, index, *entries));
      }
    }
  }
  return {};
}

Result<void> check(DatabaseState& db, bool full, const sql::TableInfo* only) {
  QV_TRY_VOID(db.database().refuse_a_page_count_that_cannot_be_addressed());
  QV_TRY_VOID(check_structure(db, trees_to_check(db, only)));
  if (!only) {
    // The census itself is not used; the call is made for the error it may return.
    QV_TRY(PageCensus census, account_pages(db));
    (void)census;
  }
  if (!full) return {};
  return check_indexes(db, only);
}

}  // namespace

Result<void> check_trees_to(DatabaseState& db, bool full) { return check(db, full, nullptr); }

Result<std::vector<std::string>> integrity_check(DatabaseState& db, const IntegrityOptions& options) {
  const sql::TableInfo* only = nullptr;
  if (options.table) {
    only = db.catalog()->find_table(std::nullopt, sql::fold_name(*options.table));
    if (!only || (only->kind != sql::TableKind::Table && only->kind != sql::TableKind::Virtual))
      return fail(engine_error("no such table: " + *options.table));
    // A virtual table's rows live in the trees of its shadow tables: the whole database is checked.
    if (only->kind == sql::TableKind::Virtual) only = nullptr;
  }
  Result<void> checked = check(db, !options.quick, only);
  if (checked) return std::vector<std::string>{"ok"};
  // The call itself succeeds even when a fault was found, so callers have to compare the row with
  // "ok".
  return std::vector<std::string>{std::string(checked.error().message())};
}

}  // namespace qv::engine::maintenance
