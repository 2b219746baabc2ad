#include "engine/schema/bulk_insert.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/schema/index_entries.h"
#include "engine/tree_shape_note.h"
#include "engine/wal_log.h"
#include "exec/plan/run.h"
#include "exec/sort/collect.h"
#include "exec/write/bulk.h"
#include "exec/write/index_entries.h"
#include "exec/write/selected_insert.h"
#include "exec/write/unique.h"
#include "exec/write_target.h"
#include "pool/pool.h"
#include "sql/bound/bound_write.h"
#include "sql/plan/select_plan.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"
#include "tree/paged/streaming_build.h"
#include "tree/tree.h"
#include "wal/record.h"

namespace qv::engine::schema {
namespace {

namespace dml = exec::dml;
namespace bulk = exec::dml::insert::bulk;

// A tree built from entries, waiting for its catalog row.
struct FilledTree {
  std::uint64_t old_id = 0;
  std::uint64_t new_id = 0;
  tree::PagedTree tree;
};

Result<tree::PagedTree> fill(DatabaseState& db, std::uint64_t tree_id, const exec::BuiltLayout& built,
                             std::size_t keys, const IndexEntries& entries, std::span<const std::uint32_t> order) {
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  const OrderedEntries rows(entries, order);
  return tree::PagedTree::bulk_build_rows(db.database(), &log, tree_id, built.columns, keys, rows);
}

// A new tree's id, noted in the log with the tree it will replace: the load
// puts into its trees before the catalog names them, and a replay learns
// their shape from the note.
Result<std::uint64_t> take_noted_tree_id(DatabaseState& db, std::uint64_t replaces) {
  QV_TRY(txn::Transaction * txn, db.writing());
  const std::uint64_t id = db.take_tree_id();
  const ByteVec note = tree_shape_note::encode({id, replaces});
  WalLog log(*txn);
  QV_TRY_VOID(log.log_body(wal::Note{note}));
  return id;
}

// The declining answer: the rows go to the ordinary insert.
BulkLoad declined(std::vector<dml::Row> rows) {
  BulkLoad out;
  out.rows = std::move(rows);
  return out;
}

// One load: each source row is built as the row path builds it and kept flat
// as the table's entry and its entries in every index with its own tree;
// the trees are written once every row is in. A load whose rows stream in
// holds a bounded number of bytes: past its share of the cache it builds the
// index trees from what it holds and puts every later entry into them as it
// comes; the table's rows, while their rowids have risen (as they do when
// they are assigned, or when the source comes in rowid order), go on into
// leaves written as each fills, nothing of them held but the open leaf. A
// rowid that does not rise ends that build there, and it and every later row
// go into the tree it made (as all the rows after the share do when the
// rowids held did not rise). Past the share no rowid is kept: the table's
// tree answers for them. The trees stay unnamed in the catalog until the last row is in, so
// the source still sees the target as it was. A failure fails the load with
// the error the row path gives: the first row that breaks a UNIQUE rule
// among the entries held, or a later row checked against the index trees
// written. A load over rows read whole into a table with a UNIQUE index
// declines instead (the ordinary insert then reports the failure as it
// reports it row by row).
class Load {
 public:
  // None: the load declines. `streaming`: the rows come as they are made and
  // cannot be handed back.
  static Result<std::unique_ptr<Load>> start(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
                                             exec::physical::params::Params& params, bool streaming) {
    std::unique_ptr<Load> load(new Load(db, insert, view, streaming));
    const sql::TableInfo& table = *insert.table;
    Result<std::shared_ptr<const exec::TreeLayout>> layout = dml::target::table_layout(view, table);
    if (!layout) return load->give_up(std::move(layout.error()));
    load->layout_ = *layout;
    Result<dml::insert::CompiledInsert> compiled = dml::insert::compile_insert(insert, *layout, view, params);
    if (!compiled) return load->give_up(std::move(compiled.error()));
    load->compiled_ = std::move(*compiled);
    QV_TRY(load->table_built_, layouts::of_table(table));
    load->rows_.emplace(load->table_built_.columns.size(), kBulkLoadRows);
    for (std::size_t position = 0; position < table.indexes.size(); ++position) {
      const sql::IndexInfo& index = table.indexes[position];
      if (!dml::entries::has_own_tree(table, index) || index.root == 0 || index.root == table.root) continue;
      exec::BuiltLayout built = layouts::of_index(table, index);
      const std::size_t keys = built.layout.width;
      const bool computed = std::ranges::any_of(load->building_.computed,
                                                [&](const auto& c) { return c.first == position; });
      load->indexes_.push_back(
          IndexBuild{position, &index, std::move(built), IndexEntries(keys, kBulkLoadRows), computed, {}});
    }
    return load;
  }

