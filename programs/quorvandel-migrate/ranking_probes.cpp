/*
 * Puts the same questions to the source index and to the reopened copy and turns differences into
 * checks. run_ranking_probes draws text and vector probes from the source's own chunks, reads from
 * the copy which document each chunk belongs to and which chunks are tombstoned, then compares
 * keyword, vector and hybrid rankings, and last the exclusion of tombstones. The copy's answers
 * are not grouped by document, so cap_per_document applies that limit here before most
 * comparisons. A failed query counts against the copy, while a failed search_branches call on the
 * source ends the run with an error text.
 */
#include "ranking_probes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "base/utf8.h"
#include "legacy_values.h"
#include "white_space.h"

namespace qv::migrate_program {

namespace {

using retrieval::index::Branches;
using retrieval::index::Index;

// Passed to the source search as its width when an exact answer is wanted; the copy's counterpart
// is a recall of 1.
constexpr std::size_t kAllOnes = std::numeric_limits<std::size_t>::max();

// The detail is preferred, and the general message stands in when there is none.
std::string detail_or_message(const DbError& error) {
  if (!error.detail().empty()) return std::string(error.detail());
  return std::string(error.message());
}

// The words are views into the given text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0, start = std::string_view::npos;
  while (at < text.size()) {
    if (std::size_t space = utf8::white_space_at(text.substr(at)); space > 0) {
      // Only an open word is closed here, so leading or repeated white space yields no empty
      // words.
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
      at += space;
      continue;
    }
    if (start == std::string_view::npos) start = at;
    bool valid = false;
    // Moves on by a whole sequence, so that white space is looked for only where a character
    // begins. Whether the sequence is valid makes no difference to the split.
    at += utf8::sequence_at(text, at, valid);
  }
  // Takes the last word when no white space follows it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// At most 12 chunks are probed, however large the corpus; a smaller corpus has each of its chunks
// probed.
std::size_t probe_count(std::size_t n) { return std::min<std::size_t>(n, 12); }

// Spreads the probes evenly from the first chunk on. With n = 30 and count = 12 the step is 2,
// giving 0, 2, 4 up to 22. n must be at least 1, because n - 1 would wrap around at 0.
std::size_t position(std::size_t n, std::size_t count, std::size_t i) {
  const std::size_t step = std::max<std::size_t>(1, n / std::max<std::size_t>(count, 1));
  return std::min(n - 1, step * i);
}

// The flag chooses the error text: the detail where there is one, or just the message.
std::expected<Ids, std::string> hit_ids(const ReopenedTarget& target, ProbeQuery query, bool detail) {
  auto hits = query_copy(target, query);
  if (!hits) return std::unexpected(detail ? detail_or_message(hits.error()) : std::string(hits.error().message()));
  Ids ids;
  for (const auto& hit : *hits) ids.push_back(hit.rowid);
  return ids;
}

Ids chunk_numbers(const std::vector<retrieval::rank::FusedHit>& hits) {
  Ids ids;
  for (const auto& hit : hits) ids.push_back(hit.chunk);
  return ids;
}

// The lines of one check, its pass detail used when there are none.
struct Lines {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  // The order counts as well as the members: [3, 7] against [7, 3] adds a line, as does a copy
  // that could not answer.
  void compare(std::string_view what, const Ids& source, const std::expected<Ids, std::string>& copy) {
    if (!copy) {
      add(std::string(what) + ": " + copy.error());
    } else if (*copy != source) {
      add(std::string(what) + ": " + id_list(source) + " became " + id_list(*copy));
    }
  }
  // Passes exactly when no line was added, so whatever is to fail a check must go through add or
  // compare.
  Check finish(std::string name, std::string pass_detail) const {
    if (lines.empty()) return remote::passed_check(std::move(name), std::move(pass_detail));
    std::string detail;
    for (std::size_t i = 0; i < lines.size(); ++i) detail += (i > 0 ? " | " : "") + lines[i];
    return remote::failed_check(std::move(name), std::move(detail));
  }
};

Result<Ids> source_ids(const Index& source, std::string_view text, std::span<const float> vector,
                       const retrieval::filter::CompiledFilter& filter, bool exact, Branches branches) {
  // The limit of 10 is also used in cap_per_document and exact_answer. The three must change
  // together, or lists of different lengths would be compared.
  QV_TRY(auto found, source.search_branches(text, vector, filter, 10,
                                            exact ? std::optional<std::size_t>(kAllOnes) : std::nullopt, branches));
  return chunk_numbers(found.hits);
}

std::string error_of(const DbError& error) { return detail_or_message(error); }

std::string three_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// The first min(count, 10) admitted chunks nearest to the vector.
Ids exact_answer(const Index& source, const retrieval::filter::CompiledFilter& filter, std::span<const float> v) {
  // Measures the distance to each admitted chunk without using the graph, which makes the result
  // the yardstick for the recall of both sides.
  const auto& store = source.store();
  const auto& vectors = source.vectors();
  std::vector<std::pair<float, std::uint32_t>> pairs;
  for (std::uint32_t c = 0; c < store.chunks.size(); ++c) {
    if (!filter.passes(c, store)) continue;
    // Uses the chunk number as the vector's index, so the caller must first make sure that there
    // is one vector per chunk.
    const auto stored = vectors.copy_of(c);
    pairs.emplace_back(retrieval::distance::metric_distance(vectors.metric(), stored, v), c);
  }
  // Equal distances are ordered by chunk number, so the cut after ten does not depend on chance.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    return a.second < b.second;
  });
  Ids ids;
  for (std::size_t i = 0; i < pairs.size() && i < 10; ++i) ids.push_back(pairs[i].second);
  return ids;
}

