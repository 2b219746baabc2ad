// The write path of a full-text table: INSERT, UPDATE and DELETE through the
// module, and the commands written into the column named after the table.

#include <algorithm>
#include <limits>
#include <utility>

#include "ext/fts5/content_columns.h"
#include "ext/fts5/index.h"
#include "ext/fts5/layout.h"
#include "ext/fts5/segments.h"
#include "ext/fts5/table.h"
#include "scalar/json/utf8.h"

namespace qv::vtab::fts5 {
namespace {

constexpr std::int64_t kLargestRowid = std::numeric_limits<std::int64_t>::max();

DbError plain_error() { return DbError::primary(PrimaryCode::Error); }

DbError command_error(std::string detail) { return DbError::detailed(code::kError, std::move(detail)); }

DbError rowid_taken() {
  return DbError::detailed(code::kConstraint, "UNIQUE constraint failed: the rowid is already in the index");
}

// Folds a missing value and a NULL into one nullptr. The pointer looks into `values`, which must
// outlive it.
const Value* value_at(const std::vector<Value>& values, std::size_t i) {
  return i < values.size() && !values[i].is_null() ? &values[i] : nullptr;
}

// One token of a row: its text lives in the row's token lists; `head` is
// its first eight bytes as a big-endian number (zeros past its end), which
// orders most pairs of terms without comparing their bytes.
struct TokenRecord {
  // "ab" gives 0x6162000000000000. Equal heads do not mean equal terms, so the sort still falls
  // back to the bytes.
  std::uint64_t head;
  std::string_view term;
  std::uint64_t column;
  std::uint32_t position;
};

}  // namespace

// Yields the rowid of a row inserted or updated, and no rowid for a delete, a command or an update
// whose old rowid is not an integer.
Result<std::optional<std::int64_t>> Fts5Table::update(ModuleHost& host, const RowChange& change) {
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  // The layout is checked on the first write through this object; the flag is set after success,
  // so a failed check runs again next time.
  if (!write_layout_ok_) {
    QV_TRY_VOID(ensure_readable_layout(*store, shadow_, *state_, shape_.name));
    write_layout_ok_ = true;
  }
  if (const auto* removal = std::get_if<RowDelete>(&change)) {
    if (removal->rowid.is_integer()) QV_TRY_VOID(delete_row(host, removal->rowid.as_integer()));
    return std::optional<std::int64_t>{};
  }
  if (const auto* insert = std::get_if<RowInsert>(&change)) {
    const std::size_t n = column_count();
    // The value after the last column belongs to the column named after the table, and a non-NULL
    // one makes the INSERT a command that stores no row. With two columns, values[2] is the
    // command and values[3] its argument, or the docid of an ordinary fts3 or fts4 insert.
    if (insert->values.size() > n && !insert->values[n].is_null()) {
      QV_TRY_VOID(command(host, insert->values));
      return std::optional<std::int64_t>{};
    }
    // fts3 and fts4 take a docid given without a rowid as the rowid.
    const bool docid = shape_.fts3_naming && !insert->rowid.is_integer() && insert->values.size() > n + 1 &&
                       insert->values[n + 1].is_integer();
    QV_TRY(const std::int64_t rowid, choose_rowid(host, docid ? insert->values[n + 1] : insert->rowid));
    QV_TRY_VOID(insert_row(host, rowid, insert->values));
    return std::optional<std::int64_t>(rowid);
  }
  const auto& revision = std::get<RowUpdate>(change);
  if (!revision.old_rowid.is_integer()) return std::optional<std::int64_t>{};
  const std::int64_t old_rowid = revision.old_rowid.as_integer();
  // fts3 and fts4: a docid written where the rowid stays moves the row to it.
  const std::size_t n = column_count();
  // The docid gives way to a rowid that is itself being changed: from row 5, docid 9 with rowid 5
  // moves the row to 9, while docid 9 with rowid 7 moves it to 7.
  const bool docid = shape_.fts3_naming && revision.values.size() > n + 1 && revision.values[n + 1].is_integer() &&
                     (!revision.new_rowid.is_integer() || revision.new_rowid.as_integer() == old_rowid);
  const Value& moved_to = docid ? revision.values[n + 1] : revision.new_rowid;
  const std::int64_t new_rowid = moved_to.is_integer() ? moved_to.as_integer() : old_rowid;
  if (new_rowid != old_rowid) {
    // Moving a row onto a rowid the index holds is refused before anything changes.
    QV_TRY(const std::optional<shadow::Row> taken, shadow_.read_row(host, "docsize", new_rowid));
    if (taken) return fail(rowid_taken());
  }
  // The delete has to run first: it finds the old terms by reading the stored content, which
  // insert_row may overwrite under the same rowid. On a contentless table it fails, so nothing is
  // inserted.
  QV_TRY_VOID(delete_row(host, old_rowid));
  QV_TRY_VOID(insert_row(host, new_rowid, revision.values));
  {
    std::lock_guard lock(state_->mutex);
    // An unknown maximum stays unknown: this one rowid says nothing about larger ones already
    // stored, so choose_rowid must still read the table.
    if (state_->largest_rowid) state_->largest_rowid = std::max(*state_->largest_rowid, new_rowid);
  }
  return std::optional<std::int64_t>(new_rowid);
}

// A given integer is used if docsize has no such row, insert_row having written one there for each
// row it indexed. Otherwise the result is one past the largest rowid, taken from the shared state
// or, when unset there, from the store: 41 gives 42, which is remembered for the next call.
Result<std::int64_t> Fts5Table::choose_rowid(ModuleHost& host, const Value& given) {
  if (given.is_integer()) {
    const std::int64_t rowid = given.as_integer();
    QV_TRY(const std::optional<shadow::Row> taken, shadow_.read_row(host, "docsize", rowid));
    if (taken) return fail(rowid_taken());
    std::lock_guard lock(state_->mutex);
    if (state_->largest_rowid) state_->largest_rowid = std::max(*state_->largest_rowid, rowid);
    return rowid;
  }
  std::optional<std::int64_t> largest;
  {
    std::lock_guard lock(state_->mutex);
    largest = state_->largest_rowid;
  }
  if (!largest) {
    // A contentless table keeps no content rows, so its docsize rows show which rowids are in use.
    QV_TRY(largest, shadow_.max_rowid(host, shape_.contentless ? "docsize" : std::string_view(shape_.content_suffix)));
  }
  // Tested before the addition below, which would overflow at this value.
  if (*largest == kLargestRowid) {
    return fail(DbError::detailed(code::kFull, "the full-text table has handed out the largest rowid"));
  }
  std::lock_guard lock(state_->mutex);
  state_->largest_rowid = *largest + 1;
  return *largest + 1;
}

// Stores the content where the table keeps its own, then the sizes, and gathers the terms in the
// shared pending state, from which a flush carries them to the index tables. It does not test
// whether the rowid is free; callers settle that first. The totals change along with the terms,
// and delete_row has to undo each of these parts.
Result<void> Fts5Table::insert_row(ModuleHost& host, std::int64_t rowid, const std::vector<Value>& values) {
  index::BuildStages& stages = index::thread_build_stages();
  const std::uint64_t started = index::monotonic_ns();
  const std::size_t n = column_count();
  std::uint64_t step = started;
  if (!shape_.contentless && !shape_.content_table) {
    // The values as given (borrowed ones too): the store keeps its own copy.
    shadow::Row row;
    row.reserve(n + 1);
    // The first slot stays NULL because the rowid is passed separately; two columns make a row of
    // three values, with NULL for any the caller left out.
    row.push_back(Value::null());
    for (std::size_t c = 0; c < n; ++c) row.push_back(c < values.size() ? values[c] : Value::null());
    QV_TRY_VOID(shadow_.write_row(host, "content", rowid, row));
  }
  index::add_ns(stages.content_ns, step);

  step = index::monotonic_ns();
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  // Runs before the row's first add_pending, so whatever it writes out holds none of this row's
  // new terms.
  QV_TRY_VOID(index::flush_before_change(*store, shadow_, *state_, rowid, index::PendingChange::Addition));
  std::vector<std::uint64_t> sizes(n, 0);
  // The records keep views into these strings. The outer vector has its full size from the start
  // and each list is complete before a view is taken, since moving or growing them later could
  // leave the views dangling.
  std::vector<std::vector<std::string>> tokens(n);
  std::vector<TokenRecord> records;
  for (std::size_t c = 0; c < n; ++c) {
    const Value* value = value_at(values, c);
    // A skipped column keeps its slot with size 0, so sizes stay lined up with the column numbers.
    if (shape_.unindexed[c] || value == nullptr) continue;
    const std::optional<std::string> text = value_text(*value);
    if (!text) continue;
    tokens[c] = tokenizer_.tokens(*text);
    for (std::size_t k = 0; k < tokens[c].size(); ++k) {
      records.push_back({term_head(tokens[c][k]), tokens[c][k], c, static_cast<std::uint32_t>(k)});
    }
    sizes[c] = tokens[c].size();
  }
  index::add_ns(stages.tokenize_ns, step);

  step = index::monotonic_ns();
  QV_TRY(Value sizes_blob, Value::owned_blob(index::encode_sizes(sizes)));
  // delete_row reads this blob back from the second slot to learn how many tokens to take off the
  // totals.
  QV_TRY_VOID(shadow_.write_row(host, "docsize", rowid, shadow::Row{Value::null(), std::move(sizes_blob)}));
  index::add_ns(stages.docsize_ns, step);

  step = index::monotonic_ns();
  // Brings equal terms together, with columns and then positions ascending, as the grouping below
  // relies on. Comparing heads first agrees with byte order, because they are big-endian and
  // zero-filled.
  std::sort(records.begin(), records.end(), [](const TokenRecord& a, const TokenRecord& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.term != b.term) return a.term < b.term;
    if (a.column != b.column) return a.column < b.column;
    return a.position < b.position;
  });
  index::add_ns(stages.sort_ns, step);
  // The walk over the groups and their term updates are timed together
  // into terms_ns: two clock reads per group cost more than most groups.
  step = index::monotonic_ns();
  // One term's columns and positions at a time, the lists kept for the next term.
  std::vector<index::ColumnHits> hits;
  // Held over the whole loop, so another holder of this mutex sees all of the row's terms or none.
  std::unique_lock pending_lock(state_->mutex);
  for (std::size_t i = 0; i < records.size();) {
    std::size_t j = i;
    // The first `used` entries of hits belong to this term; later ones are left over from earlier
    // terms and keep their memory for reuse. With "b a b" in column 0 and "b" in column 1, term b
    // uses two entries: column 0 with positions 0 and 2, and column 1 with position 0.
    std::size_t used = 0;
    // Compares with the first record of the group and leaves j at the next term, so each record is
    // visited once and i always advances.
    while (j < records.size() && records[j].term == records[i].term) {
      if (used == 0 || hits[used - 1].column != records[j].column) {
        if (used == hits.size()) hits.emplace_back();
        hits[used].column = records[j].column;
        hits[used].positions.clear();
        ++used;
      }
      hits[used - 1].positions.push_back(records[j].position);
      ++j;
    }
    // The span covers the used entries alone; passing all of hits would add a previous term's
    // positions to this one.
    if (index::add_pending(*state_, records[i].term, rowid, std::span<const index::ColumnHits>(hits.data(), used))) {
      ++stages.slow_terms;
    }
    i = j;
  }
  pending_lock.unlock();
  index::add_ns(stages.terms_ns, step);