  // False: the load declines.
  Result<bool> add(const dml::Row& source) {
    const std::size_t before = building_.rows.size();
    if (auto added = building_.add(insert_, *compiled_, view_, source); !added) return declines(std::move(added.error()));
    if (building_.rows.size() == before) return true;  // skipped
    const dml::Row row = std::move(building_.rows.back());
    building_.rows.pop_back();
    const dml::TableContext context = this->context();
    if (indexes_written_) {
      QV_TRY(bool put, put_into_indexes(context, row));
      if (!put) return false;
    } else {
      const auto position = static_cast<std::uint32_t>(added_);
      for (IndexBuild& b : indexes_) {
        if (b.computed) {
          // The building made the entry when the row belongs to the index.
          std::vector<std::vector<tree::OwnedDatum>>& made = computed_of(b);
          for (const std::vector<tree::OwnedDatum>& key : made) {
            b.entries.add_owned(key);
            b.rows_of.push_back(position);
          }
          made.clear();
          continue;
        }
        Result<std::vector<tree::OwnedDatum>> key = dml::entries::index_key(context, b.position, row);
        if (!key) return declines(std::move(key.error()));
        b.entries.add_owned(*key);
      }
    }
    const std::int64_t rowid = row[0].view().as_integer();
    if (rows_) {
      held_rising_ = held_rising_ && (!last_rowid_ || *last_rowid_ < rowid);
      rows_->add_owned(row);
    } else {
      QV_TRY_VOID(put_into_table(row, rowid));
    }
    ++added_;
    last_rowid_ = rowid;
    return true;
  }

  // A streaming load past its share of the cache writes what it holds: the
  // index entries into their trees, which take the entries after as they
  // come; the table's rows into the leaf-by-leaf build when their rowids
  // rose, else into a tree built from them, which takes the rows after.
  Result<void> keep_within_budget() {
    if (!rows_ || held_bytes() <= held_budget()) return {};
    QV_TRY(bool built, build_indexes());
    if (!built) return fail(held_collision_error());
    if (held_rising_) {
      QV_TRY_VOID(open_stream());
      if (rows_->count() > 0) streamed_last_ = rows_->value(rows_->count() - 1, 0).as_integer();
      open_rows_ = std::move(rows_);
      rows_.reset();
      QV_TRY_VOID(write_filled());
    } else {
      QV_TRY_VOID(build_table());
    }
    // The rows written answer for the rowids below the largest from now on.
    building_.keys.ask_written([this](std::int64_t rowid) { return table_holds(rowid); });
    return {};
  }

  // The rowid of the last row the row path would have written before the
  // load failed: it moves last_insert_rowid(), though the statement is undone.
  std::optional<std::int64_t> last_written_rowid() const {
    return held_failure_ ? held_failure_->rowid_before : last_rowid_;
  }

  // The error the row path gives when the source fails after the rows held:
  // a UNIQUE rule one of them broke comes first.
  DbError source_failed(DbError error) {
    if (indexes_written_) return error;
    if (std::optional<HeldCollision> found = first_held_collision()) return collision_error(*found->index->index);
    return error;
  }

  // A load that fails after writing trees gives their pages back: no catalog
  // row names them, and undoing the statement does not free them. Pages a
  // tree shares with another are left alone. The table's open build is ended
  // first, so that its pages are found as a tree's.
  Result<void> abandon() {
    if (named_) return {};
    if (stream_ && !table_tree_) QV_TRY_VOID(end_stream());
    std::vector<FilledTree> trees = std::move(index_trees_);
    index_trees_.clear();
    if (table_tree_) trees.push_back(std::move(*std::exchange(table_tree_, std::nullopt)));
    for (FilledTree& f : trees) {
      QV_TRY(std::vector<tree::OccupiedPage> pages, f.tree.pages_occupied(db_.database().pool()));
      for (const tree::OccupiedPage& p : pages)
        if (!p.shared) QV_TRY_VOID(db_.database().release(p.page, 1));
    }
    return {};
  }

