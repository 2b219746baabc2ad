/*
 * Sets up a full-text table over its shadow tables and carries it through a transaction.
 * connect_table turns the module arguments into a declaration and a shape and builds the table,
 * whose state object every opened cursor shares. The first begin after creation writes the
 * starting rows, sync flushes the pending term changes, and the rollback and savepoint calls go to
 * the shared state. An integrity check flushes first, then compares the stored terms with the rows
 * they name.
 */
#include "ext/fts5/table.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/version.h"
#include "ext/fts5/cursor.h"
#include "ext/fts5/index.h"
#include "ext/fts5/index_plan.h"
#include "ext/fts5/layout.h"
#include "ext/fts5/segments.h"
#include "scalar/json/utf8.h"
#include "value/numeric.h"

namespace qv::vtab::fts5 {
namespace {

// The config row written when a table is made: (version, 4).
constexpr std::int64_t kConfigVersion = 4;
// An integrity report names at most this many problems.
constexpr std::size_t kMaxProblems = 20;

// A contentless table gets four suffixes: data, idx, docsize and config. Any other gets a fifth
// between idx and docsize, which is `content` only when the options name no external content
// table.
std::vector<std::string> shadow_suffixes(const Fts5Options& options) {
  std::vector<std::string> suffixes{"data", "idx"};
  if (!options.contentless) suffixes.push_back(options.content ? "" : "content");
  suffixes.push_back("docsize");
  suffixes.push_back("config");
  return suffixes;
}

}  // namespace

std::optional<std::string> value_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_integer()) return std::to_string(value.as_integer());
  if (value.is_real()) return numeric::real_to_text(value.as_real());
  if (value.is_blob()) return std::string(value.bytes().view());
  // The named local keeps the converted bytes alive while `span` views them; the returned string
  // is a copy and outlives both.
  const encoding::CowBytes utf8 = value.as_text().utf8_bytes();
  const ByteSpan span = utf8.span();
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

Result<std::vector<ShadowTableSpec>> Fts5Module::shadow_tables(const ModuleArguments& arguments) const {
  QV_TRY(const Fts5Options options, options::parse_arguments(arguments.arguments));
  return shadow_table_specs(options);
}

Result<std::unique_ptr<VirtualTable>> Fts5Module::connect(const ModuleArguments& arguments, bool create) const {
  return connect_table(arguments, create, false);
}

// The naming affects only the declared columns, so the shadow tables are the ones fts5 would make
// from the same arguments.
Result<std::vector<ShadowTableSpec>> Fts3Module::shadow_tables(const ModuleArguments& arguments) const {
  return Fts5Module().shadow_tables(arguments);
}

Result<std::unique_ptr<VirtualTable>> Fts3Module::connect(const ModuleArguments& arguments, bool create) const {
  return connect_table(arguments, create, true);
}

// Columns are declared in a fixed order: the user's columns, a hidden one named after the table,
// then the hidden `docid` or `rank`. The shape lists only the user's columns, so column_count()
// leaves the two hidden ones out.
Result<std::unique_ptr<VirtualTable>> connect_table(const ModuleArguments& arguments, bool create, bool fts3_naming) {
  QV_TRY(Fts5Options options, options::parse_arguments(arguments.arguments));
  TableDeclaration declaration;
  TableShape shape;
  shape.name = arguments.table;
  shape.database = arguments.database;
  for (const ColumnDefinition& column : options.columns) {
    declaration.columns.push_back(DeclaredColumn::visible(column.name));
    shape.column_names.push_back(column.name);
    shape.unindexed.push_back(column.unindexed);
  }
  declaration.columns.push_back(DeclaredColumn::hidden_column(json::utf8::repair(arguments.table)));
  declaration.columns.push_back(DeclaredColumn::hidden_column(fts3_naming ? "docid" : "rank"));
  // A deferred error stops only creation. A table that already exists still connects, and the
  // error travels in its shape.
  if (create && options.deferred_error) return fail(not_built_error(*options.deferred_error));
  QV_TRY(shadow::ShadowTables shadow, shadow::ShadowTables::of(arguments, shadow_suffixes(options)));
  QV_TRY(tokenize::Tokenizer tokenizer, tokenize::Tokenizer::named(options.tokenizer));
  // A contentless table is given `content` here although shadow_suffixes lists no such table for
  // it, so code must test `contentless` before it looks the suffix up, as integrity does.
  shape.content_suffix = options.content && !options.contentless ? "" : "content";
  shape.content_table = options.content;
  shape.deferred_error = options.deferred_error;
  shape.contentless = options.contentless;
  shape.fts3_naming = fts3_naming;
  // `options` is moved from only here, after the shape, the shadow tables and the tokenizer have
  // read what they need from it.
  return std::unique_ptr<VirtualTable>(std::make_unique<Fts5Table>(std::move(options), std::move(declaration),
                                                                   std::move(shape), std::move(tokenizer),
                                                                   std::move(shadow), create));
}

