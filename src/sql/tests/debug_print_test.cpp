/*
 * Pins the exact text debug_string gives for values of the SQL front end: hand-built values first,
 * then trees that come from the parser or the binder. Short results are compared whole, long ones
 * by prefix or substring. The enumerator tests cast successive integers to each code type, so they
 * depend on the order and number of the enumerators. The last test renders one bound query through
 * a sink that refuses a chosen write, and checks that rendering ends there and hands the sink's
 * error back.
 */
#include "sql/debug_print.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/parser.h"
#include "sql/refusal_phrases.h"
#include "sql/tests/bind_query_support.h"

namespace qv::sql {
namespace {

using E = BoundExpr;

// Reads one statement from offset 0 under default limits. A parse error is recorded as a non-fatal
// failure and an empty StatementParse is returned, so the calling test runs on and may report
// further mismatches that follow from the first.
StatementParse parse(std::string_view sql) {
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  EXPECT_TRUE(parsed.has_value()) << sql << ": " << (parsed ? "" : parsed.error().message());
  return parsed ? std::move(*parsed) : StatementParse{};
}

TEST(DebugPrint, RulesOfTheText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::unordered_map<std::uint64_t, InternSlot> one_entry;
  // A slot holding a vector prints as Several, one holding a single id as One. With just one entry
  // the expected text cannot depend on the iteration order of the unordered map.
  one_entry[7] = InternSlot{std::vector<std::uint32_t>{1, 2}};
  ColumnDef failing;
  failing.name = NameId(0);
  // Holds a double quote, a backslash and an apostrophe. The expected text escapes the first two
  // and leaves the apostrophe alone.
  failing.deferred_failure = std::string_view("say \"no\" to \\ it's");
  // Rendering happens while this array is initialised, so the loop below just compares. The C++
  // type picks the form: a std::string prints as byte numbers, a string_view as quoted text.
  // Literals with an embedded NUL pass an explicit length, because without it the value would end
  // at the NUL.
  const struct {
    std::string text;
    // A view is enough here, since the expected texts are string literals and live as long as the
    // program.
    std::string_view expected;
  } cases[] = {
      // records, tuples, unit variants, anonymous tuples
      {debug_string(Span{0, 12}), "Span { start: 0, end: 12 }"},
      {debug_string(ExprId(3)), "ExprId(3)"},
      {debug_string(ColumnConstraint{ColumnConstraint::Check{ExprId(3)}}), "Check(ExprId(3))"},
      {debug_string(Collation::custom(2)), "Custom(2)"},
      {debug_string(FrameBound{FrameBound::CurrentRow{}}), "CurrentRow"},
      {debug_string(std::pair(CompoundOperator::Union, SelectCoreId(1))), "(Union, SelectCoreId(1))"},
      // lists, optionals, maps
      {debug_string(std::vector<ExprId>{}), "[]"},
      {debug_string(std::vector<ExprId>{ExprId(1)}), "[ExprId(1)]"},
      {debug_string(std::vector<std::uint32_t>{1, 2}), "[1, 2]"},
      {debug_string(std::optional<NameId>{}), "None"},
      {debug_string(std::optional<NameId>{NameId(4)}), "Some(NameId(4))"},
      {debug_string(std::unordered_map<std::uint64_t, InternSlot>{}), "{}"},
      {debug_string(one_entry), "{7: Several([1, 2])}"},
      // byte strings are numbers, never text
      {debug_string(std::string("ab")), "[97, 98]"},
      {debug_string(std::string()), "[]"},
      {debug_string(std::string("\xff\x00", 2)), "[255, 0]"},
      // integers and truth values
      {debug_string(std::int64_t{-12}), "-12"},
      {debug_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {debug_string(std::uint16_t{0}), "0"},
      {debug_string(true), "true"},
      {debug_string(false), "false"},
      // character text: quotes, backslashes, the four named escapes, controls
      {debug_string(std::string_view("a\"b\\c\td\re\nf")), R"("a\"b\\c\td\re\nf")"},
      {debug_string(std::string_view("\0\x01\x1f\x7f", 4)), R"("\0\u{1}\u{1f}\u{7f}")"},
      {debug_string(std::string_view("\xc2\x85 \xc2\xa0 \xc3\xa9 '")), "\"\\u{85} \xc2\xa0 \xc3\xa9 '\""},
      {debug_string(std::string_view("\xff")), R"("\u{fffd}")"},
      {debug_string(std::string_view("\xef\xbf\xbd")), "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {debug_string(failing),
       R"(ColumnDef { name: NameId(0), declared_type: None, constraints: [], span: Span { start: 0, end: 0 }, )"
       R"(deferred_failure: Some("say \"no\" to \\ it's") })"},
      // doubles: shortest round trip, exponent form below 1e-4 and from 1e16
      {debug_string(0.1), "0.1"},
      {debug_string(1.0), "1.0"},
      {debug_string(0.5), "0.5"},
      {debug_string(100.0), "100.0"},
      {debug_string(0.0), "0.0"},
      {debug_string(-0.0), "-0.0"},
      {debug_string(0.0001), "0.0001"},
      {debug_string(1e-5), "1e-5"},
      {debug_string(2.5e-5), "2.5e-5"},
      {debug_string(-2.5e-300), "-2.5e-300"},
      {debug_string(1e15), "1000000000000000.0"},
      {debug_string(9999999999999998.0), "9999999999999998.0"},
      {debug_string(1e16), "1e16"},
      {debug_string(1.25e20), "1.25e20"},
      {debug_string(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {debug_string(5e-324), "5e-324"},
      {debug_string(nan), "NaN"},
      {debug_string(inf), "inf"},
      {debug_string(-inf), "-inf"},
      // bound expressions: tuple variants, record variants, whole subqueries
      {debug_string(E(E::And{box(E::Null{}), box(E::Integer{1})})), "And(Null, Integer(1))"},
      {debug_string(E(E::Real{2.0})), "Real(2.0)"},
      {debug_string(E(E::Text{"ab"})), "Text([97, 98])"},
      {debug_string(E(E::Column{0, 1, 1, Affinity::Integer, Collation::Binary})),
       "Column { source: 0, column: 1, slot: 1, affinity: Integer, collation: Binary }"},
      {debug_string(E(E::Compare{BinaryOp::Less, box(E::Parameter{2}), box(E::Blob{std::string("\x01", 1)}),
                                 std::nullopt, Collation::NoCase})),
       "Compare { op: Less, left: Parameter(2), right: Blob([1]), affinity: None, collation: NoCase }"},
      {debug_string(E(E::Pattern{true, PatternOp::Glob, box(E::Null{}), box(E::Null{}), OptionalExpr{}})),
       "Pattern { negated: true, op: Glob, operand: Null, pattern: Null, escape: None }"},
      {debug_string(E(E::Case{box(E::Null{}), {}, OptionalExpr{}, {ComparisonRules{Affinity::Text, Collation::RTrim}}})),
       "Case { operand: Some(Null), branches: [], otherwise: None, comparisons: [(Some(Text), RTrim)] }"},
      {debug_string(E(E::Subquery{4, SubqueryKind::Exists, false, OptionalExpr{}, Box<BoundSelect>(BoundSelect{}),
                                  std::nullopt, Collation::Binary})),
       "Subquery { id: 4, kind: Exists, negated: false, operand: None, block: BoundSelect { sources: [], "
       "filter: None, group_by: [], having: None, columns: [], distinct: false, order_by: [], limit: None, "
       "offset: None, aggregates: [], values: [], compounds: [], windows: [], correlations: [], shared: None, "
       "serial: 0 }, affinity: None, collation: Binary }"},
      {debug_string(BoundWindow::Call{AggregateFunction::Sum}), "Aggregate(Sum)"},
      {debug_string(BoundWindow::Call{WindowFunction::Rank}), "Plain(Rank)"},
      {debug_string(BoundWindow::FrameBound{BoundWindow::FrameBound::Kind::Following, box(E::Integer{2})}),
       "Following(Integer(2))"},
      {debug_string(ColumnOrigin{"main", "t", ""}), "([109, 97, 105, 110], [116], [])"},
      {debug_string(BoundIndexExprs{1, OptionalExpr{}, {OptionalExpr{}, box(E::Null{})}}),
       "BoundIndexExprs { position: 1, predicate: None, keys: [None, Some(Null)] }"},
      {debug_string(BoundSource::IndexHint{BoundSource::IndexHint::Only{"i"}}), "Only([105])"},
      {debug_string(catalog_view::TriggerEvent::update({"a"})), "Update([[97]])"},
  };
  // EXPECT rather than ASSERT, so one run lists every mismatching case.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Ids in the expected texts follow the order in which the parser stores nodes, with operands
// before the expression that uses them. In the DELETE case the string literal becomes ExprId(0)
// and the IS NULL around it ExprId(1), which is what the filter names.
TEST(DebugPrint, StatementsAndNodesOfTheSyntaxTree) {
  const struct {
    std::string_view sql;
    std::string_view statement;
    // Expected text of ExprId(0); left empty when the case does not check an expression.
    std::string_view first_expr;
  } cases[] = {
      {"SELECT 1 + x", "Select(SelectId(0))", "Literal(Integer([49]))"},
      {"DELETE FROM t WHERE 'a\"b' IS NULL",
       "Delete(Delete { with: With { recursive: false, ctes: [] }, target: FromTermId(0), filter: Some(ExprId(1)), "
       "returning: [], order_by: [], limit: None, offset: None, limited_at: None })",
       "Literal(String([97, 34, 98]))"},
      {"EXPLAIN QUERY PLAN SELECT 1", "Explain { query_plan: true, inner: Select(SelectId(0)) }", ""},
      {"EXPLAIN QUERY PLAN SAVEPOINT s", "Explain { query_plan: true, inner: Savepoint(NameId(0)) }", ""},
      {"PRAGMA x", "Pragma { database: None, name: NameId(0), value: None }", ""},
      {"COMMIT", "Commit", ""},
      {"SELECT CAST(a AS INT) FROM t", "Select(SelectId(0))", "Column { database: None, table: None, column: NameId(0) }"},
      {"SELECT x'00ff', CURRENT_DATE", "Select(SelectId(0))", "Literal(Blob([0, 255]))"},
      {"CREATE TABLE t (a INT NOT NULL)",
       "CreateTable { temporary: false, if_not_exists: false, database: None, name: NameId(0), body: Columns { "
       "columns: [ColumnDef { name: NameId(1), declared_type: Some([73, 78, 84]), constraints: [(None, NotNull(None))], "
       "span: Span { start: 16, end: 30 }, deferred_failure: None }], constraints: [], without_rowid: false, "
       "strict: false } }",
       ""},
  };
  for (const auto& c : cases) {
    const StatementParse parsed = parse(c.sql);
    EXPECT_EQ(debug_string(parsed.statement), c.statement) << c.sql;
    if (!c.first_expr.empty()) { EXPECT_EQ(debug_string(parsed.ast.expr(ExprId(0))), c.first_expr) << c.sql; }
  }

  // Names are numbered as they first appear: a is 0, x 1, t 2, u 3, i 4 and w 5. The expectations
  // below rely on that order, and on byte offsets into this text, so editing the query means
  // recomputing both.
  const StatementParse parsed =
      parse("SELECT a AS x FROM t NATURAL JOIN u INDEXED BY i WINDOW w AS (ROWS 2 PRECEDING)");
  const Ast& ast = parsed.ast;
  // The second term, u. Its span 34 to 48 covers "u INDEXED BY i" and leaves out the words NATURAL
  // JOIN, which show up as the natural flag instead.
  EXPECT_EQ(debug_string(ast.from_term(FromTermId(1))),
            "FromTerm { source: Table { database: None, name: NameId(3), arguments: None, indexed_by: "
            "IndexedBy(NameId(4)) }, alias: None, join: Inner, natural: true, constraint: None, span: Span { start: 34, "
            "end: 48 } }");
  // The query gives just the frame start; the end CurrentRow and exclude NoOthers are filled in.
  // The bound 2 is ExprId(1) because the result column a took ExprId(0). The span 61 to 79 runs
  // from the opening to the closing parenthesis.
  EXPECT_EQ(debug_string(ast.window(WindowId(0))),
            "Window { base: None, partition_by: [], order_by: [], unit: Some(Rows), start: Some(Preceding(ExprId(1))), "
            "end: Some(CurrentRow), exclude: NoOthers, span: Span { start: 61, end: 79 }, bare_name: false }");
  // Looks for one field in the core's text: writing AS before x has to be remembered, not just the
  // alias itself.
  EXPECT_NE(debug_string(ast.core(SelectCoreId(0))).find("alias_was_explicit: true"), std::string::npos);
  // With a start position of 0, rfind can match nowhere but at the beginning, so comparing its
  // result with 0 is a prefix test. The same idiom is used further down.
  EXPECT_EQ(debug_string(ast.select(SelectId(0))).rfind("Select { with: With { recursive: false, ctes: [] }, ", 0), 0U);
  EXPECT_EQ(debug_string(*ast.name(NameId(0))),
            "Name { text: [97], folded: [97], quote: Bare, span: Span { start: 7, end: 8 } }");
}

TEST(DebugPrint, ArenaShowsItsNameIndexAsAMap) {
  const Ast empty;
  const std::string text = debug_string(empty);
  // A new field in Ast changes this text, so the expectation has to be extended along with the
  // struct.
  EXPECT_EQ(text,
            "Ast { names: [], interned: {}, spare: [], filed: 0, exprs: [], expr_spans: [], expr_depths: [], "
            "max_expr_depth: 0, selects: [], cores: [], from_terms: [], windows: [], bytes: 0 }");
  // Small arenas find names by scanning; past that every name is filed.
  Ast filled;
  // The bound is inclusive, which interns kLinearNames + 1 names, one more than scanning handles.
  // Each name is one letter longer than the previous, so no two are equal and none is folded into
  // an earlier one.
  for (std::size_t i = 0; i <= Ast::kLinearNames; ++i) filled.intern_bytes(std::string(i + 1, 'a'), Quote::Bare, 0, 1);
  // Equality also shows that each name got a key of its own; two names sharing a key would leave
  // fewer entries than names.
  ASSERT_EQ(filled.interned().size(), Ast::kLinearNames + 1);
  const std::string text_filled = debug_string(filled);
  // The order of an unordered map is unspecified, so each entry is searched for separately instead
  // of comparing the whole map text.
  for (const auto& [key, slot] : filled.interned()) {
    // Null when the slot holds a list of ids; the size check above already implies single ids.
    const auto* id = std::get_if<std::uint32_t>(&slot.value);
    ASSERT_NE(id, nullptr);
    EXPECT_NE(text_filled.find(std::to_string(key) + ": One(" + std::to_string(*id) + ")"), std::string::npos);
  }
  EXPECT_NE(text_filled.find("interned: {"), std::string::npos);
}

// Every enumerator of a code type from 0 to count - 1.
template <class Code>
std::vector<std::string> rendered_codes(int count) {
  std::vector<std::string> out;
  // Relies on the enumerators being contiguous from 0. An enumerator added at the end is not
  // rendered until the count at the call is raised as well.
  for (int i = 0; i < count; ++i) out.push_back(debug_string(static_cast<Code>(i)));
  return out;
}

// True for a non-empty run of letters and digits; a space, bracket or underscore makes it false.
// The cast to unsigned char is needed because isalnum is undefined for negative char values.
bool is_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Some code types are compared with their complete list of names, in enumerator order. The rest
// get a weaker check, distinct plain words, plus a few names pinned by position.
TEST(DebugPrint, EveryCodeValueRendersAsExactlyItsName) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rendered_codes<Affinity>(6), (V{"Blob", "Text", "Numeric", "Integer", "Real", "FlexNum"}));
  // The closing "None" is an enumerator of this type, although it reads the same as an empty
  // optional.
  EXPECT_EQ(rendered_codes<AggregateFunction>(20),
            (V{"Count", "Sum", "Total", "Avg", "Min", "Max", "GroupConcat", "JsonGroupArray", "JsonbGroupArray",
               "JsonGroupObject", "JsonbGroupObject", "Median", "GeopolyGroupBbox", "VectorSum", "VectorAvg",
               "Percentile", "PercentileCont", "PercentileDisc", "External", "None"}));
  EXPECT_EQ(rendered_codes<WindowFunction>(12), (V{"RowNumber", "Rank", "DenseRank", "PercentRank", "CumeDist", "Ntile",
                                                    "Lag", "Lead", "FirstValue", "LastValue", "NthValue", "None"}));
  EXPECT_EQ(rendered_codes<JsonFunction>(29),
            (V{"Json",     "Jsonb",   "Array",   "ArrayB",   "ArrayLength", "ErrorPosition", "Extract", "ExtractB",
               "Arrow",    "ArrowShift", "Insert", "InsertB", "Object",     "ObjectB",       "Patch",   "PatchB",
               "Pretty",   "Remove",  "RemoveB", "Replace",  "ReplaceB",    "Set",           "SetB",    "Type",
               "Valid",    "Quote",   "ArrayInsert", "ArrayInsertB", "None"}));
  EXPECT_EQ(rendered_codes<SubqueryKind>(3), (V{"Exists", "Scalar", "In"}));
  EXPECT_EQ(rendered_codes<TableKind>(4), (V{"Table", "View", "Virtual", "Subquery"}));
  EXPECT_EQ(rendered_codes<IndexOrigin>(4), (V{"Created", "Unique", "PrimaryKey", "Module"}));
  EXPECT_EQ(rendered_codes<IndexMetric>(2), (V{"Cosine", "L2"}));
  EXPECT_EQ(rendered_codes<Quote>(4), (V{"Bare", "Double", "Bracket", "Backtick"}));
  V collations;
  // Collation is no plain code, as it can also carry a custom number, so its built-in tags are
  // wrapped one by one rather than cast from integers.
  for (auto tag : {Collation::Binary, Collation::NoCase, Collation::RTrim, Collation::Decimal, Collation::Uint}) {
    collations.push_back(debug_string(Collation(tag)));
  }
  EXPECT_EQ(collations, (V{"Binary", "NoCase", "RTrim", "Decimal", "Uint"}));
  EXPECT_EQ(Collation(Collation::NoCase).display_name(), "NOCASE");  // the SQL name stays SQLite's

  // The tables that came before: each value renders as a distinct bare word.
  const std::vector<V> others = {
      rendered_codes<UnaryOp>(kUnaryOpCount),
      rendered_codes<BinaryOp>(kBinaryOpCount),
      rendered_codes<ScalarFunction>(kScalarFunctionCount),
      rendered_codes<MathFunction>(kMathFunctionCount),
      rendered_codes<DateTimeFunction>(kDateTimeFunctionCount),
      rendered_codes<PatternOp>(4),
      rendered_codes<RaiseAction>(4),
      rendered_codes<SortOrder>(2),
      rendered_codes<NullsOrder>(2),
      rendered_codes<CompoundOperator>(4),
      rendered_codes<JoinOperator>(6),
      rendered_codes<FrameUnit>(3),
      rendered_codes<FrameExclude>(4),
      rendered_codes<ConflictAction>(5),
      rendered_codes<LimitClause>(2),
      rendered_codes<ForeignKeyAction>(5),
      rendered_codes<ObjectKind>(4),
      rendered_codes<TriggerTime>(3),
      rendered_codes<TransactionBehaviour>(3),
  };
  for (const V& names : others) {
    // A set drops duplicates, so a smaller size means that two enumerators share a name.
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size()) << names.front();
    for (const auto& name : names) EXPECT_TRUE(is_word(name)) << name;
  }
  // Names that are swapped or shifted would still be distinct words, so four are fixed by value.
  // The first index is the position in the list above (1 is BinaryOp, 4 is DateTimeFunction), so
  // reordering that list breaks these lines.
  EXPECT_EQ(others[1][21], "Regexp");
  EXPECT_EQ(others[2][81], "RTreeCheck");
  EXPECT_EQ(others[3][26], "Trunc");
  EXPECT_EQ(others[4][6], "TimeDiff");
}

// One bound expression of each variant, with its default fields.
template <std::size_t... I>
std::vector<E> one_of_each(std::index_sequence<I...>) {
  // Expands in index order, so element i holds alternative i of the variant. Each alternative must
  // be default constructible, and BoundExpr copyable, because a vector copies out of its
  // initializer list.
  return {E(std::variant_alternative_t<I, E::Node>{})...};
}

TEST(DebugPrint, EveryBoundExpressionBeginsWithItsVariantName) {
  const std::vector<E> exprs = one_of_each(std::make_index_sequence<std::variant_size_v<E::Node>>());
  // A new expression variant fails here first; raise the number together with the variant.
  ASSERT_EQ(exprs.size(), 34U);
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const std::string text = debug_string(exprs[i]);
    const std::string_view name = name_of(exprs[i].kind());
    // Fatal, because the checks below mean nothing for an empty or malformed name: an empty one
    // would be a prefix of any text.
    ASSERT_TRUE(is_word(name)) << i;
    EXPECT_EQ(text.rfind(name, 0), 0U) << text;
    // The name must also end where it seems to: at the end of the text, before "(" for a tuple or
    // before a space for a record. A table entry cut short to "Col" would pass the prefix test
    // against "Column {" but fail here on the "u".
    EXPECT_TRUE(text.size() == name.size() || text[name.size()] == '(' || text[name.size()] == ' ') << text;
    // The article is a fixed "a", even before a vowel: the And variant gives "a And expression".
    EXPECT_EQ(expression_phrase(exprs[i]), "a " + std::string(name) + " expression");
  }
  EXPECT_EQ(name_of(E::Kind::Case), "Case");
  EXPECT_EQ(name_of(E::Kind::Generated), "Generated");
}