  step = index::monotonic_ns();
  index::Totals totals = index::load_totals(*store, shadow_, *state_, n);
  totals.rows = index::add_count(totals.rows, 1);
  // Gives columns the loaded totals lack a zero count, so that the loop can index all n of them.
  totals.column_tokens.resize(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    // The sizes are unsigned and the totals signed; the clamp keeps the cast from turning a huge
    // size negative.
    totals.column_tokens[c] = index::add_count(totals.column_tokens[c], static_cast<std::int64_t>(
                                                                            std::min<std::uint64_t>(sizes[c], kLargestRowid)));
  }
  index::store_totals(*state_, std::move(totals));
  index::add_ns(stages.totals_ns, step);
  // Comes last, when the state holds both the row's terms and its totals, so a flush does not
  // catch the row half added.
  if (index::pending_over_limit(*state_)) QV_TRY_VOID(index::flush_pending(*store, shadow_, *state_));
  index::add_ns(stages.insert_ns, started);
  ++stages.rows_inserted;
  return {};
}

// The terms of a row are found by tokenizing its content again, so this works while the content
// still reads as it did when indexed, and a contentless table has to refuse. The content row
// itself is deleted only after its terms have been removed, and only where the table owns it.
Result<void> Fts5Table::delete_row(ModuleHost& host, std::int64_t rowid) {
  if (shape_.contentless) {
    return fail(command_error("cannot DELETE from contentless fts5 table: " + json::utf8::repair(shape_.name)));
  }
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  const std::vector<std::int32_t> map = content_column_map(shape_.content_table, shape_.column_names, host.catalog(), shape_.database);
  QV_TRY(const std::optional<shadow::Row> content, shadow_.read_row(host, shape_.content_suffix, rowid));
  // Without the content there are no terms to look up: the call succeeds and changes nothing.
  if (!content) return {};
  QV_TRY_VOID(index::flush_before_change(*store, shadow_, *state_, rowid, index::PendingChange::Removal));
  const std::size_t n = column_count();
  std::vector<std::string> terms;
  for (std::size_t c = 0; c < n; ++c) {
    // The map gives each column's place in the content row; a negative or out-of-range place means
    // there is no text to remove.
    if (shape_.unindexed[c] || map[c] < 0 || static_cast<std::size_t>(map[c]) >= content->size()) continue;
    const std::optional<std::string> text = value_text((*content)[static_cast<std::size_t>(map[c])]);
    if (!text) continue;
    for (std::string& t : tokenizer_.tokens(*text)) terms.push_back(std::move(t));
  }
  std::sort(terms.begin(), terms.end());
  // Removal goes by term and rowid, without a column, so a term is needed once however often it
  // occurs: "a b a" leaves a and b.
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  // The table's own content made the row's entries; an external table's row may have changed since.
  const bool row_stored = !shape_.content_table;
  for (const std::string& term : terms) {
    QV_TRY_VOID(index::remove_pending(*store, shadow_, *state_, term, rowid, row_stored));
  }

  QV_TRY(const std::optional<shadow::Row> size_row, shadow_.read_row(host, "docsize", rowid));
  // With no usable docsize row the sizes stay 0: the row count still drops by one, but the token
  // totals do not move.
  std::vector<std::uint64_t> sizes(n, 0);
  if (size_row && size_row->size() >= 2 && (*size_row)[1].is_blob()) {
    sizes = index::decode_sizes((*size_row)[1].bytes().span(), n);
  }
  QV_TRY_VOID(shadow_.delete_row(host, "docsize", rowid));
  if (!shape_.content_table) QV_TRY_VOID(shadow_.delete_row(host, "content", rowid));
  index::Totals totals = index::load_totals(*store, shadow_, *state_, n);
  totals.rows = index::add_count(totals.rows, -1);
  totals.column_tokens.resize(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    // Mirrors the clamp in insert_row, so the same amount comes off as went on; the negation
    // cannot overflow, as the clamped value is at most the largest integer.
    totals.column_tokens[c] = index::add_count(
        totals.column_tokens[c], -static_cast<std::int64_t>(std::min<std::uint64_t>(sizes[c], kLargestRowid)));
  }
  index::store_totals(*state_, std::move(totals));
  return {};
}