  // Writes the trees and names them in the catalog; none when the load
  // declines (its pages are given back).
  Result<std::optional<Outcome>> store() {
    const sql::TableInfo& table = *insert_.table;
    if (!db_.layout(table.root)) return give_up<std::optional<Outcome>>(misuse_error("no layout for the table being built"));
    if (!indexes_written_) {
      QV_TRY(bool built, build_indexes());
      if (!built && declines_) {
        QV_TRY_VOID(abandon());
        return std::optional<Outcome>();
      }
      if (!built) return fail(held_collision_error());
    }
    if (rows_) {
      QV_TRY_VOID(build_table());
    } else {
      QV_TRY_VOID(end_stream());
    }
    std::vector<const FilledTree*> filled{&*table_tree_};
    for (const FilledTree& f : index_trees_) filled.push_back(&f);
    std::vector<std::pair<std::int64_t, paged::SchemaEntry>> rewritten;
    for (const auto& [id, entry] : db_.schema_entries()) {
      if (entry.kind != paged::SchemaKind::Table && entry.kind != paged::SchemaKind::Index) continue;
      for (const FilledTree* f : filled) {
        if (entry.tree_id != f->old_id) continue;
        paged::SchemaEntry next = entry;
        next.root = f->tree.root();
        next.first_leaf = f->tree.cached_shape() ? f->tree.cached_shape()->leftmost : f->tree.root();
        next.leaf_count = f->tree.leaf_count();
        next.row_count = f->tree.row_count();
        next.tree_id = f->new_id;
        rewritten.emplace_back(id, std::move(next));
      }
    }
    if (rewritten.size() != filled.size()) return fail(misuse_error("a rebuilt tree has no catalog row"));
    named_ = true;
    for (const auto& [id, entry] : rewritten) QV_TRY_VOID(db_.replace_entry(id, entry));
    // The empty trees stay reachable by the batch's undo until it commits.
    for (const FilledTree* f : filled) db_.catalog_trees().forget(f->old_id);
    QV_TRY_VOID(db_.load_schemas());

    const std::int64_t changes = static_cast<std::int64_t>(added_);
    if (db_.batch().access_depth <= 1) db_.counters().count_statement(changes, changes, last_rowid_);
    Outcome outcome;
    outcome.changes = changes;
    return std::optional<Outcome>(std::move(outcome));
  }

 private:
  struct IndexBuild {
    std::size_t position = 0;
    const sql::IndexInfo* index = nullptr;
    exec::BuiltLayout built;
    IndexEntries entries;
    bool computed = false;  // a partial or expression index: its entries are the building's
    std::vector<std::uint32_t> rows_of;  // a computed index's: the held row each entry is of
  };

  // The first held row that breaks a UNIQUE rule, and the rule it breaks.
  struct HeldCollision {
    std::uint32_t row = 0;
    const IndexBuild* index = nullptr;
  };
  struct HeldFailure {
    std::optional<std::int64_t> rowid_before;  // of the held row before the one failing
  };

  // The table's rows waiting for the leaf they open to fill: this many, or
  // this many bytes of their values, before the filled leaves among them are
  // written.
  static constexpr std::size_t kStreamedRows = 1024;
  static constexpr std::size_t kStreamedBytes = std::size_t{1} << 20;

  // The bytes the held entries may take before a streaming load writes its
  // index trees: a quarter of the cache, as the undo keeps, and at least 4 MiB.
  std::uint64_t held_budget() const {
    const pool::Pool& pool = db_.database().pool();
    return std::max<std::uint64_t>(std::uint64_t{4} << 20, pool.budget() * pool.page_size() / 4);
  }
  std::uint64_t held_bytes() const {
    std::uint64_t bytes = rows_ ? rows_->held_bytes() : 0;
    for (const IndexBuild& b : indexes_)
      bytes += b.entries.held_bytes() + b.rows_of.capacity() * sizeof(std::uint32_t);
    return bytes;
  }

