// The nodes of CASE, CAST, IN, IS, BETWEEN, LIKE and GLOB, and of calls to
// built-in, mathematical, date-and-time, JSON and registered functions.

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "exec/expr/like_match.h"
#include "exec/expr/nodes.h"
#include "scalar/builtin.h"
#include "scalar/datetime_functions.h"
#include "scalar/eval.h"
#include "scalar/json/functions.h"
#include "scalar/mathfn.h"
#include "scalar/pattern.h"
#include "value/cast.h"

namespace qv::exec::expr::nodes {
namespace {

using tree::Computed;
using tree::Eval;
using tree::JsonComputed;

constexpr TextEncoding kUtf8 = TextEncoding::Utf8;

// Evaluates the arguments in order; the Values borrow from the Computeds kept beside them.
struct Arguments {
  // Each entry of values points into the entry of held at the same index, so held must live, and
  // keep its elements in place, for as long as values is read. Moving the whole struct is fine, as
  // a moved vector keeps its elements where they are.
  std::vector<Computed> held;
  std::vector<Value> values;
};

// The first argument that fails ends the evaluation, and the ones after it are not run.
Result<Arguments> evaluate(const std::vector<EvalPtr>& nodes, const Batch& batch, std::uint64_t row) {
  Arguments args;
  args.held.reserve(nodes.size());
  for (const EvalPtr& n : nodes) {
    QV_TRY(Computed v, n->value(batch, row));
    args.held.push_back(std::move(v));
  }
  // The borrowing Values are made in a second pass, once held is complete, so no Computed moves
  // after a Value has been taken from it.
  args.values.reserve(nodes.size());
  for (const Computed& c : args.held) args.values.push_back(value_of(c.get()));
  return args;
}

// A requested size above this many bytes is charged to the statement's budget.
constexpr std::uint64_t kLargeResult = 0xFFFFF;

// A text or blob result longer than the connection's limit is refused.
Result<Computed> limited(const Value& v, std::uint64_t limit) {
  // A limit of 0 means no limit, and a result of exactly the limit passes: with a limit of 10, ten
  // bytes are kept and eleven give TooBig. Values without bytes, such as numbers, are not
  // measured.
  if (limit > 0 && v.has_bytes() && v.span().size() > limit) return fail(DbError::primary(PrimaryCode::TooBig));
  return Computed::from_value(v);
}

// A call to a registered function. The body is dereferenced on every row, so it must not be null
// when the node is built.
class ExternalCall final : public Eval {
 public:
  ExternalCall(std::vector<EvalPtr> args, tree::ScalarBody body) : args_(std::move(args)), body_(std::move(body)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Arguments args, evaluate(args_, batch, row));
    // The body receives owned values.
    std::vector<Value> owned;
    owned.reserve(args.values.size());
    for (const Value& v : args.values) {
      // The evaluated Values borrow from args, which ends with this call; into_owned gives the
      // body Values that do not depend on it.
      QV_TRY(Value o, v.into_owned());
      owned.push_back(std::move(o));
    }
    QV_TRY(Value result, (*body_)(owned));
    return Computed::from_value(result);
  }
  std::string_view name() const override { return "ExternalCall"; }

 private:
  std::vector<EvalPtr> args_;
  tree::ScalarBody body_;
};

// A call to a built-in function. value only gathers the arguments, on the stack or in vectors, and
// both ways end in call, which holds the checks and limits.
class ScalarCall final : public Eval {
 public:
  ScalarCall(std::vector<EvalPtr> args, Collation collation, sql::ScalarFunction function,
             const physical::params::ScalarContext& context)
      : args_(std::move(args)), collation_(collation), function_(function), context_(context),
        random_state_(context.random_state) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    // A few arguments are held on the stack: no allocation per row.
    if (args_.size() <= kInlineArguments) {
      // These arrays stay in place until call returns, so the Values may borrow from held
      // throughout.
      std::array<Computed, kInlineArguments> held;
      std::array<Value, kInlineArguments> values;
      for (std::size_t i = 0; i < args_.size(); ++i) {
        QV_TRY(held[i], args_[i]->value(batch, row));
      }
      for (std::size_t i = 0; i < args_.size(); ++i) values[i] = value_of(held[i].get());
      // The span covers just the arguments present: with two arguments, the two default entries at
      // the end of the arrays are not passed on.
      return call(std::span<const Value>(values.data(), args_.size()));
    }
    QV_TRY(Arguments args, evaluate(args_, batch, row));
    return call(args.values);
  }
  std::string_view name() const override { return "ScalarCall"; }