// Empties the index tables and the state that mirrors them, leaving content and settings alone.
// The three root ids are looked up before the first write, so a failed lookup changes nothing.
Result<void> Fts5Table::clear_index(ModuleHost& host) {
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  QV_TRY(const std::uint32_t data, shadow_.root_id("data"));
  QV_TRY(const std::uint32_t idx, shadow_.root_id("idx"));
  QV_TRY(const std::uint32_t docsize, shadow_.root_id("docsize"));
  // The flush first: the pages it writes are block rows that go below.
  QV_TRY_VOID(index::flush_pending(*store, shadow_, *state_));
  // Rowids are collected first and deleted after the scan, so the table does not change while it
  // is being walked. The totals and layout stamp rows are passed over here and written afresh
  // below.
  std::vector<std::int64_t> blocks;
  QV_TRY_VOID(store->scan(data, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
    if (rowid != index::kTotalsRowid && rowid != kLayoutStampRowid) blocks.push_back(rowid);
    return true;
  }));
  QV_TRY_VOID(store->delete_rows(data, blocks));
  std::vector<shadow::Row> keys;
  QV_TRY_VOID(store->scan_keyed(idx, [&](const shadow::Row& row) -> Result<bool> {
    // An idx row is identified by its first two values, so these are copied as the key to delete.
    if (row.size() >= 2 && row[1].is_blob()) keys.push_back(shadow::Row{row[0], row[1]});
    return true;
  }));
  QV_TRY_VOID(store->delete_keys(idx, keys));
  std::vector<std::int64_t> sized;
  QV_TRY_VOID(store->scan(docsize, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
    sized.push_back(rowid);
    return true;
  }));
  QV_TRY_VOID(store->delete_rows(docsize, sized));
  QV_TRY_VOID(write_layout_stamp(*store, shadow_));
  QV_TRY_VOID(index::write_totals(*store, shadow_, index::empty_totals(column_count())));
  // Reached once the store steps have succeeded. Totals, segments and pages kept from before would
  // describe blocks that are gone.
  std::lock_guard lock(state_->mutex);
  state_->totals.reset();
  state_->totals_changed = false;
  state_->segments = std::vector<std::int64_t>{};
  state_->pages.clear();
  return {};
}