  std::vector<std::vector<tree::OwnedDatum>>& computed_of(const IndexBuild& b) {
    return std::ranges::find(building_.computed, b.position, [](const auto& c) { return c.first; })->second;
  }

  // The error the row path gives for a row breaking the index's rule.
  DbError collision_error(const sql::IndexInfo& index) const {
    const std::int32_t code =
        index.origin == sql::IndexOrigin::PrimaryKey ? code::kConstraintPrimarykey : code::kConstraintUnique;
    const dml::Action statement = dml::action_of(insert_.conflict);
    const dml::Action mode = statement != dml::kNoAction ? statement : dml::action_of(index.conflict);
    return DbError::with_text(code, sql::dml::unique_message(*insert_.table, index)).or_unwind(dml::unwind_of(mode));
  }
  DbError held_collision_error() {
    std::optional<HeldCollision> found = first_held_collision();
    if (!found) return misuse_error("a bulk load's UNIQUE collision was not found again");
    return collision_error(*found->index->index);
  }

  // The row path inserts the rows in order and checks each new row's UNIQUE
  // indexes from the last declared to the first: the failure it reports is
  // that of the first held row equal to an earlier one in any UNIQUE index,
  // under the last declared index it is equal in.
  std::optional<HeldCollision> first_held_collision() {
    std::vector<std::vector<std::uint32_t>> repeated(indexes_.size());  // each index's rows equal to an earlier one
    std::optional<std::uint32_t> first;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      const IndexBuild& b = indexes_[i];
      if (!b.index->unique) continue;
      const tree::PagedTree shape = this->shape(b);
      const std::vector<std::uint32_t> order = b.entries.sorted_order(shape, b.built.layout.width);
      const std::size_t compared = b.index->columns.size();
      if (!b.entries.first_collision(shape, order, compared)) continue;
      // Equal entries keep the order they were added in: every one after the
      // first of its run is a row equal to an earlier one.
      for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        if (!b.entries.first_collision(shape, std::span(order).subspan(k, 2), compared)) continue;
        const std::uint32_t row = b.computed ? b.rows_of[order[k + 1]] : order[k + 1];
        repeated[i].push_back(row);
        first = first ? std::min(*first, row) : row;
      }
    }
    if (!first) return std::nullopt;
    held_failure_ = HeldFailure{*first == 0 ? std::nullopt : std::optional<std::int64_t>(rows_->value(*first - 1, 0).as_integer())};
    for (std::size_t i = indexes_.size(); i-- > 0;)
      if (std::ranges::find(repeated[i], *first) != repeated[i].end()) return HeldCollision{*first, &indexes_[i]};
    return std::nullopt;
  }

  // Whether a tree holds an entry whose first columns are the prefix.
  Result<bool> holds_prefix(tree::PagedTree& tree, std::span<const tree::OwnedDatum> prefix) {
    const std::vector<tree::Datum> datums = tree::datum::borrow_row(prefix);
    const tree::SpanBound bound{datums, true};
    bool found = false;
    QV_TRY_VOID(tree.visit_span(db_.database().pool(), bound, bound,
                                [&](const tree::LeafRef& leaf, std::uint32_t, std::uint32_t) -> Result<bool> {
                                  const tree::LeafRef ordered = tree.ordered(leaf);
                                  QV_TRY(std::vector<std::vector<tree::Datum>> rows,
                                         ordered.live_between(datums, true, datums, true));
                                  found = !rows.empty();
                                  return !found;
                                }));
    return found;
  }

  // The tree's columns of a row as the held entries keep them, NULL for the missing ones.
  static void values_of(const tree::PagedTree& into, std::span<const tree::OwnedDatum> owned,
                        std::vector<tree::Datum>& values) {
    values.clear();
    for (std::size_t c = 0; c < into.column_count(); ++c)
      values.push_back(c < owned.size() ? owned[c].view() : tree::Datum::null());
  }

