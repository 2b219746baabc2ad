/*
 * Creates one search table in a test host and turns short calls into the row writes and scan
 * conditions that the table takes. Inserts, updates and commands share one row layout, built by
 * values(): the declared columns first, then six hidden ones. Searches address the same hidden
 * columns through hidden(), so the two must change together.
 */
#pragma once
// A search table in the virtual-table test host, with helpers that write rows
// and run searches as the engine would.

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "ext/testing/test_host.h"
#include "search/search_table.h"

namespace qv::search::testing {

using ext::testing::Condition;
using ext::testing::ScanResult;
using ext::testing::TestHost;

inline Value text(std::string_view s) { return *Value::owned_text(s); }

// Stores the bits of each float as four little-endian bytes, so 1.0f becomes 00 00 80 3F. An empty
// vector gives an empty blob, which is not the same as null.
inline Value vector_blob(const std::vector<float>& v) {
  ByteVec b(4 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) bytes::store_le(b.data() + 4 * i, 4, std::bit_cast<std::uint32_t>(v[i]));
  return *Value::owned_blob(b);
}

// A constructor can't use a fatal assertion, so a failed create is recorded and leaves table null.
// A test should check table before calling the helpers, since they dereference it.
struct SearchFixture {
  explicit SearchFixture(std::vector<std::string> arguments, std::string name = "docs") : name(std::move(name)) {
    // The parameter of the same name has been moved from by now, so the member has to be named
    // through this.
    auto made = host.create(module, this->name, std::move(arguments));
    if (!made) ADD_FAILURE() << made.error().detail();
    table = made ? static_cast<SearchTable*>(*made) : nullptr;
    n = table ? table->options().columns.size() : 0;
  }

  // With three declared columns the row has nine values: 0 to 2 are the columns, 3 the query or
  // command, 4 the hit count, 5 the vector. Missing columns become null and surplus ones are
  // dropped.
  std::vector<Value> values(const std::vector<std::string>& columns, std::optional<std::vector<float>> vector) const {
    std::vector<Value> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(i < columns.size() ? text(columns[i]) : Value::null());
    v.push_back(Value::null());
    v.push_back(Value::null());
    v.push_back(vector ? vector_blob(*vector) : Value::null());
    v.push_back(Value::null());
    v.push_back(Value::null());
    v.push_back(Value::null());
    return v;
  }

  // Without a rowid a null is passed, and the id the table picked is in the returned optional.
  Result<std::optional<std::int64_t>> insert(std::optional<std::int64_t> rowid, const std::vector<std::string>& columns,
                                             std::optional<std::vector<float>> vector = std::nullopt) {
    return host.write(*table, vtab::RowInsert{rowid ? Value::integer(*rowid) : Value::null(), values(columns, vector)});
  }
  // The two ids may differ, which moves the row.
  Result<std::optional<std::int64_t>> update(std::int64_t old_rowid, std::int64_t new_rowid,
                                             const std::vector<std::string>& columns,
                                             std::optional<std::vector<float>> vector = std::nullopt) {
    return host.write(*table, vtab::RowUpdate{Value::integer(old_rowid), Value::integer(new_rowid), values(columns, vector)});
  }
  Result<std::optional<std::int64_t>> remove(std::int64_t rowid) {
    return host.write(*table, vtab::RowDelete{Value::integer(rowid)});
  }
  // A command is an insert with a null rowid whose only value sits in the first hidden column, the
  // one match() also uses.
  Result<std::optional<std::int64_t>> command(std::string_view text_of_command) {
    std::vector<Value> v = values({}, std::nullopt);
    v[n] = text(text_of_command);
    return host.write(*table, vtab::RowInsert{Value::null(), std::move(v)});
  }

  // Offset 0 is the query, 1 the hit count and 2 the vector, counted after the declared columns.
  std::int32_t hidden(std::size_t offset) const { return static_cast<std::int32_t>(n + offset); }

  Result<ScanResult> scan(std::vector<Condition> conditions, std::vector<vtab::IndexOrderTerm> order = {}) {
    return host.scan(*table, conditions, order);
  }
  // The match condition goes first and the count last, with the caller's conditions kept in order
  // between them.
  Result<ScanResult> match(std::string_view query, std::int64_t k = 10, std::vector<Condition> more = {}) {
    more.insert(more.begin(), Condition{hidden(0), vtab::ConstraintOp::Match, text(query)});
    more.push_back(Condition{hidden(1), vtab::ConstraintOp::Eq, Value::integer(k)});
    return scan(std::move(more));
  }
  Result<ScanResult> nearest(const std::vector<float>& v, std::int64_t k = 10, std::vector<Condition> more = {}) {
    more.insert(more.begin(), Condition{hidden(2), vtab::ConstraintOp::Eq, vector_blob(v)});
    more.push_back(Condition{hidden(1), vtab::ConstraintOp::Eq, Value::integer(k)});
    return scan(std::move(more));
  }

  Result<std::int64_t> state(std::string_view key) {
    auto h = host.write_host();
    return table->store().state(h, key);
  }

  TestHost host;
  SearchModule module;
  std::string name;
  // A plain pointer that goes stale when the host reconnects, so a test that reconnects has to set
  // it again.
  SearchTable* table = nullptr;
  std::size_t n = 0;
};

}  // namespace qv::search::testing
