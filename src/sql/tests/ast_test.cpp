#include "sql/ast.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace qv::sql {
namespace {

ExprId literal(Ast& ast, std::string text = "1") {
  return ast.add_expr(Literal::with_bytes(Literal::Kind::Integer, std::move(text)), 0, 1);
}

TEST(Ast, InterningDistinguishesTextAndQuote) {
  Ast ast;
  const NameId a = ast.intern_bytes("a", Quote::Bare, 0, 1);
  EXPECT_EQ(ast.intern_bytes("a", Quote::Bare, 5, 6), a);
  const NameId upper = ast.intern_bytes("A", Quote::Bare, 7, 8);
  const NameId quoted = ast.intern_bytes("a", Quote::Double, 9, 12);
  EXPECT_NE(upper, a);
  EXPECT_NE(quoted, a);
  EXPECT_EQ(ast.folded(upper), ast.folded(a));
  EXPECT_EQ(ast.text(upper), "A");
  // A repeat keeps the span of the first occurrence.
  EXPECT_EQ(ast.name(a)->span, Span::make(0, 1));
  // Ids out of range read as empty names.
  EXPECT_EQ(ast.text(NameId(3)), "");
  EXPECT_EQ(ast.folded(NameId(3)), "");
  EXPECT_EQ(ast.name(NameId(3)), nullptr);
  // An empty text is a name like any other.
  const NameId empty = ast.intern_bytes("", Quote::Bare, 0, 0);
  EXPECT_EQ(empty, NameId(3));
  EXPECT_EQ(ast.intern_bytes("", Quote::Bare, 1, 1), empty);
}

TEST(Ast, FoldingTouchesOnlyAsciiCapitals) {
  Ast ast;
  // "ÀBC_Ä1" with the two non-ASCII capitals in UTF-8.
  const NameId id = ast.intern_bytes("\xC3\x80" "BC_\xC3\x84" "1", Quote::Bare, 0, 8);
  EXPECT_EQ(ast.folded(id), "\xC3\x80" "bc_\xC3\x84" "1");
  EXPECT_EQ(ast.name(id)->as_str(), "\xC3\x80" "BC_\xC3\x84" "1");
  const NameId bad = ast.intern_bytes("a\xFF" "b", Quote::Bare, 0, 3);
  EXPECT_EQ(ast.name(bad)->as_str(), "");
  EXPECT_EQ(ast.text(bad), "a\xFF" "b");
}

// Names around the length a string holds in place, differing only in the case
// of an ASCII letter or in a byte beyond ASCII, stay apart and fold alike, in
// a fresh arena and in one whose cleared names left buffers behind.
TEST(Ast, NamesOfEveryLengthInternByTheirExactBytes) {
  Ast ast;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t len : {1U, 14U, 15U, 16U, 17U, 40U, 127U, 129U}) {
      const std::string stem(len - 1, 'k');
      const NameId lower = ast.intern_bytes(stem + "q", Quote::Bare, 0, 1);
      const NameId upper = ast.intern_bytes(stem + "Q", Quote::Bare, 0, 1);
      const NameId high = ast.intern_bytes(stem + "\xC3", Quote::Bare, 0, 1);
      const NameId higher = ast.intern_bytes(stem + "\xE3", Quote::Bare, 0, 1);
      SCOPED_TRACE("length " + std::to_string(len) + " round " + std::to_string(round));
      EXPECT_NE(lower, upper);
      EXPECT_NE(high, higher);
      EXPECT_EQ(ast.text(upper), stem + "Q");
      EXPECT_EQ(ast.folded(upper), stem + "q");
      EXPECT_EQ(ast.folded(lower), stem + "q");
      EXPECT_EQ(ast.text(higher), stem + "\xE3");
      EXPECT_EQ(ast.folded(higher), stem + "\xE3");
      EXPECT_EQ(ast.intern_bytes(stem + "Q", Quote::Bare, 2, 3), upper);
      EXPECT_EQ(ast.intern_bytes(stem + "\xC3", Quote::Bare, 2, 3), high);
    }
    ast.clear();
  }
}