  // A row's entries once the index trees are written: each checked against
  // the entries written before, then put. The trees are this statement's own
  // and unnamed until the load ends, so a rollback drops them whole: the
  // puts keep no undo.
  Result<bool> put_into_indexes(const dml::TableContext& context, const dml::Row& row) {
    // Each index's entry, the computed ones as the building made them (none
    // when the row is not in a partial index).
    std::vector<std::optional<std::vector<tree::OwnedDatum>>> keys(indexes_.size());
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      IndexBuild& b = indexes_[i];
      if (b.computed) {
        std::vector<std::vector<tree::OwnedDatum>>& made = computed_of(b);
        if (!made.empty()) keys[i] = std::move(made.back());
        made.clear();
        continue;
      }
      Result<std::vector<tree::OwnedDatum>> key = dml::entries::index_key(context, b.position, row);
      if (!key) return declines(std::move(key.error()));
      keys[i] = std::move(*key);
    }
    // The UNIQUE rules against the rows written before, in the row path's order.
    for (std::size_t i = indexes_.size(); i-- > 0;) {
      const IndexBuild& b = indexes_[i];
      if (!b.index->unique || !keys[i]) continue;
      const std::size_t compared = b.index->columns.size();
      if (compared == 0 || compared > keys[i]->size()) continue;
      const std::span<const tree::OwnedDatum> prefix = std::span(*keys[i]).first(compared);
      if (std::ranges::any_of(prefix, [](const tree::OwnedDatum& d) { return d.view().is_null(); })) continue;
      QV_TRY(bool taken, holds_prefix(index_trees_[i].tree, prefix));
      if (taken) return fail(collision_error(*b.index));
    }
    QV_TRY(txn::Transaction * txn, db_.writing());
    WalLog log(*txn, false);
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      if (!keys[i]) continue;
      tree::PagedTree& into = index_trees_[i].tree;
      values_of(into, *keys[i], values_);
      QV_TRY_VOID(into.put_new_key(db_.database(), log, values_));
    }
    return true;
  }

  // A row into the table: into the open leaf while the rowids rise, else
  // into the tree the rows before made.
  Result<void> put_into_table(const dml::Row& row, std::int64_t rowid) {
    if (!table_tree_ && streamed_last_ && rowid <= *streamed_last_) QV_TRY_VOID(end_stream());
    if (table_tree_) {
      QV_TRY(txn::Transaction * txn, db_.writing());
      WalLog log(*txn, false);
      tree::PagedTree& into = table_tree_->tree;
      values_of(into, row, values_);
      return into.put_new_key(db_.database(), log, values_);
    }
    open_rows_->add_owned(row);
    streamed_last_ = rowid;
    if (open_rows_->count() < kStreamedRows && open_rows_->held_bytes() < open_floor_ + kStreamedBytes) return {};
    return write_filled();
  }

  // The filled leaves go; the rows of the open one stay.
  Result<void> write_filled() {
    QV_TRY(txn::Transaction * txn, db_.writing());
    WalLog log(*txn);
    stream_->use_log(&log);
    QV_TRY(std::size_t taken, stream_->write_filled(AddedEntries(*open_rows_)));
    IndexEntries rest(open_rows_->width(), kStreamedRows);
    std::vector<tree::Datum> values(open_rows_->width());
    for (std::size_t r = taken; r < open_rows_->count(); ++r) {
      for (std::size_t c = 0; c < values.size(); ++c) values[c] = open_rows_->value(r, c);
      rest.add(values);
    }
    open_rows_ = std::move(rest);
    return {};
  }

  Result<void> open_stream() {
    if (stream_) return {};
    QV_TRY(txn::Transaction * txn, db_.writing());
    WalLog log(*txn);
    QV_TRY(table_id_, take_noted_tree_id(db_, insert_.table->root));
    QV_TRY(tree::StreamingBuild build,
           tree::StreamingBuild::start(db_.database(), &log, table_id_, table_built_.columns,
                                       table_built_.layout.key_columns));
    stream_.emplace(std::move(build));
    open_floor_ = IndexEntries(table_built_.columns.size(), kStreamedRows).held_bytes();
    return {};
  }

  // Ends the table's leaf-by-leaf build: its tree takes the rows after.
  Result<void> end_stream() {
    if (table_tree_ || !stream_) return {};
    QV_TRY(txn::Transaction * txn, db_.writing());
    WalLog log(*txn);
    stream_->use_log(&log);
    QV_TRY(tree::PagedTree built, stream_->finish(AddedEntries(*open_rows_)));
    table_tree_ = FilledTree{insert_.table->root, table_id_, std::move(built)};
    stream_.reset();
    open_rows_.reset();
    return {};
  }

  // Whether the table's rows written so far hold the rowid.
  Result<bool> table_holds(std::int64_t rowid) {
    QV_TRY_VOID(end_stream());
    const std::array<tree::Datum, 1> key{tree::Datum::integer(rowid)};
    return table_tree_->tree.contains(db_.database().pool(), key);
  }

  // Builds the table's tree from the held rows, in rowid order.
  Result<void> build_table() {
    const std::size_t n = rows_->count();
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (!held_rising_) std::ranges::sort(order, {}, [&](std::uint32_t r) { return rows_->value(r, 0).as_integer(); });
    QV_TRY(const std::uint64_t id, take_noted_tree_id(db_, insert_.table->root));
    QV_TRY(tree::PagedTree built, fill(db_, id, table_built_, table_built_.layout.key_columns, *rows_, order));
    table_tree_ = FilledTree{insert_.table->root, id, std::move(built)};
    rows_.reset();
    return {};
  }

  // Builds each index's tree from the held entries, letting each go once its
  // tree is written. False, with nothing written, when a UNIQUE index's
  // entries collide.
  Result<bool> build_indexes() {
    // A UNIQUE index's entries are ordered and checked before any tree is written.
    std::vector<std::optional<std::vector<std::uint32_t>>> orders(indexes_.size());
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      IndexBuild& b = indexes_[i];
      if (!b.index->unique) continue;
      const tree::PagedTree shape = this->shape(b);
      std::vector<std::uint32_t> order = b.entries.sorted_order(shape, b.built.layout.width);
      if (b.entries.first_collision(shape, order, b.index->columns.size())) return false;
      orders[i] = std::move(order);
    }
    // Each under a new id; no two are held sorted at once.
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      IndexBuild& b = indexes_[i];
      if (!orders[i]) orders[i] = b.entries.sorted_order(shape(b), b.built.layout.width);
      QV_TRY(const std::uint64_t id, take_noted_tree_id(db_, b.index->root));
      QV_TRY(tree::PagedTree index_tree, fill(db_, id, b.built, b.built.layout.width, b.entries, *orders[i]));
      index_trees_.push_back(FilledTree{b.index->root, id, std::move(index_tree)});
      orders[i].reset();
      b.entries = IndexEntries(0, 0);
      b.rows_of = {};
    }
    indexes_written_ = true;
    return true;
  }

  Load(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view, bool streaming)
      : db_(db), insert_(insert), view_(view), declines_(!streaming && bulk::has_unique_index(*insert.table)),
        building_(bulk::Building::start(*insert.table)) {}

  tree::PagedTree shape(const IndexBuild& b) const {
    return tree::PagedTree::attach(db_.database().pool(), b.index->root, 0, b.built.columns, b.built.layout.width, 0, 0);
  }
  dml::TableContext context() const {
    return dml::TableContext{insert_.table.get(), layout_, &view_, compiled_->space.get(), &compiled_->declarations};
  }
  // A failing row: a UNIQUE rule a held row broke before it comes first.
  Result<bool> declines(DbError error) {
    if (declines_) return false;
    return fail(source_failed(std::move(error)));
  }
  template <class T = std::unique_ptr<Load>>
  Result<T> give_up(DbError error) const {
    if (declines_) return T();
    return fail(std::move(error));
  }

  DatabaseState& db_;
  const sql::BoundInsert& insert_;
  WriteView& view_;
  bool declines_ = false;  // a failure hands the rows back to the ordinary insert
  std::shared_ptr<const exec::TreeLayout> layout_;
  std::optional<dml::insert::CompiledInsert> compiled_;
  bulk::Building building_;
  exec::BuiltLayout table_built_;
  std::vector<IndexBuild> indexes_;
  // The table's rows while the load holds what it built, and whether their
  // rowids rose.
  std::optional<IndexEntries> rows_;
  bool held_rising_ = true;
  std::optional<std::int64_t> last_rowid_;
  std::optional<HeldFailure> held_failure_;  // the load failed at a held row
  std::uint64_t added_ = 0;  // rows built into the load
  // The table's build while its rowids rise, the rows of its open leaf and
  // the last rowid it took.
  std::optional<tree::StreamingBuild> stream_;
  std::optional<IndexEntries> open_rows_;
  std::optional<std::int64_t> streamed_last_;
  std::size_t open_floor_ = 0;  // the bytes the open rows reserve when empty
  std::uint64_t table_id_ = 0;
  std::optional<FilledTree> table_tree_;  // once the table's build ended
  bool indexes_written_ = false;
  std::vector<FilledTree> index_trees_;  // once written: each index's, in order
  bool named_ = false;                   // the catalog names the trees
  std::vector<tree::Datum> values_;      // a row's values as a tree takes them, reused
};

