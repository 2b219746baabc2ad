/*
 * Runs the shared conversion on UTF-8 text first and realifies afterwards, so integer 3 under Real
 * ends as 3.0.
 */
#include "exec/declared.h"

namespace qv::exec::declared {

Value convert_affinity(const Value& value, Affinity affinity) {
  Result<Value> converted = affinity::apply_affinity(value, affinity, TextEncoding::Utf8);
  if (!converted) return value;
  if (affinity == Affinity::Real && converted->is_integer()) return affinity::realify(std::move(*converted));
  return std::move(*converted);
}

}  // namespace qv::exec::declared