 private:
  // Calls with up to this many arguments use the arrays; a fifth argument sends the call through
  // evaluate and its vectors.
  static constexpr std::size_t kInlineArguments = 4;

  // The order matters: refused arguments fail first, then a result known to be too large, and only
  // then does the function run. The finished result is measured again, since the size found
  // beforehand is only a lower bound.
  Result<Computed> call(std::span<const Value> values) const {
    CallContext call;
    call.changes = context_.changes;
    call.total_changes = context_.total_changes;
    call.last_insert_rowid = context_.last_insert_rowid;
    // random() and randomblob() see a fresh seed at every evaluation.
    call.random_seed = random_state_.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
    // The limit is unsigned and max_length is signed, so the limit is capped at INT64_MAX first; a
    // larger one would otherwise turn negative. A limit of 0 stays 0.
    call.max_length = static_cast<std::int64_t>(std::min<std::uint64_t>(context_.length_limit, INT64_MAX));
    call.case_sensitive_like = context_.case_sensitive_like;
    if (std::optional<std::string> refusal = builtin::refusal_for(function_, values))
      return fail(DbError::with_text(code::kError, *refusal));
    // A size the arguments ask for is checked before any memory is spent on it.
    if (const std::optional<std::uint64_t> floor = builtin::result_length_floor(function_, values)) {
      if (context_.length_limit > 0 && *floor > context_.length_limit) return fail(DbError::primary(PrimaryCode::TooBig));
      if (*floor > kLargeResult) QV_TRY_VOID(budget::materialise(*floor));
    }
    const Value result = builtin::call_with(function_, values, collation_, false, call);
    return limited(result, context_.length_limit);
  }

  std::vector<EvalPtr> args_;
  Collation collation_;
  sql::ScalarFunction function_;
  physical::params::ScalarContext context_;
  // Mutable because value is const yet each call must advance the state. fetch_add returns the old
  // state, so the first call uses the seed from the context itself. Being atomic, it gives two
  // threads sharing the node different states; relaxed order is enough, as no other data depends
  // on it.
  mutable std::atomic<std::uint64_t> random_state_;
};

// A call to a mathematical function. Failures can come only from the arguments, since mathfn::call
// returns a plain Value and not a Result.
class MathCall final : public Eval {
 public:
  MathCall(std::vector<EvalPtr> args, sql::MathFunction function) : args_(std::move(args)), function_(function) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Arguments args, evaluate(args_, batch, row));
    return Computed::from_value(mathfn::call(function_, args.values));
  }
  std::string_view name() const override { return "MathCall"; }

 private:
  std::vector<EvalPtr> args_;
  sql::MathFunction function_;
};

// A call to a date and time function. now_ is fixed when the node is built, so the rows it
// evaluates all see the same moment.
class TimeCall final : public Eval {
 public:
  TimeCall(std::vector<EvalPtr> args, double now, sql::DateTimeFunction function, std::string_view pure_use)
      : args_(std::move(args)), now_(now), function_(function), pure_use_(pure_use) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    // The arguments come first because whether a call reads the clock is judged from their values
    // as well as from the function, and so can differ from row to row.
    QV_TRY(Arguments args, evaluate(args_, batch, row));
    // A stored value or an index entry made from the clock could never be
    // made again: the row is refused, as SQLite refuses it.
    if (!pure_use_.empty() && datetime::reads_clock(function_, args.values))
      return fail(DbError::with_text(code::kError, datetime::impure_use_message(function_, pure_use_)));
    return Computed::from_value(datetime::call(function_, args.values, now_));
  }
  std::string_view name() const override { return "TimeCall"; }

 private:
  std::vector<EvalPtr> args_;
  double now_;
  sql::DateTimeFunction function_;
  // Only a view: the text passed in must outlive the node. When empty, the clock test is skipped.
  std::string_view pure_use_;
};