// Loads rows already read.
Result<std::optional<Outcome>> store(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
                                     exec::physical::params::Params& params, const std::vector<dml::Row>& source) {
  QV_TRY(std::unique_ptr<Load> load, Load::start(db, insert, view, params, false));
  if (!load) return std::optional<Outcome>();
  for (const dml::Row& row : source) {
    Result<bool> added = load->add(row);
    if (!added) {
      (void)load->abandon();
      return fail(std::move(added.error()));
    }
    if (!*added) {
      QV_TRY_VOID(load->abandon());
      return std::optional<Outcome>();
    }
  }
  Result<std::optional<Outcome>> stored = load->store();
  if (!stored) (void)load->abandon();
  return stored;
}

// A failed streaming load's error, after the rows it wrote before the
// failing one moved last_insert_rowid() as the row path's would.
DbError failed(DatabaseState& db, const Load& load, DbError error) {
  if (db.batch().access_depth <= 1)
    if (std::optional<std::int64_t> rowid = load.last_written_rowid()) db.counters().last_insert_rowid = *rowid;
  return error;
}

// The SELECT's rows as they are made: the first kBulkLoadRows held, then,
// once that many came, each built into the load as it arrives.
class SelectedRows final : public exec::ops::collect::Sink {
 public:
  SelectedRows(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
               exec::physical::params::Params& params)
      : db_(db), insert_(insert), view_(view), params_(params) {}

