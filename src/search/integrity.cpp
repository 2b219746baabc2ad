/*
 * Cross-checks the stored parts of a search table against each other: segments, in-flight merges,
 * sequence counters, content rows and the change log. Contradictions are collected as sentences
 * and returned as one text, while a failed read of the state, content or log ends the check with
 * an error. The content scan and the log walk stop early once enough problems are known.
 */
#include <unordered_map>

#include "search/search_table.h"
#include "search/segments.h"

namespace qv::search {

namespace {

// Bounds both the work of the long loops and the number of sentences in the answer.
constexpr std::size_t kMaxProblems = 20;

// Prefers the detail, which holds the specific sentence, and falls back on the message when there
// is none.
std::string displayed(const DbError& e) {
  const std::string_view detail = e.detail();
  return detail.empty() ? std::string(e.message()) : std::string(detail);
}

}  // namespace

// An empty optional means that no contradiction was found; otherwise the problems come joined by
// "; ".
Result<std::optional<std::string>> check_integrity(vtab::ModuleHost& host, const store::Store& store,
                                                   const Options& options) {
  std::vector<std::string> problems;
  const auto full = [&] { return problems.size() >= kMaxProblems; };
  QV_TRY(auto segments, merge::live_segments(host, store));
  for (const Segment& s : segments) {
    // Loaded only to see whether it can be read. A failure becomes a problem and not an error, so
    // the remaining segments are still checked.
    auto loaded = merge::load_segment(host, store, options, s.generation);
    if (!loaded) problems.push_back("segment " + std::to_string(s.generation) + " is unreadable: " + displayed(loaded.error()));
  }
  QV_TRY(auto merge_bytes, store.state_bytes(host, "merge"));
  if (merge_bytes) {
    QV_TRY(auto merges, store::decode_merge_states(*merge_bytes));
    for (const MergeState& m : merges) {
      QV_TRY(auto acc, store.read_generation(host, m.accumulator));
      if (!acc) {
        problems.push_back("an in-flight merge's checkpoint " + std::to_string(m.accumulator) + " is named but not stored");
      }
      // next_input counts the inputs already folded, so it may equal the number of inputs but not
      // pass it: 3 of 3 is fine, 4 of 3 is reported.
      if (m.next_input > m.inputs.size()) {
        problems.push_back("an in-flight merge claims " + std::to_string(m.next_input) + " inputs folded of only " +
                           std::to_string(m.inputs.size()));
      }
    }
  }
  QV_TRY(std::int64_t covered, store.state(host, "covered"));
  QV_TRY(std::int64_t ordinal, store.state(host, "ordinal"));
  // The base cannot cover a sequence number that the log has not yet handed out.
  if (ordinal < covered) {
    problems.push_back("the base generation claims to cover sequence " + std::to_string(covered) + ", past the log's own " +
                       std::to_string(ordinal));
  }
  std::uint64_t rows = 0;
  QV_TRY_VOID(store.scan_content(host, [&](std::int64_t, const shadow::Row& values) -> Result<bool> {
    ++rows;
    const Row row = store::decode_row(values, store.column_count());
    if (options.dims != 0 && !row.vector.empty() && row.vector.size() != options.dims) {
      problems.push_back("a row holds " + std::to_string(row.vector.size()) + " dimensions where the table declares " +
                         std::to_string(options.dims));
    }
    // Answering false ends the scan, which leaves rows short of the true count.
    return !full();
  }));
  QV_TRY(std::int64_t counted, store.state(host, "rows"));
  // Skipped when the list is full, because the scan may have stopped early and its partial count
  // would look like a mismatch.
  if (!full() && counted != static_cast<std::int64_t>(rows)) {
    problems.push_back("the row count says " + std::to_string(counted) + " and the table holds " + std::to_string(rows));
  }
  QV_TRY(auto pending, store.deltas_above(host, static_cast<std::uint64_t>(covered)));
  std::unordered_map<std::uint64_t, std::size_t> last;
  // Keeps the position of the last entry for each id. If row 7 is written at position 0 and
  // deleted at position 3, only position 3 speaks for it.
  for (std::size_t i = 0; i < pending.size(); ++i) last[pending[i].id] = i;
  for (std::size_t i = 0; i < pending.size() && !full(); ++i) {
    const DeltaEntry& e = pending[i];
    // A superseded write says nothing about the row now, and a deleted row is not expected to be
    // there.
    if (e.deleted || last[e.id] != i) continue;
    QV_TRY(auto row, store.read_row(host, static_cast<std::int64_t>(e.id)));
    if (!row) problems.push_back("the log says row " + std::to_string(static_cast<std::int64_t>(e.id)) +
                                 " was written and it is not there");
  }
  if (problems.empty()) return std::optional<std::string>();
  std::string text;
  // Some checks above add problems without asking full(), so the list can be longer than the limit
  // and is cut here.
  for (std::size_t i = 0; i < problems.size() && i < kMaxProblems; ++i) {
    if (i) text += "; ";
    text += problems[i];
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace qv::search