TEST(Ast, NameIndexTakesOverAtSixteenNames) {
  Ast ast;
  for (int i = 0; i < 16; ++i) ast.intern_bytes("n" + std::to_string(i), Quote::Bare, 0, 1);
  EXPECT_EQ(ast.filed(), 0U);
  const NameId seventeenth = ast.intern_bytes("n16", Quote::Bare, 0, 1);
  EXPECT_EQ(seventeenth, NameId(16));
  EXPECT_EQ(ast.filed(), 17U);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ast.intern_bytes("n" + std::to_string(i), Quote::Bare, 9, 9), NameId(static_cast<std::uint32_t>(i)));
  }
  EXPECT_EQ(ast.intern_bytes("n3", Quote::Bracket, 0, 1), NameId(17));
  EXPECT_EQ(ast.filed(), ast.name_count());
}

// Clearing keeps the name index's nodes for the next statements (up to a
// cap): rounds of different sizes, with repeats and quotes, still find every
// name at its id, and a copy taken after the reuse finds them too.
TEST(Ast, NameIndexReusedAcrossClearsFindsEveryName) {
  Ast ast;
  for (int round = 0; round < 4; ++round) {
    const int count = round == 1 ? 300 : 40 + 30 * round;
    const auto text = [&](int i) { return "r" + std::to_string(round) + "_" + std::to_string(i); };
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(ast.intern_bytes(text(i), Quote::Bare, 0, 1), NameId(static_cast<std::uint32_t>(i)));
    }
    EXPECT_EQ(ast.intern_bytes(text(0), Quote::Double, 0, 1), NameId(static_cast<std::uint32_t>(count)));
    EXPECT_EQ(ast.interned().size(), ast.name_count());
    const Ast copy = ast;
    for (int i = count; i-- > 0;) {
      const NameId id(static_cast<std::uint32_t>(i));
      EXPECT_EQ(ast.intern_bytes(text(i), Quote::Bare, 0, 1), id);
      EXPECT_EQ(Ast(copy).intern_bytes(text(i), Quote::Bare, 0, 1), id);
    }
    ast.clear();
    EXPECT_TRUE(ast.interned().empty());
  }
}

TEST(Ast, InterningMatchesAModel) {
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Ast ast;
  std::map<std::pair<std::string, Quote>, NameId> model;
  for (int step = 0; step < 4000; ++step) {
    std::string text;
    const int len = static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) text.push_back("aAbB\x80_"[rng() % 6]);
    const auto quote = static_cast<Quote>(rng() % 4);
    const NameId id = ast.intern_bytes(text, quote, 0, 0);
    auto [it, inserted] = model.try_emplace({text, quote}, id);
    ASSERT_EQ(it->second, id) << "step " << step;
    if (inserted) {
      ASSERT_EQ(id.index, model.size() - 1);
    }
    if (step % 500 == 0 && step > 0) {
      // Clearing starts the ids again; the model restarts with it.
      ast.clear();
      model.clear();
    }
  }
  ASSERT_EQ(ast.name_count(), model.size());
}

TEST(Ast, ExpressionDepths) {
  Ast ast;
  const ExprId one = literal(ast);
  EXPECT_EQ(ast.expr_depth(one), 1U);
  const ExprId sum = ast.add_expr(Expr::Binary{BinaryOp::Add, one, literal(ast)}, 0, 5);
  EXPECT_EQ(ast.expr_depth(sum), 2U);
  // ORDER BY terms and windows of a call do not count, its arguments do.
  ExprId deep = literal(ast);
  for (int i = 0; i < 5; ++i) deep = ast.add_expr(Expr::Unary{UnaryOp::Negate, deep}, 0, 1);
  EXPECT_EQ(ast.expr_depth(deep), 6U);
  Expr::Function call;
  call.arguments = std::vector<ExprId>{literal(ast)};
  call.order_by.push_back(OrderTerm{deep, SortOrder::Ascending, std::nullopt});
  const ExprId f = ast.add_expr(std::move(call), 0, 1);
  EXPECT_EQ(ast.expr_depth(f), 2U);
  // A child beyond the list counts as 0.
  const ExprId dangling = ast.add_expr(Expr::Unary{UnaryOp::Not, ExprId(999)}, 0, 1);
  EXPECT_EQ(ast.expr_depth(dangling), 1U);
  EXPECT_EQ(ast.expr_depth(ExprId(999)), 0U);
  EXPECT_EQ(ast.max_expr_depth(), 6U);
  // Every child kind that counts.
  Expr::Case branch;
  branch.operand = one;
  branch.branches = {{one, deep}};
  EXPECT_EQ(ast.expr_depth(ast.add_expr(std::move(branch), 0, 1)), 7U);
  EXPECT_EQ(ast.expr_depth(ast.add_expr(Expr::In{false, one, InRhs{InRhs::List{{one, deep}}}}, 0, 1)), 7U);
  EXPECT_EQ(ast.expr_depth(ast.add_expr(Expr::In{false, one, InRhs{InRhs::Select{SelectId(0)}}}, 0, 1)), 2U);
  EXPECT_EQ(ast.expr_depth(ast.add_expr(Expr::Pattern{false, PatternOp::Like, one, one, deep}, 0, 1)), 7U);
  EXPECT_EQ(ast.expr_depth(ast.add_expr(Expr::RowValue{{one, deep}}, 0, 1)), 7U);
  EXPECT_EQ(ast.expr_depth(ast.add_expr(Expr::Raise{RaiseAction::Fail, deep}, 0, 1)), 7U);
  EXPECT_EQ(ast.expr_depth(ast.add_expr(Expr::Exists{false, SelectId(0)}, 0, 1)), 1U);
  EXPECT_EQ(ast.max_expr_depth(), 7U);
  EXPECT_EQ(ast.exprs().size(), ast.expr_spans().size());
  EXPECT_EQ(ast.exprs().size(), ast.expr_depths().size());
  EXPECT_EQ(ast.expr_span(sum), Span::make(0, 5));
}