// A call to a JSON function. The work is in json_value, which pairs the result with its JSON mark;
// value runs the same path and drops the mark for callers that want only the datum.
class JsonCall final : public Eval {
 public:
  JsonCall(std::vector<EvalPtr> args, sql::JsonFunction function) : args_(std::move(args)), function_(function) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(JsonComputed v, json_value(batch, row));
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(v.value);
  }
  Result<JsonComputed> json_value(const Batch& batch, std::uint64_t row) const override {
    std::vector<JsonComputed> held;
    held.reserve(args_.size());
    for (const EvalPtr& n : args_) {
      // Arguments are asked through json_value and not value, so the mark of a nested JSON call
      // reaches the outer function together with its datum.
      QV_TRY(JsonComputed v, n->json_value(batch, row));
      held.push_back(std::move(v));
    }
    std::vector<json::JsonValue> values;
    values.reserve(held.size());
    // The Values borrow from held, which is complete by now and stays alive until the result has
    // been made into a Computed.
    for (const JsonComputed& h : held) values.emplace_back(value_of(h.value.get()), h.json);
    QV_TRY(json::JsonValue result, json::call(function_, values));
    return JsonComputed{Computed::from_value(result.value), result.json};
  }
  std::string_view name() const override { return "JsonCall"; }

 private:
  std::vector<EvalPtr> args_;
  sql::JsonFunction function_;
};

// CAST of the operand to the target affinity.
class Cast final : public Eval {
 public:
  Cast(EvalPtr operand, Affinity target) : operand_(std::move(operand)), target_(target) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed v, operand_->value(batch, row));
    // The local may share its name with the namespace: a name before :: is looked up only among
    // namespaces, types and templates.
    Result<Value> cast = cast::cast_value(value_of(v.get()), target_, kUtf8);
    // The cause reported by cast_value is replaced by this one misuse error.
    if (!cast) return fail(DbError::detailed(code::kMisuse, "a cast could not be evaluated"));
    return Computed::from_value(*cast);
  }
  std::string_view name() const override { return "Cast"; }

 private:
  EvalPtr operand_;
  Affinity target_;
};

// IS and IS NOT. NULL on either side gets no early exit here: both values go to is_comparison,
// which also receives the negation, so the result is not inverted afterwards.
class IsTest final : public Eval {
 public:
  IsTest(Collation collation, EvalPtr left, EvalPtr right, bool negated, std::optional<Affinity> affinity)
      : collation_(collation), left_(std::move(left)), right_(std::move(right)), negated_(negated),
        affinity_(affinity) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    QV_TRY(Computed b, right_->value(batch, row));
    return Computed::from_value(
        eval::is_comparison(negated_, value_of(a.get()), value_of(b.get()), affinity_, collation_, kUtf8));
  }
  std::string_view name() const override { return "IsTest"; }

 private:
  Collation collation_;
  EvalPtr left_, right_;
  bool negated_;
  std::optional<Affinity> affinity_;
};