// Makes the index anew from the content in three steps: copy the rows, clear the index, insert
// each row again under its old rowid.
Result<void> Fts5Table::rebuild(ModuleHost& host) {
  if (shape_.contentless) return fail(command_error("'rebuild' may not be used with a contentless fts5 table"));
  // Pending terms belong to the index being replaced; kept, they would be flushed by clear_index
  // or mixed with the new entries.
  index::discard_pending(*state_);
  const std::vector<std::int32_t> map = content_column_map(shape_.content_table, shape_.column_names, host.catalog(), shape_.database);
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  QV_TRY(const std::uint32_t source, shadow_.root_id(shape_.content_suffix));
  // The rows wait in memory because insert_row writes to the store, for a table with its own
  // content even to the table being scanned.
  std::vector<std::pair<std::int64_t, std::vector<Value>>> rows;
  QV_TRY_VOID(store->scan(source, [&](std::int64_t rowid, const shadow::Row& values) -> Result<bool> {
    std::vector<Value> row;
    // Puts the values into the order of the table's columns, as insert_row expects: with a map of
    // 2, 0, a source row (x, y, z) becomes (z, x). An unmapped column becomes NULL to hold its
    // place.
    for (const std::int32_t p : map) {
      if (p < 0 || static_cast<std::size_t>(p) >= values.size()) {
        row.push_back(Value::null());
        continue;
      }
      // The scan lends its values, so each is made to own its bytes before it outlives the
      // callback.
      QV_TRY(Value owned, values[static_cast<std::size_t>(p)].into_owned());
      row.push_back(std::move(owned));
    }
    rows.emplace_back(rowid, std::move(row));
    return true;
  }));
  QV_TRY_VOID(clear_index(host));
  for (const auto& [rowid, values] : rows) QV_TRY_VOID(insert_row(host, rowid, values));
  return {};
}

