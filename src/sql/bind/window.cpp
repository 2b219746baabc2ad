// Window function binding: calls written with OVER, the definitions they name
// (with inheritance from the WINDOW clause), and their frames.
#include <utility>
#include <variant>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

// Chains of inheritance longer than this are taken as a window inheriting from itself.
constexpr std::uint32_t kMaxWindowDepth = 500;

using Kind = BoundWindow::FrameBound::Kind;

// The offset stays empty here. bind_frame_bound fills it in for the two kinds that has_offset
// accepts.
BoundWindow::FrameBound plain_bound(Kind kind) {
  BoundWindow::FrameBound bound;
  bound.kind = kind;
  return bound;
}

bool has_offset(const BoundWindow::FrameBound& bound) {
  return bound.kind == Kind::Preceding || bound.kind == Kind::Following;
}

// Whether the name is a built-in function of a scalar family, so that OVER is
// refused with the scalar message rather than "no such function".
bool is_builtin_scalar(std::string_view folded) {
  return function::lookup_scalar(folded) != kScalarNone || function::lookup_datetime(folded).has_value() ||
         function::lookup_math(folded) != kMathNone || function::lookup_json(folded) != JsonFunction::None;
}

// What an OVER call computes, or the error that refuses it.
ParseResult<BoundWindow::Call> window_call_of(std::string_view written, std::string_view folded, std::uint64_t n,
                                              bool star, Span span) {
  // Window functions are looked up before aggregates and scalars, so a name known to several
  // families is taken as a window function. A wrong argument count is then an error at once, with
  // no try at the other families.
  if (const WindowFunction window = function::lookup_window(folded); window != WindowFunction::None) {
    if (!function::window_arity_ok(window, n)) return parse_fail(bind::wrong_argument_count_error(folded, span));
    return BoundWindow::Call{window};
  }
  const bool min_or_max = folded == "min" || folded == "max";
  const AggregateFunction aggregate = function::lookup_aggregate(folded);
  // min and max are aggregates only with exactly one argument. `max(a, b) OVER ...` skips this
  // branch and is looked up among the scalars below.
  if (aggregate != AggregateFunction::None && (!min_or_max || (n == 1 && !star))) {
    // An aggregate used as a window function takes the counts of a plain call.
    const bool fits = star ? aggregate == AggregateFunction::Count : function::aggregate_arity_ok(aggregate, n);
    if (!fits) return parse_fail(bind::wrong_argument_count_error(folded, span));
    return BoundWindow::Call{aggregate};
  }
  if (is_builtin_scalar(folded)) {
    return parse_fail(ParseError::message(std::string(written) + "() may not be used as a window function", span));
  }
  return parse_fail(bind::unknown_function_error(written, span));
}

}  // namespace

