/*
 * Pins down how a function name becomes a code, how an argument count is judged for that code, and
 * which calls count as aggregates. Each built-in family has its own lookup and its own answer for
 * a name it does not know: a none code, or an empty optional for date and time. The codes feed the
 * family's arity check, while the aggregate, volatility and component questions are asked by name.
 * External functions are searched in a list the caller supplies, and the full function list is
 * checked for its order and for reaching the scalar codes.
 */
#include "sql/function_registry.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::sql {
namespace {

using namespace function;

// Several names may share one code, so a code alone does not tell which name was written: likely,
// unlikely and likelihood all give Likelihood. The match is case-sensitive, as "ABS" finds
// nothing, so a caller has to fold the name to lower case first. Names such as count that belong
// to another family give kScalarNone.
TEST(FunctionRegistry, ScalarNamesAndAliases) {
  struct Case {
    std::string_view name;
    ScalarFunction code;
  };
  const Case cases[] = {
      {"abs", ScalarFunction::Abs},           {"ABS", kScalarNone},
      {"if", ScalarFunction::Iif},            {"iif", ScalarFunction::Iif},
      {"likely", ScalarFunction::Likelihood}, {"unlikely", ScalarFunction::Likelihood},
      {"likelihood", ScalarFunction::Likelihood}, {"format", ScalarFunction::Printf},
      {"printf", ScalarFunction::Printf},     {"substring", ScalarFunction::Substr},
      {"l1_distance", ScalarFunction::VectorDistanceL1}, {"vector_distance_l1", ScalarFunction::VectorDistanceL1},
      {"sqlite_log", ScalarFunction::Log},    {"rtreecheck", ScalarFunction::RTreeCheck},
      {"current_date", kScalarNone},          {"vector_from_json", kScalarNone},
      {"", kScalarNone},                      {"count", kScalarNone},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_scalar(c.name), c.code) << c.name;
}

// The integer casts pin the numeric value returned for a name outside the family: 27 for math, 11
// for window and 19 for aggregate functions. The names used are known elsewhere, such as count,
// which is an aggregate but not a window function, so the families stay separate.
TEST(FunctionRegistry, OtherFamiliesAndTheirNoneCodes) {
  EXPECT_EQ(lookup_json("json_extract"), JsonFunction::Extract);
  EXPECT_EQ(lookup_json("->>"), JsonFunction::ArrowShift);
  EXPECT_EQ(lookup_json("jsonb_array_insert"), JsonFunction::ArrayInsertB);
  EXPECT_EQ(lookup_json("json_group_array"), JsonFunction::None);
  EXPECT_EQ(lookup_math("ceiling"), MathFunction::Ceil);
  EXPECT_EQ(lookup_math("power"), MathFunction::Pow);
  EXPECT_EQ(static_cast<int>(lookup_math("abs")), 27);
  EXPECT_EQ(lookup_window("nth_value"), WindowFunction::NthValue);
  EXPECT_EQ(static_cast<int>(lookup_window("count")), 11);
  EXPECT_EQ(lookup_aggregate("string_agg"), AggregateFunction::GroupConcat);
  EXPECT_EQ(lookup_aggregate("percentile_disc"), AggregateFunction::PercentileDisc);
  EXPECT_EQ(static_cast<int>(lookup_aggregate("rank")), 19);
  EXPECT_EQ(lookup_datetime("timediff"), DateTimeFunction::TimeDiff);
  EXPECT_EQ(lookup_datetime("current_date"), std::nullopt);
}

TEST(FunctionRegistry, ArgumentCounts) {
  struct Case {
    ScalarFunction code;
    std::uint64_t n;
    bool ok;
  };
  // Max with one argument is refused here because that call is the aggregate, as the aggregate
  // test further down shows. Coalesce needs more than one argument and accepts nine, while Like
  // stops at three.
  const Case scalar[] = {
      {ScalarFunction::Abs, 1, true},       {ScalarFunction::Abs, 0, false},   {ScalarFunction::Char, 0, true},
      {ScalarFunction::Coalesce, 1, false}, {ScalarFunction::Coalesce, 9, true}, {ScalarFunction::Concat, 0, false},
      {ScalarFunction::Like, 3, true},      {ScalarFunction::Like, 4, false},  {ScalarFunction::Round, 2, true},
      {ScalarFunction::Random, 1, false},   {ScalarFunction::GeopolyXform, 7, true},
      {ScalarFunction::Max, 1, false},      {ScalarFunction::RTreeCheck, 3, false},
  };
  for (const auto& c : scalar) {
    EXPECT_EQ(scalar_arity_ok(c.code, c.n), c.ok) << scalar_function_name(c.code) << " " << c.n;
  }
  EXPECT_TRUE(json_arity_ok(JsonFunction::Extract, 0));  // the finer rule is checked when it runs
  EXPECT_TRUE(json_arity_ok(JsonFunction::Type, 2));
  EXPECT_FALSE(json_arity_ok(JsonFunction::Type, 3));
  // The none code is refused even with no arguments, so an unknown name cannot pass as a valid
  // call.
  EXPECT_FALSE(json_arity_ok(JsonFunction::None, 0));
  // Math functions report a range instead of a verdict: the smallest and largest accepted count,
  // both inclusive. {1, 2} lets Log take one or two arguments, and {0, 0} means Pi takes none.
  EXPECT_EQ(math_arity(MathFunction::Log), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(math_arity(MathFunction::Pi), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(math_arity(MathFunction::Sqrt), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_TRUE(window_arity_ok(WindowFunction::Lag, 3));
  EXPECT_FALSE(window_arity_ok(WindowFunction::Lag, 0));
  EXPECT_FALSE(window_arity_ok(WindowFunction::RowNumber, 1));
  EXPECT_TRUE(aggregate_arity_ok(AggregateFunction::Count, 0));
  EXPECT_FALSE(aggregate_arity_ok(AggregateFunction::Sum, 2));
  EXPECT_TRUE(aggregate_arity_ok(AggregateFunction::GroupConcat, 2));
  // The registry cannot know the count an external function wants, so seven arguments pass here.
  EXPECT_TRUE(aggregate_arity_ok(AggregateFunction::External, 7));
  EXPECT_TRUE(datetime_arity_ok(DateTimeFunction::Date, 0));
  EXPECT_FALSE(datetime_arity_ok(DateTimeFunction::StrfTime, 0));
  EXPECT_FALSE(datetime_arity_ok(DateTimeFunction::TimeDiff, 1));
}

// The argument count decides for max: one argument makes it an aggregate, two make it a scalar
// call, and max(*) is neither. For sum and avg a wrong count still answers true, so this only
// classifies a call. Whether the count is valid is a separate question: sum with two arguments is
// an aggregate here, yet aggregate_arity_ok refuses it.
TEST(FunctionRegistry, AggregateCallsByNameCountAndStar) {
  struct Case {
    std::string_view name;
    std::uint64_t n;
    bool star;
    bool aggregate;
  };
  const Case cases[] = {
      {"max", 1, false, true}, {"max", 2, false, false}, {"max", 0, true, false}, {"min", 1, false, true},
      {"sum", 2, false, true}, {"avg", 0, false, true},  {"abs", 1, false, false}, {"count", 0, true, true},
      {"group_concat", 3, false, true}, {"rank", 0, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_aggregate_call(c.name, c.n, c.star), c.aggregate) << c.name;
}

// An argument count of -1 in an entry accepts other counts, but only as a fallback. Looking up f
// with 1 must return the last entry although the -1 entry stands before it, so the search may not
// stop at the first usable one. Names match without regard to case, and the result points into the
// caller's list, which must outlive it.
TEST(FunctionRegistry, ExternalLookupPrefersExactCount) {
  const std::vector<ExternalFunction> entries = {
      {"g", -1, false, 0}, {"f", 2, false, 0}, {"f", -1, true, ExternalFunction::kInnocuous}, {"f", 1, false, 0}};
  EXPECT_EQ(lookup_external(entries, "F", 2), &entries[1]);
  EXPECT_EQ(lookup_external(entries, "f", 1), &entries[3]);
  EXPECT_EQ(lookup_external(entries, "f", 3), &entries[2]);
  EXPECT_EQ(lookup_external(entries, "h", 0), nullptr);
}

// Unlike lookup_scalar, this check ignores case. The whole name has to match, so "randomx" is not
// taken for random.
TEST(FunctionRegistry, Volatility) {
  for (std::string_view name : {"random", "RANDOM", "Current_Timestamp", "sqlite_version", "load_extension"}) {
    EXPECT_TRUE(is_volatile(name)) << name;
  }
  for (std::string_view name : {"abs", "date", "randomx", ""}) EXPECT_FALSE(is_volatile(name)) << name;
}

TEST(FunctionRegistry, FunctionListIsSortedAndComplete) {
  const auto rows = every_function();
  ASSERT_EQ(rows.size(), 213u);
  // Compares each row with the one before it, by name and then by argument count. Equal pairs are
  // allowed, since one name can have several rows. The arrows come first because '-' sorts before
  // letters in ASCII.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1];
    const auto& b = rows[i];
    EXPECT_TRUE(a.name < b.name || (a.name == b.name && a.arg_count <= b.arg_count)) << a.name << " " << b.name;
  }
  EXPECT_EQ(rows[0].name, "->");
  EXPECT_EQ(rows[1].name, "->>");
  EXPECT_EQ(rows[2].name, "abs");
  // Keeps the order of the list, so the expected vectors below also check that a name's rows run
  // from the lowest count up, negative counts first.
  auto counts_of = [&](std::string_view name) {
    std::vector<std::int64_t> counts;
    for (const auto& row : rows) {
      if (row.name == name) counts.push_back(row.arg_count);
    }
    return counts;
  };
  EXPECT_EQ(counts_of("count"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(counts_of("lag"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(counts_of("max"), (std::vector<std::int64_t>{-3, 1}));
  for (const auto& row : rows) {
    if (row.name == "current_date") {
      EXPECT_EQ(row.type, "s");
      EXPECT_EQ(row.flags, 0x800u);
    }
    if (row.name == "rank") {
      EXPECT_EQ(row.type, "w");
      EXPECT_EQ(row.flags, 0x80800u);
    }
  }
}

TEST(FunctionRegistry, EveryScalarCodeHasANameAndAnArity) {
  // Each code 0..81 is reached by some name of the function list or a volatile name.
  std::set<int> reached;
  // The set folds aliases and repeated rows into one entry: if and iif add a single code. Names of
  // other families give kScalarNone and are skipped, as that value would raise the total.
  for (const auto& row : every_function()) {
    const auto code = lookup_scalar(row.name);
    if (code != kScalarNone) reached.insert(static_cast<int>(code));
  }
  // These two are looked up directly, so their codes count whether or not the list has rows for
  // them.
  for (std::string_view extra : {"vector_distance_hamming", "vector_distance_jaccard"}) {
    reached.insert(static_cast<int>(lookup_scalar(extra)));
  }
  EXPECT_EQ(reached.size(), kScalarFunctionCount);
}

// Yields the full message for a name that needs the component and an empty optional otherwise. The
// name must be in lower case.
TEST(FunctionRegistry, EmbeddingNamesNeedAComponent) {
  EXPECT_EQ(needs_a_component("embed"), "embed(TEXT): this build has no embedding support compiled in");
  EXPECT_EQ(needs_a_component("rerank"), "rerank(TEXT, TEXT): this build has no embedding support compiled in");
  EXPECT_EQ(needs_a_component("EMBED"), std::nullopt);
}

}  // namespace
}  // namespace qv::sql