// BETWEEN as two comparisons joined by AND, each bound with its own affinity and collation, since
// the two bounds may differ in both.
class Between final : public Eval {
 public:
  Between(Collation low_collation, Collation high_collation, EvalPtr operand, EvalPtr low, EvalPtr high, bool negated,
          std::optional<Affinity> low_affinity, std::optional<Affinity> high_affinity)
      : low_collation_(low_collation), high_collation_(high_collation), operand_(std::move(operand)),
        low_(std::move(low)), high_(std::move(high)), negated_(negated), low_affinity_(low_affinity),
        high_affinity_(high_affinity) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    // The operand is evaluated once and its value used against both bounds, so an operand such as
    // random() cannot give each comparison a different number. Both bounds are evaluated even if
    // the first comparison already fails, so an error in the high bound is still reported.
    QV_TRY(Computed x, operand_->value(batch, row));
    QV_TRY(Computed lo, low_->value(batch, row));
    QV_TRY(Computed hi, high_->value(batch, row));
    const Value v = value_of(x.get());
    const Value above =
        eval::comparison(sql::BinaryOp::GreaterEqual, v, value_of(lo.get()), low_affinity_, low_collation_, kUtf8);
    const Value below =
        eval::comparison(sql::BinaryOp::LessEqual, v, value_of(hi.get()), high_affinity_, high_collation_, kUtf8);
    // NULLs are left to three-valued logic: for 5 BETWEEN NULL AND 3 the low test is NULL and the
    // high one false, so the whole is 0 and NOT BETWEEN gives 1. An early NULL for a NULL bound
    // would lose that answer.
    const Value both = eval::logical_and(above, below);
    return Computed::from_value(negated_ ? eval::logical_not(both) : both);
  }
  std::string_view name() const override { return "Between"; }

 private:
  Collation low_collation_, high_collation_;
  EvalPtr operand_, low_, high_;
  bool negated_;
  std::optional<Affinity> low_affinity_, high_affinity_;
};

// IN over a list of expressions, evaluated one by one until one matches.
class InList final : public Eval {
 public:
  InList(std::vector<EvalPtr> items, Collation collation, EvalPtr operand, bool negated,
         std::optional<Affinity> affinity)
      : items_(std::move(items)), collation_(collation), operand_(std::move(operand)), negated_(negated),
        affinity_(affinity) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    // An empty list decides the answer alone: IN gives 0 and NOT IN gives 1, even for a NULL
    // operand, which is not evaluated. This test must therefore stay ahead of the NULL test below.
    if (items_.empty()) return Computed::integer(negated_ ? 1 : 0);
    QV_TRY(Computed x, operand_->value(batch, row));
    // With a non-empty list a NULL operand makes the answer NULL, and no item is evaluated.
    if (x.is_null()) return Computed::null();
    const Value v = value_of(x.get());
    bool saw_null = false;
    for (const EvalPtr& item : items_) {
      QV_TRY(Computed c, item->value(batch, row));
      if (c.is_null()) {
        // A NULL item cannot settle the test yet, because a later item may still match: 2 IN (1,
        // NULL, 2) is 1.
        saw_null = true;
        continue;
      }
      const Value eq = eval::comparison(sql::BinaryOp::Equal, v, value_of(c.get()), affinity_, collation_, kUtf8);
      // The first match ends the loop, so the items after it are not evaluated and cannot raise an
      // error.
      if (eval::truth(eq) == eval::Truth::True) return Computed::integer(negated_ ? 0 : 1);
    }
    // Without a match, a NULL item leaves the answer unknown for both forms: 3 IN (1, NULL) and 3
    // NOT IN (1, NULL) are NULL, while 3 NOT IN (1, 2) is 1.
    if (saw_null) return Computed::null();
    return Computed::integer(negated_ ? 1 : 0);
  }
  std::string_view name() const override { return "InList"; }

 private:
  std::vector<EvalPtr> items_;
  Collation collation_;
  EvalPtr operand_;
  bool negated_;
  std::optional<Affinity> affinity_;
};