// Flattens a definition: the result has the partition, order and frame of its whole chain merged
// in and no base left to look up. It still holds unbound expression ids, which bind_window_call
// binds for each call.
ParseResult<Window> Binding::resolve_window(WindowId id, Span span, std::uint32_t depth) {
  if (id.index >= ast_->windows().size()) return parse_fail(ParseError::unsupported("missing window", span));
  Window d = ast_->window(id);
  // The first window of the WINDOW clause has no earlier one to build on, so a base name written
  // in it is dropped instead of being looked up. This also ends the recursion, as does a
  // definition without a base.
  const bool first_of_clause = !lists.named_windows.empty() && lists.named_windows.front().second == id;
  if (first_of_clause || !d.base) {
    d.base.reset();
    return d;
  }
  // A window naming itself finds its own entry again and again, so the depth is what stops it:
  // levels 0 to 500 pass and level 501 fails.
  if (depth > kMaxWindowDepth) return parse_fail(ParseError::unsupported("a window that inherits from itself", span));
  const NameId base_name = *d.base;
  const std::string_view folded = ast_->folded(base_name);
  const std::string written(ast_->text(base_name));
  const auto* found = [&]() -> const std::pair<std::string, WindowId>* {
    // Names are compared in folded form and the first entry wins, so a repeated name refers to its
    // earliest definition.
    for (const auto& entry : lists.named_windows) {
      if (entry.first == folded) return &entry;
    }
    return nullptr;
  }();
  if (found == nullptr) return parse_fail(ParseError::message("no such window: " + written, Span{}));
  // The base is flattened first, so the checks below see what it inherited as well as what it
  // wrote.
  QV_TRY(Window b, resolve_window(found->second, span, depth + 1));
  auto cannot_override = [&](std::string_view clause) {
    return parse_fail(ParseError::message("cannot override " + std::string(clause) + " of window: " + written, span));
  };
  // A derived window may not write a PARTITION BY at all, even when the base has none. ORDER BY
  // may come from either side but not both, and a base with a frame is accepted only when
  // bare_name is set.
  if (!d.partition_by.empty()) return cannot_override("PARTITION clause");
  if (!b.order_by.empty() && !d.order_by.empty()) return cannot_override("ORDER BY clause");
  if (b.unit && !d.bare_name) return cannot_override("frame specification");

  Window out;
  out.partition_by = std::move(b.partition_by);
  out.order_by = d.order_by.empty() ? std::move(b.order_by) : std::move(d.order_by);
  // The frame is taken whole from one side, so a unit from one definition is never paired with
  // bounds from the other. Only the partition and order lists have been moved from by now, so the
  // frame fields read here are intact.
  const Window& framed = d.unit ? d : b;
  out.unit = framed.unit;
  out.start = framed.start;
  out.end = framed.end;
  out.exclude = framed.exclude;
  out.span = d.span;
  out.bare_name = d.bare_name;
  return out;
}

ParseResult<void> Binding::register_named_windows(const std::vector<std::pair<NameId, WindowId>>& windows) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& [name, id] = windows[i];
    // Each window is added before it is resolved, so it can see itself and those before it. Naming
    // a later one fails with "no such window".
    lists.named_windows.emplace_back(std::string(ast_->folded(name)), id);
    if (i == 0) continue;
    const Span span = id.index < ast_->windows().size() ? ast_->window(id).span : Span{};
    // Only the error matters here. Resolving at registration refuses a bad definition even if no
    // call uses it, and bind_window_call resolves again for its own copy.
    QV_TRY(auto resolved, resolve_window(id, span));
    (void)resolved;
  }
  return {};
}

ParseResult<BoundWindow::FrameBound> Binding::bind_frame_bound(const FrameBound& bound, Span span) {
  std::optional<ExprId> offset;
  Kind kind = Kind::UnboundedPreceding;
  switch (bound.kind()) {
    case FrameBound::Kind::UnboundedPreceding: return plain_bound(Kind::UnboundedPreceding);
    case FrameBound::Kind::CurrentRow: return plain_bound(Kind::CurrentRow);
    case FrameBound::Kind::UnboundedFollowing: return plain_bound(Kind::UnboundedFollowing);
    case FrameBound::Kind::Preceding:
      kind = Kind::Preceding;
      offset = std::get<FrameBound::Preceding>(bound.value).expr;
      break;
    case FrameBound::Kind::Following:
      kind = Kind::Following;
      offset = std::get<FrameBound::Following>(bound.value).expr;
      break;
  }
  // The three kinds without an offset have returned from the switch, so offset is set whenever
  // this line is reached.
  QV_TRY(auto expr, bind_expr(*offset));
  if (!expr.is_constant()) return parse_fail(ParseError::unsupported("a frame offset must be a constant", span));
  BoundWindow::FrameBound out = plain_bound(kind);
  out.offset = box(std::move(expr));
  return out;
}

