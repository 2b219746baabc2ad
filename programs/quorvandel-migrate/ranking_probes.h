#pragma once
// The ranking probes: the migrated search table, searched through SQL with
// texts and vectors taken from the source's own chunks, against the loaded
// legacy index searched in memory; then the two tombstone checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "retrieval/index/index.h"
#include "table_checks.h"

namespace qv::migrate_program {

struct ProbeQuery {
  std::string text;
  std::vector<float> vector;
  std::optional<float> recall;
  std::uint64_t k = 10;
  bool suppress_live = false;
};

struct ProbeHit {
  std::int64_t rowid = 0;
  float score = 0;
};

using DocumentMap = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (chunk id, document id)
using Ids = std::vector<std::int64_t>;

// Up to twelve texts from evenly spread chunks, each a run of at most six
// of its words, in position order and each text once.
std::vector<std::string> probe_texts(const retrieval::store::Store& store);

// The SELECT a probe query runs ("" when it runs none).
std::string probe_sql(const ReopenedTarget& target, const ProbeQuery& query);
Result<std::vector<ProbeHit>> query_copy(const ReopenedTarget& target, const ProbeQuery& query);

std::expected<Ids, std::string> copy_hit_ids(const ReopenedTarget& target, std::string_view text,
                                             std::span<const float> vector, std::uint64_t k);
std::expected<Ids, std::string> copy_hit_ids_exhaustive(const ReopenedTarget& target, std::string_view text,
                                                        std::span<const float> vector, std::uint64_t k);
std::expected<Ids, std::string> copy_hit_ids_live(const ReopenedTarget& target, std::string_view text,
                                                  std::uint64_t k);

// At most 10 of the ids, in order, each document's kept to `cap` (0 keeps all).
Ids cap_per_document(const Ids& ids, const DocumentMap& map, std::size_t cap);

// Whether two fused scores agree: their 32-bit difference is at most
// 0.00001 (a difference that is not a number agrees too).
bool scores_agree(float source, float copy);

// A 32-bit float in its shortest decimal form, without exponent.
std::string float_text(float value);

// "[1, 2, 3]".
std::string id_list(const Ids& ids);

std::expected<std::vector<Check>, std::string> run_ranking_probes(const retrieval::index::Index& source,
                                                                  const ReopenedTarget& target);

std::expected<Check, std::string> check_tombstones_excluded(const retrieval::index::Index& source,
                                                            const ReopenedTarget& target,
                                                            const std::vector<std::string>& texts,
                                                            const retrieval::filter::CompiledFilter& excluding,
                                                            const DocumentMap& map, std::size_t tombstoned,
                                                            std::size_t cap, std::uint64_t k);
Check check_tombstones_unreachable(const ReopenedTarget& target, const std::vector<std::string>& texts,
                                   const Ids& tombstoned, std::uint64_t k);

}  // namespace qv::migrate_program
