/*
 * Connects search tables to the engine, plans their queries and carries their writes. best_index
 * encodes the constraints it takes as letters that the cursor's filter decodes. update writes rows
 * to the store and logs the resulting changes under rising ordinals; sync, once enough log entries
 * lie past the covered mark, builds them into a new segment, moves the mark and runs merge work.
 * The table shares its merge cache and configuration cell with the cursors it opens. begin must
 * run before a transaction's changes, since it resets the sequence and dirty flag that
 * record_change and sync rely on.
 */
#include "search/search_table.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "scalar/json/utf8.h"
#include "search/error.h"
#include "search/merge_work.h"
#include "search/packed_index.h"
#include "search/segments.h"

namespace qv::search {

namespace {

// Saturates at the largest 32-bit integer instead of letting the cast wrap. With three declared
// columns, offset 5 gives column 8.
std::int32_t column_number(std::size_t n, std::size_t offset) {
  const std::size_t c = n + offset;
  return c > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                                : static_cast<std::int32_t>(c);
}

std::optional<std::int64_t> integer_of(const Value& v) {
  if (!v.is_integer()) return std::nullopt;
  return v.as_integer();
}

}  // namespace

// These offsets must match the order in which the SearchTable constructor appends the hidden
// columns, because the engine reports constraints by column number.
HiddenColumns::HiddenColumns(std::size_t n)
    : table(column_number(n, 0)),
      k(column_number(n, 1)),
      vector(column_number(n, 2)),
      recall(column_number(n, 3)),
      question(column_number(n, 4)),
      rank(column_number(n, 5)) {}

Result<std::vector<vtab::ShadowTableSpec>> SearchModule::shadow_tables(const vtab::ModuleArguments& arguments) const {
  QV_TRY(Options o, options::parse(arguments.arguments));
  return store::shadow_tables(o.columns.size());
}

Result<std::unique_ptr<vtab::VirtualTable>> SearchModule::connect(const vtab::ModuleArguments& arguments,
                                                                  bool create) const {
  QV_TRY(Options o, options::parse(arguments.arguments));
  QV_TRY(store::Store s, store::Store::of(arguments, o.columns.size()));
  return std::unique_ptr<vtab::VirtualTable>(
      std::make_unique<SearchTable>(std::move(o), std::move(s), json::utf8::repair(arguments.table), create));
}

SearchTable::SearchTable(Options options, store::Store store, std::string name, bool created)
    : options_(std::move(options)),
      declared_(options_),
      store_(std::move(store)),
      name_(std::move(name)),
      cache_(std::make_shared<merge::Cache>()),
      config_(std::make_shared<ConfigCell>()),
      created_(created) {
  for (std::size_t i = 0; i < options_.columns.size(); ++i) {
    auto column = vtab::DeclaredColumn::visible(json::utf8::repair(options_.columns[i]));
    if (options_.is_facet(i)) column = vtab::DeclaredColumn::typed(std::move(column), "TEXT");
    declaration_.columns.push_back(std::move(column));
  }
  declaration_.columns.push_back(vtab::DeclaredColumn::hidden_column(name_));
  for (auto [name, type] : {std::pair{"k", "INTEGER"}, std::pair{"vector", "BLOB"}, std::pair{"recall", "REAL"},
                            std::pair{"question", "TEXT"}, std::pair{"rank", "REAL"}}) {
    declaration_.columns.push_back(vtab::DeclaredColumn::typed(vtab::DeclaredColumn::hidden_column(name), type));
  }
}

// Picks one of four plans: 2 for a search, 6 for a search that also takes over the requested
// order, 1 for a rowid lookup and 0 for a full listing. A search needs a constraint on the
// table-named column or on vector; k, recall and question alone do not make one, though their
// letters are still passed on.
Result<void> SearchTable::best_index(vtab::IndexQuery& query) {
  const HiddenColumns h(options_.columns.size());
  std::string letters;
  bool search = false;
  const auto take = [&](std::size_t i, char letter) {
    // Marking the constraint and appending its letter go together, so the nth argument filter
    // receives belongs to the nth letter.
    query.use_constraint(i, true);
    letters += letter;
  };
  // Only the first constraint of each letter is taken; the engine checks
  // (or, for a second MATCH, refuses) the rest.
  const auto taken = [&](char letter) { return letters.find(letter) != std::string::npos; };
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const auto& c = query.constraints[i];
    if (!c.usable || c.column != h.table || taken('q')) continue;
    if (c.op == vtab::ConstraintOp::Match || c.op == vtab::ConstraintOp::Eq) {
      take(i, 'q');
      search = true;
    }
  }
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const auto& c = query.constraints[i];
    if (!c.usable || c.op != vtab::ConstraintOp::Eq) continue;
    char letter = 0;
    if (c.column == h.k) letter = 'k';
    if (c.column == h.vector) letter = 'v';
    if (c.column == h.recall) letter = 'r';
    if (c.column == h.question) letter = 'u';
    if (!letter || taken(letter)) continue;
    take(i, letter);
    if (letter == 'v') search = true;
  }
  // Facets are taken only with a search, as filter does not apply them in the other plans; there
  // the engine tests them on the rows it reads.
  if (search) {
    for (std::size_t i = 0; i < query.constraints.size(); ++i) {
      const auto& c = query.constraints[i];
      // Letters A to Z can name columns 0 to 25, so a facet further right stays with the engine.
      // Column 2 becomes 'C'.
      if (!c.usable || c.op != vtab::ConstraintOp::Eq || c.column < 0 || c.column > 25) continue;
      if (!options_.is_facet(static_cast<std::size_t>(c.column))) continue;
      const char letter = static_cast<char>('A' + c.column);
      if (taken(letter)) continue;
      take(i, letter);
    }
    // rank is the negated score, so a single ascending sort on rank can be left to the search; for
    // other orders the engine sorts.
    const bool ordered = query.order_by.size() == 1 && query.order_by[0].column == h.rank && !query.order_by[0].desc;
    query.order_by_consumed = ordered;
    query.index_number = ordered ? 6 : 2;
    query.estimated_cost = 25.0;
    query.estimated_rows = 10;
  } else {
    std::optional<std::size_t> rowid;
    for (std::size_t i = 0; i < query.constraints.size() && !rowid; ++i) {
      const auto& c = query.constraints[i];
      // Column -1 is the rowid in SQLite's numbering.
      if (c.usable && c.op == vtab::ConstraintOp::Eq && c.column == -1) rowid = i;
    }
    if (rowid) {
      take(*rowid, 'i');
      query.index_number = 1;
      query.estimated_cost = 1.0;
      query.estimated_rows = 1;
    } else {
      query.index_number = 0;
      query.estimated_cost = 1000000.0;
      query.estimated_rows = 1000;
    }
  }
  query.index_string = letters;
  return {};
}