// The share of the exact answer that was found, whatever the order: 9 of 10 gives 0.9. An empty
// exact answer counts as fully found, which also avoids dividing by zero.
double recall_of(const Ids& exact, const Ids& found) {
  if (exact.empty()) return 1.0;
  std::size_t hit = 0;
  for (auto id : exact) hit += std::ranges::find(found, id) != found.end() ? 1 : 0;
  return static_cast<double>(hit) / static_cast<double>(exact.size());
}

}  // namespace

// 0.5 and 0.500004 agree, 0.5 and 0.50003 do not. Two equal infinities subtract to NaN, and the
// negated comparison counts that as agreement.
bool scores_agree(float source, float copy) { return !(std::fabs(source - copy) > 0.00001f); }

// Gives the shortest fixed form that reads back as the same float, without an exponent and
// whatever the locale. This matters because probe_sql puts the text into a statement: 1.0f becomes
// "1".
std::string float_text(float value) {
  char buffer[128];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::string id_list(const Ids& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::vector<std::string> probe_texts(const retrieval::store::Store& store) {
  const std::size_t n = store.chunks.size();
  const std::size_t count = probe_count(n);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& chunk = store.chunks[position(n, count, i)];
    // Must stay alive for the whole round, since words and picked hold views into it; joined is a
    // copy of its own.
    const std::string text = store.text.slice(chunk.text_start, chunk.text_end);
    const auto words = words_of(text);
    // A blank chunk gives no probe, so there can be fewer texts than probed chunks.
    if (words.empty()) continue;
    const std::size_t w = words.size();
    std::vector<std::string_view> picked;
    for (std::size_t j = 0; j < std::min<std::size_t>(w, 6); ++j) {
      // Begins two words further on for each probe and wraps around at the end. For i = 3 and 8
      // words the picks are 6, 7, 0, 1, 2 and 3.
      const auto word = words[(2 * i + j) % w];
      // Drops a word only when it equals the one picked just before; "a b a" stays whole.
      if (!picked.empty() && picked.back() == word) continue;
      picked.push_back(word);
    }
    std::string joined;
    for (std::size_t j = 0; j < picked.size(); ++j) {
      if (j > 0) joined += ' ';
      joined += picked[j];
    }
    // Keeps the texts distinct, so the probe counts in the check details do not count a question
    // twice.
    if (std::ranges::find(texts, joined) == texts.end()) texts.push_back(std::move(joined));
  }
  return texts;
}

// The text is always ?1 and the vector always ?2, even when only one of them appears, so
// query_copy can bind by number. A query with neither gives an empty statement.
std::string probe_sql(const ReopenedTarget& target, const ProbeQuery& query) {
  const bool has_text = !trim_white_space(query.text).empty();
  if (!has_text && query.vector.empty()) return {};
  std::string where = "k = " + std::to_string(std::max<std::uint64_t>(query.k, 1));
  if (has_text) where += " AND " + target.table + " MATCH ?1";
  if (!query.vector.empty()) where += " AND vector = ?2";
  if (query.recall) where += " AND recall = " + float_text(*query.recall);
  // Leaves tombstones out inside the search itself, before k limits the hits. It is added only
  // when the target has the condition and the query does not suppress it.
  if (!query.suppress_live && target.live) where += " AND live = '1'";
  const std::string& t = target.table;
  return "SELECT rowid, score(" + t + "), confidence(" + t + "), origin(" + t + ") FROM " + t + " WHERE " + where +
         " ORDER BY rank";
}

Result<std::vector<ProbeHit>> query_copy(const ReopenedTarget& target, const ProbeQuery& query) {
  const std::string sql = probe_sql(target, query);
  std::vector<ProbeHit> hits;
  // A query with neither words nor a vector has no hits and opens no connection.
  if (sql.empty()) return hits;
  auto connection = target.fresh_connection();
  QV_TRY(auto statement, connection.prepare(sql));
  // Must be the same test as has_text in probe_sql, or the bound values and the parameters in the
  // statement would no longer match.
  if (!trim_white_space(query.text).empty()) {
    QV_TRY(Value text, Value::owned_text(query.text));
    QV_TRY_VOID(statement.bind(1, std::move(text)));
  }
  if (!query.vector.empty()) {
    QV_TRY(Value blob, Value::owned_blob(float_blob(query.vector)));
    QV_TRY_VOID(statement.bind(2, std::move(blob)));
  }
  while (true) {
    QV_TRY(bool row, statement.step());
    if (!row) return hits;
    QV_TRY(Value rowid, statement.column(0));
    if (!rowid.is_integer()) continue;
    QV_TRY(Value score, statement.column(1));
    // Remains 0 when the score is neither real nor integer; the hit itself is kept.
    float value = 0;
    if (score.is_real()) value = static_cast<float>(score.as_real());
    if (score.is_integer()) value = static_cast<float>(score.as_integer());
    hits.push_back({rowid.as_integer(), value});
  }
}

std::expected<Ids, std::string> copy_hit_ids(const ReopenedTarget& target, std::string_view text,
                                             std::span<const float> vector, std::uint64_t k) {
  // Suppresses the live condition, so tombstoned chunks can be hits too, as with the inclusive
  // filter on the source.
  return hit_ids(target, {std::string(text), {vector.begin(), vector.end()}, std::nullopt, k, true}, true);
}

std::expected<Ids, std::string> copy_hit_ids_exhaustive(const ReopenedTarget& target, std::string_view text,
                                                        std::span<const float> vector, std::uint64_t k) {
  // The recall of 1 asks the copy for a full traversal, to be set against the exact searches of
  // the source.
  return hit_ids(target, {std::string(text), {vector.begin(), vector.end()}, 1.0f, k, true}, false);
}

std::expected<Ids, std::string> copy_hit_ids_live(const ReopenedTarget& target, std::string_view text,
                                                  std::uint64_t k) {
  // The one wrapper that leaves the live condition on; it pairs with the excluding filter of the
  // source.
  return hit_ids(target, {std::string(text), {}, std::nullopt, k, false}, true);
}

// Walks the ranking from the top and keeps the first cap chunks of each document, up to ten in
// all. With cap 2 and chunks 1, 2 and 3 in one document, [1, 2, 3, 4] becomes [1, 2, 4]. The input
// should reach beyond ten hits, so that later documents can fill the places of dropped chunks.
Ids cap_per_document(const Ids& ids, const DocumentMap& map, std::size_t cap) {
  std::map<std::int64_t, std::int64_t> document_of;
  for (const auto& [chunk, document] : map) document_of.try_emplace(chunk, document);
  std::map<std::int64_t, std::size_t> tally;
  Ids kept;
  for (auto id : ids) {
    if (kept.size() >= 10) break;
    auto found = document_of.find(id);
    // A chunk missing from the map forms a group under its own number.
    const std::int64_t group = found == document_of.end() ? id : found->second;
    const std::size_t count = ++tally[group];
    // A cap of 0 means no limit per document.
    if (cap == 0 || count <= cap) kept.push_back(id);
  }
  return kept;
}

std::expected<std::vector<Check>, std::string> run_ranking_probes(const Index& source, const ReopenedTarget& target) {
  const auto& store = source.store();
  const std::size_t n = store.chunks.size();
  // Returns before any position is computed, since that needs at least one chunk.
  if (n == 0) return std::vector<Check>{remote::passed_check("retrieval", "the corpus is empty")};
  // Two filters are compiled: the inclusive one lets tombstoned chunks through, so that rankings
  // are compared over the whole corpus, and the default one serves the tombstone check.
  retrieval::filter::Filter inclusive_filter;
  inclusive_filter.include_deleted = true;
  const auto inclusive = source.compile(inclusive_filter);
  const auto excluding = source.compile(retrieval::filter::Filter{});
  const auto texts = probe_texts(store);
  const std::size_t p = probe_count(n);
  const std::size_t m = texts.size();
  // How many hits the copy is asked for before grouping, never fewer than the ten that are
  // compared.
  const std::uint64_t k = std::max<std::size_t>(source.config().candidates, 10);
  const std::size_t cap = source.config().per_doc_cap;

  // Read from the copy and not from the source, so a chunk filed under the wrong document can show
  // up as a difference in the grouped rankings.
  DocumentMap map;
  {
    auto connection = target.fresh_connection();
    auto statement = connection.prepare("SELECT id, document FROM chunk ORDER BY id");
    if (!statement) return std::vector<Check>{remote::failed_check("retrieval", std::string(statement.error().message()))};
    while (true) {
      auto row = statement->step();
      if (!row) return std::vector<Check>{remote::failed_check("retrieval", std::string(row.error().message()))};
      if (!*row) break;
      auto id = statement->column(0);
      auto document = statement->column(1);
      if (id && document && id->is_integer() && document->is_integer()) {
        map.emplace_back(id->as_integer(), document->as_integer());
      }
    }
  }
  Ids tombstoned;
  {
    auto connection = target.fresh_connection();
    auto ids = integer_column(
        connection,
        "SELECT id FROM chunk WHERE document IN (SELECT id FROM document WHERE deleted = 1) ORDER BY id");
    if (!ids) return std::vector<Check>{remote::failed_check("retrieval", ids.error())};
    tombstoned = std::move(*ids);
  }

  std::vector<Check> checks;
  // One pass over the texts fills all three, and each becomes a check of its own.
  Lines raw, grouped, scores;
  std::size_t agreeing = 0;
  for (const auto& t : texts) {
    Ids source_raw;
    for (const auto& hit : source.lexical_search(t, inclusive, k)) {
      // The source is asked for k hits and cut to ten here, while the copy is asked for ten
      // directly. No cap is applied on either side.
      if (source_raw.size() >= 10) break;
      source_raw.push_back(hit.chunk);
    }
    raw.compare(t, source_raw, copy_hit_ids(target, t, {}, 10));

    auto lexical = source.search_branches(t, {}, inclusive, 10, std::nullopt, Branches::LexicalOnly);
    if (!lexical) return std::unexpected(error_of(lexical.error()));
    auto capped = copy_hit_ids(target, t, {}, k);
    // Only an answer is capped; an error goes on unchanged to compare, which records it.
    if (capped) capped = cap_per_document(*capped, map, cap);
    grouped.compare(t, chunk_numbers(lexical->hits), capped);

    auto again = source.search_branches(t, {}, inclusive, 10, std::nullopt, Branches::LexicalOnly);
    if (!again) return std::unexpected(error_of(again.error()));
    // Asks for k hits rather than ten, because a hit the source keeps after grouping may stand
    // lower than tenth in the copy's ungrouped list.
    auto copy = query_copy(target, {t, {}, std::nullopt, k, true});
    if (!copy) {
      scores.add(t + ": " + std::string(copy.error().message()));
      continue;
    }
    for (const auto& hit : again->hits) {
      // Looked up by chunk number, since the positions differ between a grouped and an ungrouped
      // list.
      auto found = std::ranges::find_if(*copy, [&](const ProbeHit& h) { return h.rowid == hit.chunk; });
      if (found == copy->end()) {
        scores.add(t + ": chunk " + std::to_string(hit.chunk) + " is missing downstream");
        // One line per probe is enough; the remaining hits of this probe are neither compared nor
        // counted as agreeing.
        break;
      }
      if (!scores_agree(hit.score, found->score)) {
        scores.add(t + ": chunk " + std::to_string(hit.chunk) + " scored " + float_text(hit.score) + " and " +
                   float_text(found->score));
        break;
      }
      ++agreeing;
    }
  }
  checks.push_back(raw.finish("bm25.raw", std::to_string(m) + " probes rank identically before grouping"));
  checks.push_back(grouped.finish("bm25.grouped", std::to_string(m) +
                                                      " probes answer identically once the per-document cap of " +
                                                      std::to_string(cap) + " is applied through the document table"));
  checks.push_back(scores.finish("bm25.scores", std::to_string(agreeing) + " hits carry the same fused score"));

  const auto& vectors = source.vectors();
  // Chunk numbers serve as vector indexes below, so each chunk needs a vector. Otherwise the
  // vector and hybrid checks are left out of the result altogether.
  if (source.config().dims != 0 && vectors.count() == n) {
    Lines exact;
    double source_recall = 0, copy_recall = 0;
    for (std::size_t i = 0; i < p; ++i) {
      const std::size_t chunk = position(n, p, i);
      const auto v = vectors.copy_of(chunk);
      const std::string what = "chunk " + std::to_string(chunk);
      auto found = source_ids(source, "", v, inclusive, true, Branches::VectorOnly);
      if (!found) return std::unexpected(error_of(found.error()));
      auto copy = copy_hit_ids_exhaustive(target, "", v, k);
      if (copy) copy = cap_per_document(*copy, map, cap);
      exact.compare(what, *found, copy);

      const Ids answer = exact_answer(source, inclusive, v);
      auto approximate = source_ids(source, "", v, inclusive, false, Branches::VectorOnly);
      if (!approximate) return std::unexpected(error_of(approximate.error()));
      source_recall += recall_of(answer, *approximate);
      // A failed query adds nothing to the sum, so it counts as a recall of 0 for this probe.
      auto copied = copy_hit_ids(target, "", v, k);
      // The exact answer is not capped but both measured lists are, so the two recalls stay
      // comparable even where neither can reach 1. If five of ten exact chunks share a document
      // and the cap is 3, the most either side can reach is 0.8.
      if (copied) copy_recall += recall_of(answer, cap_per_document(*copied, map, cap));
    }
    checks.push_back(exact.finish("vector.exact", std::to_string(p) +
                                                      " probes rank identically when both graphs are traversed in full"));
    const double s = source_recall / static_cast<double>(p);
    const double r = copy_recall / static_cast<double>(p);
    // Only a drop fails; a copy that finds more than the source passes. The small margin absorbs
    // rounding in the two sums.
    if (r + 0.000001 >= s) {
      checks.push_back(remote::passed_check("vector.recall", "at the default width the source finds " +
                                                                 three_decimals(s) + " of the exact answer and the copy finds " +
                                                                 three_decimals(r)));
    } else {
      checks.push_back(remote::failed_check("vector.recall", "recall fell from " + three_decimals(s) + " to " +
                                                                 three_decimals(r) + " at the default width"));
    }
    Lines hybrid;
    // Spaces the vectors by the number of texts. Where no chunk was skipped, text j meets the
    // vector of its own chunk; otherwise the pairs shift, which does no harm because both sides
    // get the same pair.
    const std::size_t h = std::max<std::size_t>(1, std::min(n, m));
    for (std::size_t j = 0; j < m; ++j) {
      const auto w = vectors.copy_of(position(n, h, j));
      auto found = source_ids(source, texts[j], w, inclusive, true, Branches::Both);
      if (!found) return std::unexpected(error_of(found.error()));
      auto copy = copy_hit_ids_exhaustive(target, texts[j], w, k);
      if (copy) copy = cap_per_document(*copy, map, cap);
      hybrid.compare(texts[j], *found, copy);
    }
    checks.push_back(hybrid.finish("hybrid.exact",
                                   std::to_string(m) + " fused rankings agree when both graphs are traversed in full"));
  }

  auto excluded = check_tombstones_excluded(source, target, texts, excluding, map, tombstoned.size(), cap, k);
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  checks.push_back(std::move(*excluded));
  checks.push_back(check_tombstones_unreachable(target, texts, tombstoned, k));
  return checks;
}

// Compares the capped top ten of both sides with tombstones filtered out. With no tombstoned chunk
// there is nothing to exclude, and the check passes without a query.
std::expected<Check, std::string> check_tombstones_excluded(const Index& source, const ReopenedTarget& target,
                                                            const std::vector<std::string>& texts,
                                                            const retrieval::filter::CompiledFilter& excluding,
                                                            const DocumentMap& map, std::size_t tombstoned,
                                                            std::size_t cap, std::uint64_t k) {
  if (tombstoned == 0) return remote::passed_check("filter.deleted", "the corpus holds no tombstoned chunk");
  Lines lines;
  for (const auto& t : texts) {
    auto found = source_ids(source, t, {}, excluding, false, Branches::LexicalOnly);
    if (!found) return std::unexpected(error_of(found.error()));
    auto copy = copy_hit_ids_live(target, t, k);
    if (copy) copy = cap_per_document(*copy, map, cap);
    lines.compare(t, *found, copy);
  }
  return lines.finish("filter.deleted", std::to_string(tombstoned) +
                                            " tombstoned chunks excluded identically, inside the search on both sides");
}

// Looks at the copy alone and at all k hits, uncapped, so it also covers ranks below the ten that
// check_tombstones_excluded compares.
Check check_tombstones_unreachable(const ReopenedTarget& target, const std::vector<std::string>& texts,
                                   const Ids& tombstoned, std::uint64_t k) {
  if (tombstoned.empty()) return remote::passed_check("filter.unreachable", "the corpus holds no tombstoned chunk");
  const std::set<std::int64_t> dead(tombstoned.begin(), tombstoned.end());
  Lines lines;
  std::uint64_t total = 0;
  for (const auto& t : texts) {
    auto copy = copy_hit_ids_live(target, t, k);
    if (!copy) {
      lines.add(t + ": " + copy.error());
      continue;
    }
    // Counts the hits of answered probes only; a probe that failed has already added its line.
    total += copy->size();
    for (auto id : *copy) {
      if (dead.contains(id)) lines.add(t + " answered tombstoned chunk " + std::to_string(id));
    }
  }
  return lines.finish("filter.unreachable", std::to_string(total) + " hits across " + std::to_string(texts.size()) +
                                                " probes, none tombstoned");
}

}  // namespace qv::migrate_program