// Both forms of CASE. With an operand, each WHEN is compared with its value; with a null operand_
// pointer, each WHEN is itself the condition.
class Case final : public Eval {
 public:
  Case(std::vector<CompiledArm> arms, std::vector<tree::ComparisonEntry> comparisons, EvalPtr operand,
       EvalPtr otherwise)
      : arms_(std::move(arms)), comparisons_(std::move(comparisons)), operand_(std::move(operand)),
        otherwise_(std::move(otherwise)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    // The operand is evaluated once, ahead of the arms. An empty base means there is no operand,
    // which differs from an operand whose value is NULL.
    std::optional<Computed> base;
    if (operand_) {
      QV_TRY(Computed b, operand_->value(batch, row));
      base = std::move(b);
    }
    for (std::size_t i = 0; i < arms_.size(); ++i) {
      QV_TRY(Computed when, arms_[i].when->value(batch, row));
      bool taken = false;
      if (base) {
        // Comparison entries match arms by position; an arm beyond the end of the list is compared
        // with a default entry.
        const tree::ComparisonEntry entry = i < comparisons_.size() ? comparisons_[i] : tree::ComparisonEntry{};
        const Value eq = eval::comparison(sql::BinaryOp::Equal, value_of(base->get()), value_of(when.get()),
                                          entry.affinity, entry.collation, kUtf8);
        // Only a true equality takes the arm. Comparing with NULL is not true, so CASE NULL WHEN
        // NULL THEN 1 ELSE 2 END gives 2.
        taken = eval::truth(eq) == eval::Truth::True;
      } else {
        taken = truth(when.get()) == true;
      }
      // Only the chosen THEN is evaluated, and no later WHEN is, so a failing expression in
      // another branch does no harm to this row.
      if (taken) return arms_[i].then->value(batch, row);
    }
    // A null otherwise_ means there is no ELSE, and the result is NULL when no arm is taken.
    if (otherwise_) return otherwise_->value(batch, row);
    return Computed::null();
  }
  std::string_view name() const override { return "Case"; }

 private:
  std::vector<CompiledArm> arms_;
  std::vector<tree::ComparisonEntry> comparisons_;
  EvalPtr operand_, otherwise_;
};

// LIKE and GLOB with their negated forms. Simple LIKEs try the quick matcher first; the rest go to
// the general matchers in pattern.
class Pattern final : public Eval {
 public:
  Pattern(EvalPtr escape, EvalPtr operand, EvalPtr pattern, bool negated, tree::PatternKind kind, bool case_sensitive)
      : escape_(std::move(escape)), operand_(std::move(operand)), pattern_(std::move(pattern)), negated_(negated),
        kind_(kind), case_sensitive_(case_sensitive) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed text, operand_->value(batch, row));
    QV_TRY(Computed pat, pattern_->value(batch, row));
    const Value p = value_of(pat.get());
    if (!pat.is_null()) {
      // A text pattern is measured in place; other types are measured by the length of their text
      // form, since that is what gets matched.
      const std::size_t length = pat.get().is_text() ? pat.get().bytes().size() : eval::text_bytes(p).size();
      if (length > pattern::kMaxPatternBytes)
        return fail(DbError::with_text(code::kError, "LIKE or GLOB pattern too complex"));
    }
    // This comes after the length test, so a pattern that is too long fails even against a NULL
    // text. It comes before ESCAPE, so a NULL text or pattern gives NULL without evaluating the
    // escape or checking it.
    if (text.is_null() || pat.is_null()) return Computed::null();
    std::optional<encoding::CowBytes> escape_bytes;
    Computed escape;  // holds the bytes escape_bytes may borrow
    if (escape_) {
      QV_TRY(escape, escape_->value(batch, row));
      // A NULL escape makes the result NULL and is not treated as a missing one.
      if (escape.is_null()) return Computed::null();
      escape_bytes = eval::text_bytes(value_of(escape.get()));
      if (!builtin::single_character_escape(escape_bytes->span()))
        return fail(DbError::with_text(code::kError, "ESCAPE expression must be a single character"));
    }
    // The quick matcher takes no escape and reads the bytes directly, so it is tried only when
    // there is no ESCAPE and both sides are already text. Undecided is no answer and falls through
    // to the general matcher.
    if (kind_ == tree::PatternKind::Like && !escape_ && text.get().is_text() && pat.get().is_text()) {
      const LikeAnswer quick = like_match(pat.get().bytes(), text.get().bytes(), !case_sensitive_);
      // The comparison with negated_ flips the answer for NOT: a match gives 1 != 0, so 1, for
      // LIKE and 1 != 1, so 0, for NOT LIKE.
      if (quick != LikeAnswer::Undecided) return Computed::integer((quick == LikeAnswer::Match) != negated_ ? 1 : 0);
    }
    const encoding::CowBytes t = eval::text_bytes(value_of(text.get()));
    const encoding::CowBytes pb = eval::text_bytes(p);
    bool matched = false;
    // GLOB receives neither the escape nor the case setting; these affect only the LIKE branch.
    if (kind_ == tree::PatternKind::Glob) {
      matched = pattern::glob(pb.span(), t.span());
    } else {
      std::optional<ByteSpan> esc;
      if (escape_bytes) esc = escape_bytes->span();
      matched = pattern::like_folding(pb.span(), t.span(), esc, !case_sensitive_);
    }
    return Computed::integer(matched != negated_ ? 1 : 0);
  }
  std::string_view name() const override { return "Pattern"; }

 private:
  // escape_ may be null when there is no ESCAPE clause; the other two are dereferenced on every
  // row and must be set.
  EvalPtr escape_, operand_, pattern_;
  bool negated_;
  tree::PatternKind kind_;
  bool case_sensitive_;
};

}  // namespace