Result<std::unique_ptr<vtab::VirtualCursor>> SearchTable::open() {
  return open_cursor(options_, store_, cache_, config_);
}

// Logs one change. Changes of one transaction share a sequence number while each gets its own
// ordinal: from sequence 4 and ordinal 20, three writes are logged under sequence 5 with ordinals
// 21, 22 and 23. The stored sequence is compared with the remembered one, so if a rollback put the
// store back, the next change takes a new number.
Result<void> SearchTable::record_change(vtab::ModuleHost& host, std::int64_t id, bool deleted, std::uint64_t digest) {
  QV_TRY(std::int64_t c, store_.state(host, "sequence"));
  if (!transaction_sequence_ || *transaction_sequence_ != c) {
    c = store::saturating_add(c, 1);
    QV_TRY_VOID(store_.set_state(host, "sequence", c));
    transaction_sequence_ = c;
  }
  QV_TRY(std::int64_t o, store_.state(host, "ordinal"));
  const std::int64_t s = store::saturating_add(o, 1);
  QV_TRY_VOID(store_.set_state(host, "ordinal", s));
  QV_TRY_VOID(store_.append_delta(host, DeltaEntry{static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(c),
                                                   static_cast<std::uint64_t>(id), digest, deleted}));
  // The merge cache stays: the next search finds this entry past the ones it
  // applied and applies it in place.
  dirty_ = true;
  return {};
}