  Result<bool> push(const exec::Batch& batch) override {
    for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
      QV_TRY(dml::Row row, exec::batch::owned_row(batch, r));
      if (!load_) {
        held_.push_back(std::move(row));
        if (held_.size() < kBulkLoadRows) continue;
        QV_TRY_VOID(begin());
        continue;
      }
      QV_TRY_VOID(take(row));
    }
    return false;
  }
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

  // The load, once it began.
  Load* load() const { return load_.get(); }
  std::vector<dml::Row>& held() { return held_; }

 private:
  Result<void> begin() {
    QV_TRY(std::unique_ptr<Load> load, Load::start(db_, insert_, view_, params_, true));
    if (!load) return fail(misuse_error("a streamed bulk load declined"));
    load_ = std::move(load);
    for (const dml::Row& row : held_) QV_TRY_VOID(take(row));
    held_.clear();
    held_.shrink_to_fit();
    return {};
  }
  Result<void> take(const dml::Row& row) {
    QV_TRY(bool added, load_->add(row));
    if (!added) return fail(misuse_error("a streamed bulk load declined"));
    return load_->keep_within_budget();
  }

  DatabaseState& db_;
  const sql::BoundInsert& insert_;
  WriteView& view_;
  exec::physical::params::Params& params_;
  std::vector<dml::Row> held_;
  std::unique_ptr<Load> load_;
};

// Whether every UNIQUE rule of the table fails the statement when broken
// (none ignores, replaces or keeps the rows before): a load may then stream,
// reporting the first broken rule itself.
bool fails_on_any_collision(const sql::TableInfo& table) {
  return std::ranges::all_of(table.indexes, [](const sql::IndexInfo& index) {
    const dml::Action action = dml::action_of(index.conflict);
    return action == dml::kAbort || action == dml::kNoAction;
  });
}

}  // namespace