// User-facing refusals embed the same enumerator names as the debug text, so renaming one in the
// tables changes these messages too.
TEST(DebugPrint, RefusalPhrases) {
  EXPECT_EQ(pattern_operator_phrase(PatternOp::Regexp), "the Regexp operator");
  EXPECT_EQ(comparison_phrase(BinaryOp::Match), "the comparison Match");
  EXPECT_EQ(operator_phrase(BinaryOp::Divide), "the operator Divide");
  EXPECT_EQ(window_aggregate_phrase(AggregateFunction::Median), "the aggregate Median over a window");
  EXPECT_EQ(expression_phrase(E(E::Case{})), "a Case expression");
  // The shape phrase is inserted verbatim into the sentence, which is why the phrases carry their
  // own article.
  EXPECT_EQ(unhandled_shape_message(pattern_operator_phrase(PatternOp::Regexp)),
            "the new engine's physical pass does not handle the Regexp operator yet");
}

// Refuses its n-th write (from 1) and keeps the text of the writes before it.
class RefusingSink final : public DebugSink {
 public:
  // Counting starts at 1. A value of 0 would never refuse and would flag the very first write as
  // late; the largest size_t serves as "never refuse".
  explicit RefusingSink(std::size_t refuse_at) : refuse_at_(refuse_at) {}
  Result<void> write(std::string_view text) override {
    // Counted before the decision, so the refused write is included in the total.
    ++writes;
    // Returns before appending, so the kept text ends just before the refused piece.
    if (writes == refuse_at_) return fail(DbError::with_text(code::kFull, "sink full"));
    // Catches a renderer that ignores the error and goes on writing.
    if (writes > refuse_at_) ADD_FAILURE() << "written after the refusal";
    // The parameter hides the member of the same name, hence this->.
    this->text += text;
    return {};
  }
  std::size_t writes = 0;
  std::string text;