// Deleting an absent row changes nothing and logs nothing, so the row count and the log stay in
// step. The count is kept from falling below zero.
Result<void> SearchTable::delete_content_row(vtab::ModuleHost& host, std::int64_t id) {
  QV_TRY(auto row, store_.read_row(host, id));
  if (!row) return {};
  QV_TRY_VOID(store_.delete_row(host, id));
  QV_TRY(std::int64_t r, store_.state(host, "rows"));
  QV_TRY_VOID(store_.set_state(host, "rows", std::max<std::int64_t>(store::saturating_add(r, -1), 0)));
  return record_change(host, id, true, 0);
}

Result<void> SearchTable::insert_row(vtab::ModuleHost& host, std::int64_t id, const Row& row, bool replace) {
  QV_TRY(auto existing, store_.read_row(host, id));
  if (existing && !replace) {
    return fail(error(code::kConstraint, "UNIQUE constraint failed: the rowid is already in the index"));
  }
  QV_TRY_VOID(store_.write_row(host, id, row));
  if (!existing) {
    QV_TRY(std::int64_t r, store_.state(host, "rows"));
    QV_TRY_VOID(store_.set_state(host, "rows", store::saturating_add(r, 1)));
  }
  return record_change(host, id, false, row.digest());
}

Result<std::optional<std::int64_t>> SearchTable::update(vtab::ModuleHost& host, const vtab::RowChange& change) {
  const std::size_t n = options_.columns.size();
  if (const auto* del = std::get_if<vtab::RowDelete>(&change)) {
    if (auto id = integer_of(del->rowid)) QV_TRY_VOID(delete_content_row(host, *id));
    return std::optional<std::int64_t>();
  }
  if (const auto* ins = std::get_if<vtab::RowInsert>(&change)) {
    // values[n] is the hidden column named after the table. Text inserted there is a command,
    // matched in lower case, and no row is written for it.
    if (ins->values.size() > n && !ins->values[n].is_null()) {
      if (auto text = value_text(ins->values[n])) {
        std::string lowered = *text;
        for (char& c : lowered) c = ascii::lower(c);
        QV_TRY_VOID(command(host, lowered));
        return std::optional<std::int64_t>();
      }
    }
    std::int64_t id;
    if (auto given = integer_of(ins->rowid)) {
      id = *given;
    } else {
      QV_TRY(std::int64_t top, store_.max_row_id(host));
      id = store::saturating_add(top, 1);
    }
    // Checked before the values are decoded, so a taken rowid is reported ahead of a fault in the
    // values.
    QV_TRY(auto existing, store_.read_row(host, id));
    if (existing) return fail(error(code::kConstraint, "UNIQUE constraint failed: the rowid is already in the index"));
    QV_TRY(Row row, row_from_values(ins->values, n, static_cast<std::size_t>(options_.dims)));
    QV_TRY_VOID(insert_row(host, id, row, false));
    return std::optional<std::int64_t>(id);
  }
  const auto& up = std::get<vtab::RowUpdate>(change);
  auto old_id = integer_of(up.old_rowid);
  if (!old_id) return std::optional<std::int64_t>();
  const std::int64_t new_id = integer_of(up.new_rowid).value_or(*old_id);
  // The new values are decoded before the old row is touched, so values that cannot be decoded
  // leave the store and the log unchanged. A change of rowid is then logged as a deletion of the
  // old id and a write of the new one.
  QV_TRY(Row row, row_from_values(up.values, n, static_cast<std::size_t>(options_.dims)));
  if (new_id != *old_id) QV_TRY_VOID(delete_content_row(host, *old_id));
  QV_TRY_VOID(insert_row(host, new_id, row, true));
  return std::optional<std::int64_t>(new_id);
}