TEST(Ast, ByteEstimate) {
  Ast ast;
  EXPECT_EQ(ast.bytes(), 0U);
  ast.intern_bytes("abc", Quote::Bare, 0, 3);
  EXPECT_EQ(ast.bytes(), 38U);
  ast.intern_bytes("abc", Quote::Bare, 0, 3);  // a repeat adds nothing
  EXPECT_EQ(ast.bytes(), 38U);
  literal(ast);
  EXPECT_EQ(ast.bytes(), 38U + 80U);
  ast.add_core(SelectCore{});
  EXPECT_EQ(ast.bytes(), 38U + 80U + 192U);
  ast.add_select(Select{});
  ast.add_from_term(FromTerm{});
  ast.add_window(Window{});
  EXPECT_EQ(ast.bytes(), 38U + 80U + 192U + 144U + 128U + 120U);
}

TEST(Ast, ClearRestartsIdsAndKeepsFewSmallBuffers) {
  Ast ast;
  for (int i = 0; i < 100; ++i) ast.intern_bytes("name_" + std::to_string(i) + std::string(20, 'x'), Quote::Bare, 0, 1);
  ast.intern_bytes(std::string(200, 'L'), Quote::Bare, 0, 1);
  literal(ast);
  ast.add_select(Select{});
  ast.clear();
  EXPECT_EQ(ast.name_count(), 0U);
  EXPECT_EQ(ast.bytes(), 0U);
  EXPECT_EQ(ast.max_expr_depth(), 0U);
  EXPECT_EQ(ast.filed(), 0U);
  EXPECT_EQ(ast.spare_count(), Ast::kMaxSpare);
  EXPECT_EQ(ast.intern_bytes("first", Quote::Bare, 0, 5), NameId(0));
  EXPECT_EQ(literal(ast), ExprId(0));
  EXPECT_EQ(ast.add_select(Select{}), SelectId(0));

  // A name longer than 128 bytes leaves no buffer behind.
  Ast lone;
  lone.intern_bytes(std::string(200, 'L'), Quote::Bare, 0, 1);
  lone.clear();
  EXPECT_EQ(lone.spare_count(), 0U);

  // `intern` recycles the buffer it is given.
  Ast fresh;
  fresh.intern(std::string("abc"), Quote::Bare, 0, 3);
  EXPECT_EQ(fresh.spare_count(), 1U);
  fresh.intern(std::string(300, 'z'), Quote::Bare, 0, 3);
  EXPECT_EQ(fresh.spare_count(), 0U);  // the first was used for the new name, the big one released
}

TEST(Ast, IdsPrintWithTheirTypeName) {
  EXPECT_EQ(NameId(3).to_string(), "NameId(3)");
  EXPECT_EQ(WindowId(0).to_string(), "WindowId(0)");
  EXPECT_EQ(SelectCoreId(12).to_string(), "SelectCoreId(12)");
}

}  // namespace
}  // namespace qv::sql