Fts5Table::Fts5Table(Fts5Options options, TableDeclaration declaration, TableShape shape,
                     tokenize::Tokenizer tokenizer, shadow::ShadowTables shadow, bool just_created)
    : options_(std::move(options)),
      declaration_(std::move(declaration)),
      shape_(std::move(shape)),
      tokenizer_(std::move(tokenizer)),
      shadow_(std::move(shadow)),
      state_(std::make_shared<Fts5State>()),
      just_created_(just_created) {}

// The mutex is held for the cache lookup and the store of the result, not while the stamp is read
// from the tables. Two callers that both find the cache empty therefore both read it, and the
// later one's stamp stays.
Result<void> ensure_readable_layout(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                    Fts5State& state, std::string_view table_name) {
  std::optional<LayoutStamp> stamp;
  {
    std::lock_guard lock(state.mutex);
    stamp = state.layout;
  }
  if (!stamp) {
    QV_TRY(stamp, read_layout_stamp(store, shadow));
    std::lock_guard lock(state.mutex);
    state.layout = stamp;
  }
  // Only the stamp is cached, not the verdict, so a table with an unreadable layout is refused on
  // each call.
  return layout_problem(stamp->layout, stamp->version, table_name);
}

Result<void> Fts5Table::best_index(IndexQuery& query) {
  answer_index_query(query, column_count(), shape_.fts3_naming);
  return {};
}

// The cursor gets a tokenizer of its own, because a Snowball stemmer keeps its result in a buffer
// of its own, but it shares the state and so sees the pending changes.
Result<std::unique_ptr<VirtualCursor>> Fts5Table::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<Fts5Cursor>(shape_, tokenizer_.clone(), shadow_, state_));
}

// Does its work once, for a table made by this connect: the config row, the layout stamp, then
// totals sized to the user's columns. Other calls return at once.
Result<void> Fts5Table::begin(ModuleHost& host) {
  if (!just_created_) return {};
  just_created_ = false;
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  QV_TRY(const std::uint32_t config, shadow_.root_id("config"));
  QV_TRY(Value key, Value::owned_text("version"));
  QV_TRY_VOID(store->write_keyed(config, 1, shadow::Row{std::move(key), Value::integer(kConfigVersion)}));
  QV_TRY_VOID(write_layout_stamp(*store, shadow_));
  return index::write_totals(*store, shadow_, index::empty_totals(column_count()));
}

// The cached largest rowid goes even if the flush then fails. The inner block ends the lock before
// flush_pending receives the same state, since a std::mutex must not be locked twice by one
// thread.
Result<void> Fts5Table::sync(ModuleHost& host) {
  {
    std::lock_guard lock(state_->mutex);
    state_->largest_rowid.reset();
  }
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  return index::flush_pending(*store, shadow_, *state_);
}

// Touches only memory: the pending layer, the caches and the savepoint levels are dropped, and no
// shadow row is written here.
Result<void> Fts5Table::rollback(ModuleHost&) {
  state_->discard_all();
  return {};
}

Result<void> Fts5Table::savepoint(ModuleHost&, std::int32_t level) {
  state_->savepoint(level);
  return {};
}