// Both forms index the stored rows afresh and differ in the covered mark. compact takes the last
// pending log entry, so with the mark at 40 and entries up to 47 it becomes 47, and with none
// pending it stays; a plain rebuild takes the current ordinal.
Result<void> SearchTable::rebuild(vtab::ModuleHost& host, bool compact) {
  std::uint64_t covered;
  if (compact) {
    QV_TRY(std::int64_t c, store_.state(host, "covered"));
    QV_TRY(auto pending, store_.deltas_above(host, static_cast<std::uint64_t>(c)));
    covered = pending.empty() ? static_cast<std::uint64_t>(c) : pending.back().seq;
  }
  QV_TRY(merge::RowsBuild built, merge::build_from_rows(host, store_, options_));
  if (!compact) {
    QV_TRY(std::int64_t ordinal, store_.state(host, "ordinal"));
    covered = static_cast<std::uint64_t>(ordinal);
  }
  QV_TRY_VOID(store_.set_state(host, "rows", static_cast<std::int64_t>(built.rows)));
  return merge::write_full_generation(merge::Table{host, store_, options_, *cache_}, built.index, covered, built.rows);
}

Result<void> SearchTable::command(vtab::ModuleHost& host, const std::string& text) {
  if (text == "drop-old-generations") {
    // A generation may be a delta on an older one, so the whole chain below a live segment or a
    // merge's accumulator is kept; losing a base would leave the deltas above it unloadable.
    QV_TRY(auto segments, merge::live_segments(host, store_));
    std::vector<std::uint64_t> keep;
    for (const Segment& s : segments) {
      QV_TRY(auto chain, merge::chain_ids(host, store_, s.generation));
      keep.insert(keep.end(), chain.begin(), chain.end());
    }
    QV_TRY(auto merges, store_.read_merge_states(host));
    for (const MergeState& m : merges) {
      QV_TRY(auto chain, merge::chain_ids(host, store_, m.accumulator));
      keep.insert(keep.end(), chain.begin(), chain.end());
    }
    QV_TRY_VOID(store_.drop_generations_except(host, keep));
    return {};
  }
  if (text == "integrity-check") {
    QV_TRY(auto problem, check_integrity(host, store_, options_));
    if (problem) return fail(error(code::kError, *problem));
    return {};
  }
  if (text == "rebuild") return rebuild(host, false);
  if (text == "compact") return rebuild(host, true);
  return fail(error(code::kError, sentence("no such command: " + text)));
}

Result<void> SearchTable::begin(vtab::ModuleHost& host) {
  transaction_sequence_.reset();
  dirty_ = false;
  if (created_) {
    created_ = false;
    QV_TRY_VOID(store_.write_config(host, options_.config_rows()));
    for (const char* key : {"sequence", "ordinal", "generation", "covered", "rows", "build"}) {
      QV_TRY_VOID(store_.set_state(host, key, 0));
    }
    return {};
  }
  QV_TRY(ConfigRows rows, store_.read_config(host));
  if (!rows.empty()) {
    // Resolved against the declaration as parsed, not against options_, so settings from an
    // earlier begin do not carry over into this one.
    QV_TRY(options_, options::from_config(rows, declared_));
  }
  return {};
}

