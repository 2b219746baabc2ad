/*
 * Evaluates the optional bounds of a rowid range as constants and turns those that come out as
 * integers into the ends of a key span, which the accessors lend out as one-column tree bounds.
 */
#include "exec/scan/rowid_span.h"

#include "exec/constant.h"

namespace qv::exec::source {

std::optional<tree::SpanBound> RowidSpan::lower() const {
  if (!low) return std::nullopt;
  return tree::SpanBound{std::span<const Datum>(&*low, 1), low_inclusive};
}

std::optional<tree::SpanBound> RowidSpan::upper() const {
  if (!high) return std::nullopt;
  return tree::SpanBound{std::span<const Datum>(&*high, 1), high_inclusive};
}

Result<RowidSpan> rowid_span(const sql::AccessPath::RowidRange& range,
                                            physical::LowerContext& context) {
  RowidSpan span;
  for (const auto* bound : {range.lower ? &*range.lower : nullptr, range.upper ? &*range.upper : nullptr}) {
    if (!bound) continue;
    // Unless the bound is raw, integer affinity applies first: a text '12' then becomes 12 and
    // closes its end, while 12.5 stays a real and leaves it open.
    Result<Value> v = constant::evaluate(bound->value, context.catalog, *context.params,
                                         bound->raw ? std::nullopt : std::optional(Affinity::Integer));
    if (!v || v->storage_class() != StorageClass::Integer) continue;
    using K = sql::SeekBound::Kind;
    const bool at_least = bound->kind == K::AtLeast || bound->kind == K::Above;
    (at_least ? span.low : span.high) = Datum::integer(v->as_integer());
    (at_least ? span.low_inclusive : span.high_inclusive) = !bound->excludes_value();
  }
  return span;
}

}  // namespace qv::exec::source