ParseResult<BoundExpr> Binding::bind_window_call(ExprId id, const Expr::Function& call) {
  const Span span = ast_->expr_span(id);
  const std::string_view written = ast_->text(call.name);
  const std::string_view folded = ast_->folded(call.name);
  if (!windows_allowed) {
    return parse_fail(ParseError::message("misuse of window function " + std::string(written) + "()", span));
  }
  // No window call may stand inside this one; the flag comes back on every path.
  struct Restore {
    bool& flag;
    // Setting true, rather than a saved value, is right because the check above has already
    // returned when the flag was false.
    ~Restore() { flag = true; }
  } restore{windows_allowed};
  // The flag stays down while the arguments, FILTER, PARTITION BY, ORDER BY and frame offsets are
  // bound, so a window call nested in one of them meets the misuse error above.
  windows_allowed = false;

  QV_TRY(Window definition, resolve_window(*call.over, span));

  // An absent argument list means the star form, as in count(*). An empty list, as in
  // row_number(), is not a star.
  const bool star = !call.arguments.has_value();
  BoundWindow window;
  window.star = star;
  if (!star) {
    QV_TRY(window.arguments, bind_list(*call.arguments));
  }
  QV_TRY(window.call, window_call_of(written, folded, window.arguments.size(), star, span));
  if (call.distinct) return parse_fail(ParseError::message("DISTINCT is not supported for window functions", span));
  if (call.filter) {
    // Only an aggregate has rows to filter; a ranking or value function would ignore it.
    if (std::holds_alternative<WindowFunction>(window.call)) {
      return parse_fail(ParseError::message("FILTER clause may only be used with aggregate window functions", span));
    }
    QV_TRY(auto filter, bind_expr(*call.filter));
    window.filter = box(std::move(filter));
  }
  std::optional<Collation> explicit_collation;
  if (!window.arguments.empty()) {
    // The two collations can come from different arguments. In `f(a, b COLLATE nocase)` the window
    // compares under the collation of a, or BINARY if it has none, while explicit_collation is
    // taken from b.
    window.collation = window.arguments.front().collation().value_or(Collation::Binary);
    for (const BoundExpr& argument : window.arguments) {
      if ((explicit_collation = argument.explicit_collation())) break;
    }
  }

  QV_TRY(window.partition_by, bind_list(definition.partition_by));
  QV_TRY(window.order_by, bind_order_by(definition.order_by));

  // With no frame written, an ordered window runs from the partition's start to the current row,
  // and under RANGE that takes in the row's peers. Without ORDER BY it covers the whole partition.
  window.unit = definition.unit.value_or(FrameUnit::Range);
  window.exclude = definition.exclude;
  if (definition.start) {
    QV_TRY(window.start, bind_frame_bound(*definition.start, span));
  } else {
    window.start = plain_bound(Kind::UnboundedPreceding);
  }
  if (definition.end) {
    QV_TRY(window.end, bind_frame_bound(*definition.end, span));
  } else if (definition.start || !window.order_by.empty()) {
    window.end = plain_bound(Kind::CurrentRow);
  } else {
    window.end = plain_bound(Kind::UnboundedFollowing);
  }
  // A frame cannot start after the last row or end before the first, so these two bounds are
  // refused once the defaults are in place.
  if (window.start.kind == Kind::UnboundedFollowing || window.end.kind == Kind::UnboundedPreceding) {
    return parse_fail(ParseError::unsupported("unsupported frame specification", span));
  }
  // A RANGE offset is measured on the value of the ordering key, so it has a meaning only with a
  // single key. ROWS and GROUPS count instead and are not held to this.
  if (window.unit == FrameUnit::Range && (has_offset(window.start) || has_offset(window.end)) &&
      window.order_by.size() != 1) {
    return parse_fail(ParseError::unsupported(
        "RANGE with offset PRECEDING/FOLLOWING requires exactly one ORDER BY expression", span));
  }

  // The call is replaced by a reference to its position in lists.windows, read after the push as
  // size minus one. Entries must keep their places for such references to hold. The explicit
  // collation travels with the reference, so an enclosing comparison can still see it.
  lists.windows.push_back(std::move(window));
  return BoundExpr{BoundExpr::WindowRef{lists.windows.size() - 1, explicit_collation}};
}

}  // namespace qv::sql