Result<void> SearchTable::sync(vtab::ModuleHost& host) {
  if (!dirty_) return {};
  const std::uint64_t threshold = options_.compact.value_or(1024);
  if (threshold == 0) return {};
  QV_TRY(std::int64_t covered, store_.state(host, "covered"));
  // Every log entry past `covered` is numbered from the ordinal, so there
  // are at most ordinal - covered of them: a sync that cannot reach the
  // threshold returns without reading the log (it runs after every
  // statement, and reading the whole log each time made a load's cost grow
  // with the threshold).
  QV_TRY(std::int64_t ordinal, store_.state(host, "ordinal"));
  // The first test keeps the unsigned difference from wrapping. With covered at 2000 and the
  // ordinal at 2900, at most 900 entries wait, below the default threshold of 1024, and the log is
  // left unread.
  if (ordinal <= covered || static_cast<std::uint64_t>(ordinal) - static_cast<std::uint64_t>(covered) < threshold) {
    return {};
  }
  QV_TRY(auto pending, store_.deltas_above(host, static_cast<std::uint64_t>(covered)));
  if (pending.empty() || pending.size() < threshold) return {};
  QV_TRY(merge::BatchBuild built, merge::build_segment_from_batch(host, store_, options_, pending));
  const merge::Table table{host, store_, options_, *cache_};
  QV_TRY(std::uint64_t g, merge::allocate_generation(table));
  std::vector<std::uint8_t> bytes;
  if (auto r = write_packed_index(built.index, bytes); !r) return fail(merge::segment_write_error(r.error()));
  QV_TRY_VOID(store_.write_generation(host, g, bytes));
  const std::uint64_t last = pending.back().seq;
  QV_TRY(auto segments, merge::live_segments(host, store_));
  // The new segment sits at level 0 and spans the log after covered up to last. Its dead ids name
  // rows that older segments may still hold.
  segments.push_back(Segment{g, 0, static_cast<std::uint64_t>(covered), last, built.index.store().chunk_count(),
                             std::vector<std::uint64_t>(built.dead.begin(), built.dead.end())});
  QV_TRY_VOID(store_.write_segments(host, segments));
  for (const char* key : {"generation", "folds"}) {
    QV_TRY(std::int64_t v, store_.state(host, key));
    QV_TRY_VOID(store_.set_state(host, key, store::saturating_add(v, 1)));
  }
  QV_TRY_VOID(store_.set_state(host, "inserted", static_cast<std::int64_t>(built.chunks)));
  // The mark moves to the last folded entry and the log is cut there too; if the mark lagged,
  // entries already folded would still count toward the next threshold.
  QV_TRY_VOID(store_.set_state(host, "covered", static_cast<std::int64_t>(last)));
  std::uint64_t chunks = 0;
  for (const Segment& s : segments) chunks += s.chunks;
  QV_TRY_VOID(store_.set_state(host, "chunks", static_cast<std::int64_t>(chunks)));
  QV_TRY_VOID(store_.forget_deltas(host, last));
  QV_TRY_VOID(store_.set_state(host, "build", static_cast<std::int64_t>(last)));
  cache_->forget();
  return merge::run_merge_work(table);
}

void SearchTable::end_transaction() {
  transaction_sequence_.reset();
  dirty_ = false;
}

// The assembled index stays: every search checks it against the segment list
// and the log first, so a commit (which the engine also runs at every
// savepoint and after every autocommit write) need not throw it away.
Result<void> SearchTable::commit(vtab::ModuleHost&) {
  end_transaction();
  return {};
}

Result<void> SearchTable::rollback(vtab::ModuleHost&) {
  end_transaction();
  // The cached index may have applied log entries that the rollback removed, so it is dropped.
  cache_->forget();
  return {};
}

Result<void> SearchTable::rollback_to(vtab::ModuleHost&, std::int32_t) {
  // dirty_ stays as it is, because changes made before the savepoint may still need folding at
  // sync. Clearing the sequence makes the next change take a new one.
  transaction_sequence_.reset();
  cache_->forget();
  return {};
}

Result<std::optional<std::string>> SearchTable::integrity(vtab::ModuleHost& host) {
  return check_integrity(host, store_, options_);
}

}  // namespace qv::search
