#pragma once
// Dispatch of the built-in scalar functions by their ScalarFunction code, the
// refusals decided before a call, and the per-call facts the executor hands
// over. Dispatch never fails: bad input gives NULL. A result that cannot be
// allocated throws std::bad_alloc, which the calling node reports as out of
// memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "sql/functions/scalar_function.h"
#include "value/collation.h"
#include "value/value.h"

namespace qv {

// What only the caller knows about one evaluation of a call.
struct CallContext {
  std::int64_t changes = 0;
  std::int64_t total_changes = 0;
  std::int64_t last_insert_rowid = 0;
  // Seed of random() and randomblob(): a fresh value for every evaluation.
  std::uint64_t random_seed = 0;
  // The connection's length limit; 0 or negative means none.
  std::int64_t max_length = 0;
  bool case_sensitive_like = false;
};

namespace builtin {

// Evaluates a call. Only Min, Max and NullIf compare with `collation`;
// `wide_nul` moves where trim's set and substr's subject end (the executor
// always passes it clear).
Value call_with(sql::ScalarFunction function, std::span<const Value> args, Collation collation, bool wide_nul,
                const CallContext& context);

// call_with under a context of zeros: no changes, seed 0, no length limit, LIKE folding case.
Value call(sql::ScalarFunction function, std::span<const Value> args, Collation collation, bool wide_nul);

// The fewest bytes the call's text or blob result can hold, as far as its
// arguments tell without building it (zeroblob's and randomblob's size, hex's
// doubling, the widths and growing precisions of printf's fields, the length
// replace and concat make), or none. A caller with a length limit refuses a
// call whose floor passes it before spending the memory.
std::optional<std::uint64_t> result_length_floor(sql::ScalarFunction function, std::span<const Value> args);

// The message that refuses this call before it runs, or none.
std::optional<std::string> refusal_for(sql::ScalarFunction function, std::span<const Value> args);


// An ESCAPE operand of LIKE: the same bytes when they are exactly one
// character of valid UTF-8, else "ESCAPE expression must be a single character".
std::expected<ByteSpan, std::string_view> single_character_escape(ByteSpan escape);

}  // namespace builtin
}  // namespace qv