// As with the other factories here, the node takes ownership of its argument nodes.
EvalPtr external(std::vector<EvalPtr> arguments, tree::ScalarBody body) {
  return std::make_unique<ExternalCall>(std::move(arguments), std::move(body));
}
EvalPtr function(std::vector<EvalPtr> arguments, Collation collation, sql::ScalarFunction f,
                 const physical::params::ScalarContext& context) {
  return std::make_unique<ScalarCall>(std::move(arguments), collation, f, context);
}
EvalPtr math(std::vector<EvalPtr> arguments, sql::MathFunction f) {
  return std::make_unique<MathCall>(std::move(arguments), f);
}
EvalPtr time(std::vector<EvalPtr> arguments, double now, sql::DateTimeFunction f, std::string_view pure_use) {
  return std::make_unique<TimeCall>(std::move(arguments), now, f, pure_use);
}
EvalPtr json(std::vector<EvalPtr> arguments, sql::JsonFunction f) {
  return std::make_unique<JsonCall>(std::move(arguments), f);
}
EvalPtr cast(EvalPtr operand, Affinity target) { return std::make_unique<Cast>(std::move(operand), target); }
EvalPtr is_test(Collation collation, EvalPtr left, EvalPtr right, bool negated, std::optional<Affinity> affinity) {
  return std::make_unique<IsTest>(collation, std::move(left), std::move(right), negated, affinity);
}
EvalPtr between(Collation low_collation, Collation high_collation, EvalPtr operand, EvalPtr low, EvalPtr high,
                bool negated, std::optional<Affinity> low_affinity, std::optional<Affinity> high_affinity) {
  return std::make_unique<Between>(low_collation, high_collation, std::move(operand), std::move(low), std::move(high),
                                   negated, low_affinity, high_affinity);
}
EvalPtr in_list(std::vector<EvalPtr> items, Collation collation, EvalPtr operand, bool negated,
                std::optional<Affinity> affinity) {
  return std::make_unique<InList>(std::move(items), collation, std::move(operand), negated, affinity);
}
// operand and otherwise may be null, for a CASE without an operand or without ELSE; the when and
// then of each arm must be set.
EvalPtr case_of(std::vector<CompiledArm> arms, std::vector<tree::ComparisonEntry> comparisons, EvalPtr operand,
                EvalPtr otherwise) {
  return std::make_unique<Case>(std::move(arms), std::move(comparisons), std::move(operand), std::move(otherwise));
}
EvalPtr pattern(EvalPtr escape, EvalPtr operand, EvalPtr pattern, bool negated, tree::PatternKind kind,
                bool case_sensitive_like) {
  return std::make_unique<Pattern>(std::move(escape), std::move(operand), std::move(pattern), negated, kind,
                                   case_sensitive_like);
}

}  // namespace qv::exec::expr::nodes