Result<BulkLoad> bulk_insert(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
                             exec::physical::params::Params& params,
                             std::optional<std::vector<exec::dml::Row>>& supplied) {
  // The trees are built in the main database's file and catalog: a table of
  // the temporary or an attached database takes the ordinary insert.
  if (!bulk::bulk_shape_with(insert, supplied.has_value()) || insert.table->database != 0) return BulkLoad{};
  std::vector<dml::Row> rows;
  if (supplied) {
    rows = std::move(*std::exchange(supplied, std::nullopt));
  } else {
    const auto* select = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value);
    if (!select) return BulkLoad{};
    QV_TRY(bool ready, bulk::bulk_target_ready(insert, view));
    if (!ready) return BulkLoad{};
    if (!bulk::has_unique_index(*insert.table) || fails_on_any_collision(*insert.table)) {
      // The SELECT streams into the load. It sees the target as it was: the
      // load names nothing before the last row is in.
      const sql::PhysicalPlan plan = sql::plan::plan_select_with(*select->select, {});
      QV_TRY(exec::physical::stages::Prepared prepared, exec::physical::run::prepare_any(plan, view.catalog()));
      SelectedRows selected(db, insert, view, params);
      if (Result<void> ran = exec::physical::run::run_any_into(plan, view.catalog(), prepared, params, selected); !ran) {
        Load* load = selected.load();
        if (!load) return fail(std::move(ran.error()));
        DbError error = load->source_failed(std::move(ran.error()));
        (void)load->abandon();
        return fail(failed(db, *load, std::move(error)));
      }
      if (Load* load = selected.load()) {
        Result<std::optional<Outcome>> ended = load->store();
        if (!ended) {
          (void)load->abandon();
          return fail(failed(db, *load, std::move(ended.error())));
        }
        std::optional<Outcome> stored = std::move(*ended);
        if (!stored) return fail(misuse_error("a streamed bulk load declined"));
        BulkLoad out;
        out.outcome = std::move(stored);
        return out;
      }
      return declined(std::move(selected.held()));
    }
    // A rule that ignores, replaces or keeps the rows before a collision: the
    // SELECT's rows are held (spilling past a bound) and streamed into a load
    // from a copy. A row the load cannot take, or a rule broken when it
    // stores, abandons it, and the ordinary insert reads the held rows again,
    // resolving and reporting each collision row by row; a load that stores
    // met none, so it wrote what the row path would. Any other failure while
    // storing (the catalog may name some of its trees by then) fails the
    // statement.
    QV_TRY(dml::HeldRows held, dml::insert::selected::hold_selected(*select->select, view.catalog(), params));
    if (held.size() < kBulkLoadRows) {
      QV_TRY(rows, held.take_all());
      return declined(std::move(rows));
    }
    QV_TRY(bool still_ready, bulk::bulk_target_ready(insert, view));
    auto load_copy = [&]() -> Result<std::optional<Outcome>> {
      Result<std::unique_ptr<Load>> started = Load::start(db, insert, view, params, true);
      if (!started || !*started) return std::optional<Outcome>();
      Load& load = **started;
      dml::HeldRows replay = held;
      while (true) {
        Result<std::optional<dml::Row>> row = replay.next_owned();
        if (!row) {
          (void)load.abandon();
          return fail(std::move(row.error()));
        }
        if (!*row) break;
        Result<bool> added = load.add(**row);
        if (added && *added && load.keep_within_budget()) continue;
        QV_TRY_VOID(load.abandon());
        return std::optional<Outcome>();
      }
      Result<std::optional<Outcome>> stored = load.store();
      if (stored && *stored) return stored;
      if (!stored && (stored.error().extended_code & 0xFF) != code::kConstraint) {
        (void)load.abandon();
        return fail(std::move(stored.error()));
      }
      QV_TRY_VOID(load.abandon());
      return std::optional<Outcome>();
    };
    if (still_ready) {
      QV_TRY(std::optional<Outcome> stored, load_copy());
      if (stored) {
        BulkLoad out;
        out.outcome = std::move(stored);
        return out;
      }
    }
    BulkLoad out;
    out.held = std::move(held);
    return out;
  }
  if (rows.size() < kBulkLoadRows) return declined(std::move(rows));
  QV_TRY(bool ready, bulk::bulk_target_ready(insert, view));
  if (!ready) return declined(std::move(rows));
  QV_TRY(std::optional<Outcome> stored, store(db, insert, view, params, rows));
  if (!stored) return declined(std::move(rows));
  BulkLoad out;
  out.outcome = std::move(stored);
  return out;
}

}  // namespace qv::engine::schema