// Needs values[n] to exist, which update has checked before calling. The name is matched exactly,
// case included, and an unknown one fails without detail text.
Result<void> Fts5Table::command(ModuleHost& host, const std::vector<Value>& values) {
  const std::size_t n = column_count();
  const std::string name = json::utf8::repair(value_text(values[n]).value_or(""));
  const Value* argument = value_at(values, n + 1);
  static constexpr std::string_view kSettings[] = {"pgsz",        "rank",        "automerge",    "usermerge",
                                                   "crisismerge", "deletemerge", "secure-delete"};
  // A setting needs a non-NULL argument, which is stored in the config table under the setting's
  // name.
  if (std::find(std::begin(kSettings), std::end(kSettings), name) != std::end(kSettings)) {
    if (argument == nullptr) return fail(plain_error());
    QV_TRY(const std::uint32_t config, shadow_.root_id("config"));
    QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
    QV_TRY(Value key, Value::owned_text(name));
    QV_TRY(Value owned, argument->into_owned());
    return store->write_keyed(config, 1, shadow::Row{std::move(key), std::move(owned)});
  }
  if (name == "flush") return {};
  if (name == "optimize") {
    QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
    // Written out first, so the merge takes in the pending changes as well.
    QV_TRY_VOID(index::flush_pending(*store, shadow_, *state_));
    return index::merge_all(*store, shadow_, *state_);
  }
  if (name == "merge") return argument == nullptr ? fail(plain_error()) : Result<void>{};
  if (name == "rebuild") return rebuild(host);
  if (name == "delete-all") {
    // Clearing the index of a table with its own content would leave stored rows that no search
    // could find.
    if (!shape_.contentless && !shape_.content_table) {
      return fail(
          command_error("'delete-all' may only be used with a contentless or external content fts5 table"));
    }
    index::discard_pending(*state_);
    return clear_index(host);
  }
  if (name == "integrity-check") {
    // A report is the text of a problem found and becomes the error; no report means the check
    // passed.
    QV_TRY(const std::optional<std::string> report, integrity(host));
    if (report) return fail(command_error(*report));
    return {};
  }
  return fail(plain_error());
}

}  // namespace qv::vtab::fts5