 private:
  std::size_t refuse_at_;
};

// Renders the same tree again and again with the refusal moved along, so that errors surface at
// different nesting depths and each must travel out to the caller.
TEST(DebugPrint, RenderingStopsAtTheFirstRefusedWrite) {
  // A tree that reaches records, tuples, lists, optionals, bytes, text and a catalog description.
  auto catalog = testing::query_catalog();
  const auto bound = testing::bind_query_text(
      catalog, "SELECT a, count(*) FILTER (WHERE b > 0.5) FROM t1 WHERE a IN (SELECT a FROM v1) GROUP BY a");
  ASSERT_TRUE(bound.ok()) << bound.error;
  const std::string full = debug_string(bound.select);
  // The bytes 116 and 49 spell "t1", the table in the outer FROM.
  EXPECT_EQ(full.rfind("BoundSelect { sources: [BoundSource { id: 0, rows: Table, table: TableInfo { name: [116, 49]", 0),
            0U)
      << full;
  EXPECT_EQ(full.find('\n'), std::string::npos);

  // A first pass that refuses nothing, to learn how many writes the tree takes.
  RefusingSink counter(std::numeric_limits<std::size_t>::max());
  DebugFormatter counting(counter);
  ASSERT_TRUE(debug_render(bound.select, counting).has_value());
  // Rendering through a custom sink must give the same text as debug_string, or the prefix checks
  // below would compare unrelated texts.
  ASSERT_EQ(counter.text, full);
  const std::size_t total = counter.writes;
  // Ensures that the loop really covers its dense first stretch of 50 refusal points.
  ASSERT_GT(total, 100U);
  // Tries each n from 1 to 50, then steps by 97 (147, 244 and so on), which keeps the number of
  // full renderings low for a long text.
  for (std::size_t n = 1; n <= total; n += (n < 50 ? 1 : 97)) {
    RefusingSink sink(n);
    DebugFormatter f(sink);
    const auto result = debug_render(bound.select, f);
    ASSERT_FALSE(result.has_value()) << n;
    EXPECT_EQ(result.error().message(), "sink full");
    // Exactly n: the refused write is the last one attempted.
    EXPECT_EQ(sink.writes, n);
    // What got through must be an untouched beginning of the full text; for n = 1 that is the
    // empty string.
    EXPECT_EQ(full.rfind(sink.text, 0), 0U) << n;
    // The formatter keeps the failure too, so it can still be asked after debug_render has
    // returned.
    EXPECT_FALSE(f.status().has_value());
  }
}

}  // namespace
}  // namespace qv::sql
