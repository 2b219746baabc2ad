#pragma once
// Drives a full-text table on the test host the way the engine runs
// `SELECT rowid, rank, f(t, ...), ... FROM t WHERE t MATCH ? [ORDER BY rank]`:
// best_index, open and filter under the read-only host, then per row the
// rowid, the rank column and each auxiliary call on the cursor.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ext/testing/test_host.h"

namespace qv::ext::testing {

struct AuxCall {
  std::string name;
  std::vector<Value> arguments;
};

struct MatchRow {
  std::int64_t rowid = 0;
  Value rank;
  std::vector<Value> aux;  // one per call
};

// `query` none: a full scan.
Result<std::vector<MatchRow>> run_match(TestHost& host, vtab::VirtualTable& table, const std::optional<Value>& query,
                                        bool ranked, const std::vector<AuxCall>& calls = {});

}  // namespace qv::ext::testing
