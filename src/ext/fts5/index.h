#pragma once
// The full-text index over the shadow store: the dictionary `%_idx` (rows
// (segment, term, doclist), segments.h), `%_data` (the totals record in row 1, the
// layout stamp in row 2, block rows a dictionary row may name) and the
// pending layer of the table's state, which holds the term changes of the
// current transaction until a flush writes them. While a term is pending,
// readers see its stored doclist merged with its pending changes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/evaluate.h"
#include "ext/fts5/state.h"
#include "ext/shadow/shadow_store.h"
#include "ext/shadow/shadow_tables.h"

namespace qv::vtab::fts5::index {

inline constexpr std::int64_t kTotalsRowid = 1;

// Time the write path spends per stage, for the calling thread.
struct BuildStages {
  unsigned __int128 content_ns = 0;
  unsigned __int128 tokenize_ns = 0;
  unsigned __int128 docsize_ns = 0;
  unsigned __int128 sort_ns = 0;
  unsigned __int128 terms_ns = 0;
  unsigned __int128 slow_terms_ns = 0;
  unsigned __int128 dictionary_read_ns = 0;
  unsigned __int128 flush_write_ns = 0;
  unsigned __int128 totals_ns = 0;
  unsigned __int128 flush_ns = 0;
  unsigned __int128 insert_ns = 0;
  std::uint64_t rows_inserted = 0;
  std::uint64_t slow_terms = 0;
  std::uint64_t flushes = 0;
  // The bytes inserts added to the pending layer: what counts toward its limit.
  std::uint64_t pending_bytes_added = 0;
  // Entries of pending doclists decoded and written again to change a row
  // in their middle: the work an out-of-order change costs.
  std::uint64_t pending_entries_rewritten = 0;
  // Dictionary pages written: by flushes and the merges they start.
  std::uint64_t pages_written = 0;
};
BuildStages build_stages();
void reset_build_stages();
// The calling thread's counters, for the write path to add to.
BuildStages& thread_build_stages();
std::uint64_t monotonic_ns();
void add_ns(unsigned __int128& field, std::uint64_t since);

// A dictionary row's doclist bytes, or the id of the block row holding them, or none.
using DoclistCell = std::variant<ByteVec, std::int64_t>;
std::optional<DoclistCell> doclist_cell(const shadow::Row& row);
Result<std::optional<ByteVec>> resolve_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                               const shadow::Row& row);
// CORRUPT naming the term whose doclist cannot be read.
DbError unreadable_doclist(std::string_view term);
// CORRUPT naming the term when the row's doclist cannot be read.
Result<ByteVec> dictionary_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                   std::string_view term, const shadow::Row& row);
// The stored doclist with the pending changes applied.
ByteVec merged_doclist(const std::optional<ByteVec>& stored, const PendingTerm& pending);

// The doclist of one exact term as readers see it; none when it is neither
// pending nor stored.
Result<std::optional<ByteVec>> term_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                            Fts5State& state, std::string_view term);

// Adds row `rowid`'s hits to the term (a rowid the term holds gets them in
// place of its own); gives whether it took the slower path of merging.
// The caller holds the state's mutex (once for all the terms of a row).
bool add_pending(Fts5State& state, std::string_view term, std::int64_t rowid, std::span<const ColumnHits> hits);
// Drops row `rowid` from the term: a stored row as a delete marker the next
// segment holds (a term left without rows keeps its stored rows until a merge
// drops them with their markers; readers find it without rows, as absent).
// `row_stored`: the caller knows the index holds the row's entries for the
// term (made from content the table keeps itself), so that a row without
// pending entries is marked without reading the term's stored doclist;
// otherwise the doclist is read once per term, and only a rowid it holds
// gets a marker.
Result<void> remove_pending(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                            const std::string& term, std::int64_t rowid, bool row_stored);
bool pending_over_limit(Fts5State& state);
// Writes the pending changes as a new segment of the dictionary (merging
// segments as segments.h says) and changed totals to `%_data` row 1. A
// failed write puts the pending terms back.
Result<void> flush_pending(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state);
void discard_pending(Fts5State& state);
// Flushes the pending layer when the change to row `rowid` that follows would
// meet pending entries inside their doclists rather than at their ends (the
// row's own entries to remove, or later rows' entries where the row's go)
// and the layer holds more than kRewriteLimit bytes, so that the change
// appends instead of rewriting each doclist (a pass over many rows in
// rowid order, as an UPDATE makes, would otherwise rewrite every long
// doclist once per row). Below the limit, rewriting (an entry spliced into
// or cut out of the bytes, which move without being decoded) costs less
// than the segment a flush writes and the merges it starts.
inline constexpr std::uint64_t kRewriteLimit = 65'536;
enum class PendingChange { Removal, Addition };
Result<void> flush_before_change(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                                 std::int64_t rowid, PendingChange change);

// The cached totals, read from row 1 on first use (zeros when unreadable).
Totals load_totals(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                   std::size_t columns);
void store_totals(Fts5State& state, Totals totals);
Result<void> write_totals(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, const Totals& totals);

// Doclists for the query evaluator: an exact term as `term_doclist` gives it,
// a prefix term every stored or pending term beginning with it, in term order.
class IndexSource final : public expr::DoclistSource {
 public:
  IndexSource(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state)
      : store_(store), shadow_(shadow), state_(state) {}
  Result<std::vector<ByteVec>> doclists(const expr::Term& term) override;
  // A term with pending changes as one doclist; any other as its segments hold it.
  Result<std::vector<ByteVec>> doclist_parts(const expr::Term& term) override;

 private:
  shadow::ShadowStore& store_;
  const shadow::ShadowTables& shadow_;
  Fts5State& state_;
};

}  // namespace qv::vtab::fts5::index