Result<void> Fts5Table::release(ModuleHost&, std::int32_t level) {
  state_->release(level);
  return {};
}

Result<void> Fts5Table::rollback_to(ModuleHost&, std::int32_t level) {
  if (!state_->rollback_to(level)) {
    // No mark of that level: the pending layer was empty when it was set
    // (a savepoint statement flushes first), so nothing of it survives.
    std::lock_guard lock(state_->mutex);
    // The totals go along with the terms, so they are not left counting discarded rows.
    // `pending_rows` may stay, as it is allowed to name rows whose entries a rollback took away.
    state_->pending.clear();
    state_->pending_bytes = 0;
    state_->totals.reset();
    state_->totals_changed = false;
  }
  return {};
}

void Fts5Table::external_change() {
  // Another process committed: what this one cached of the stored index may be stale.
  std::lock_guard lock(state_->mutex);
  // Only what was read from the stored tables is forgotten; the pending terms and undo levels are
  // this connection's own changes and stay. With the stamp gone, ensure_readable_layout reads it
  // afresh.
  state_->totals.reset();
  state_->totals_changed = false;
  state_->layout.reset();
  state_->forget_segments();
  state_->largest_rowid.reset();
}

// Returns no text when nothing is wrong and one joined report otherwise. A failure to read the
// store is returned as an error, not as a problem in the report.
Result<std::optional<std::string>> Fts5Table::integrity(ModuleHost& host) {
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  QV_TRY_VOID(index::flush_pending(*store, shadow_, *state_));
  // Contentless and external-content tables have no content rows of their own here, so the
  // `docsize` rows stand for the rows present. The size check below then reads the table the
  // rowids came from.
  const std::string_view source =
      shape_.contentless || shape_.content_table ? "docsize" : std::string_view(shape_.content_suffix);
  QV_TRY(const std::uint32_t source_root, shadow_.root_id(source));
  QV_TRY(const std::uint32_t docsize, shadow_.root_id("docsize"));
  std::vector<std::int64_t> rowids;
  QV_TRY_VOID(store->scan(source_root, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
    rowids.push_back(rowid);
    return true;
  }));
  std::vector<std::string> problems;
  // Past 20 problems the text is dropped but the checks run on, so the report stays bounded.
  const auto note = [&](std::string text) {
    if (problems.size() < kMaxProblems) problems.push_back(std::move(text));
  };
  for (const std::int64_t rowid : rowids) {
    QV_TRY(const std::optional<shadow::Row> size, store->read_row(docsize, rowid));
    if (!size) note("row " + std::to_string(rowid) + " has no size");
  }
  const std::set<std::int64_t> present(rowids.begin(), rowids.end());
  QV_TRY(const index::StoredTerms stored, index::stored_terms(*store, shadow_));
  for (const std::string& last : stored.damaged_pages) {
    note("the dictionary page ending at " + json::utf8::repair(last) + " cannot be read");
  }
  for (const index::StoredTerm& term : stored.terms) {
    const std::string shown = json::utf8::repair(term.term);
    std::vector<ByteVec> lists;
    for (const std::optional<ByteVec>& doclist : term.doclists) {
      // One missing doclist gives up on the whole term: clearing `lists` makes the test below skip
      // it, so a partial set is not decoded.
      if (!doclist) {
        note("the term " + shown + " has no doclist");
        lists.clear();
        break;
      }
      lists.push_back(*doclist);
    }
    if (lists.empty()) continue;
    // The term's lists are combined first, so its entries are checked as one doclist.
    for (const index::DoclistEntry& entry : index::decode_doclist(index::combine_segments(lists, false))) {
      if (!present.contains(entry.rowid)) {
        note("the term " + shown + " names row " + std::to_string(entry.rowid) + " which is not in the content");
      }
    }
  }
  if (problems.empty()) return std::optional<std::string>{};
  std::string report;
  // The separator goes before each problem but the first, so two problems read `a; b`.
  for (const std::string& p : problems) report += (report.empty() ? "" : "; ") + p;
  return std::optional<std::string>(std::move(report));
}

}  // namespace qv::vtab::fts5
