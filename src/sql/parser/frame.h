#pragma once
// The parser frame: the Parser state, the token operations every statement and
// expression parser is written with, the recursion guard, parameter numbering
// state and the statement dispatcher. Callers outside the parser use the entry
// points of sql/parser.h, which frame.cpp defines.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "sql/ast.h"
#include "sql/keyword.h"
#include "sql/lexer.h"
#include "sql/nodes.h"
#include "sql/parse_error.h"
#include "sql/parser.h"
#include "sql/parser/grammar.h"
#include "sql/statement.h"
#include "sql/token.h"

namespace qv::sql {

// A name read by expect_name, with the span of its token.
struct NameToken {
  NameId name;
  Span span;
};

// A name optionally qualified by a schema name; `span` is the last name's.
struct QualifiedName {
  std::optional<NameId> schema;
  NameId name;
  Span span;
};

class Parser {
 public:
  // A parser at `start` (clamped) over a fresh arena.
  Parser(std::string_view text, std::uint64_t start, const Limits& limits);
  // The same over a caller's arena, which is cleared first.
  Parser(std::string_view text, std::uint64_t start, const Limits& limits, Ast arena);
  static Parser with_arena(std::string_view text, std::uint64_t start, const Limits& limits, Ast arena) {
    return Parser(text, start, limits, std::move(arena));
  }
  // Ends the parser and gives its arena back.
  Ast into_ast() && { return std::move(ast_); }

  // ---- token operations ------------------------------------------------
  // Each one that looks at a token fails with the lexer's error (made a parse
  // error) when the token cannot be scanned.

  // The n-th token ahead (0 is the current one); past the end, End. A
  // buffered token is the common case, answered here without lexing.
  [[nodiscard]] ParseResult<Token> peek_nth(std::size_t n) {
    if (lookahead_.size() - head_ > n) [[likely]] return lookahead_[head_ + n];
    return scan_ahead(n);
  }
  [[nodiscard]] ParseResult<Token> peek() { return peek_nth(0); }
  // Consumes and gives the current token; End is given but never consumed.
  [[nodiscard]] ParseResult<Token> advance() {
    QV_TRY(Token token, peek_nth(0));
    if (token.kind == TokenKind::End) return token;
    ++head_;
    last_end_ = token.span.end;
    if (head_ == lookahead_.size()) {
      lookahead_.clear();
      head_ = 0;
    }
    return token;
  }
  [[nodiscard]] ParseResult<bool> at_keyword(Keyword keyword) {
    QV_TRY(Token token, peek_nth(0));
    return token.is_keyword(keyword);
  }
  [[nodiscard]] ParseResult<bool> at_punct(Punct punct) {
    QV_TRY(Token token, peek_nth(0));
    return token.is(punct);
  }
  [[nodiscard]] ParseResult<bool> accept_keyword(Keyword keyword) {
    QV_TRY(bool here, at_keyword(keyword));
    if (here) QV_TRY_VOID(advance());
    return here;
  }
  [[nodiscard]] ParseResult<bool> accept_punct(Punct punct) {
    QV_TRY(bool here, at_punct(punct));
    if (here) QV_TRY_VOID(advance());
    return here;
  }
  // Consumes the keyword and gives its token, else fails expecting its text.
  [[nodiscard]] ParseResult<Token> expect_keyword(Keyword keyword);
  // Consumes the punctuation and gives its token, else fails expecting its character.
  [[nodiscard]] ParseResult<Token> expect_punct(Punct punct);
  // Whether the current token may be read as a name (a string literal does not count).
  [[nodiscard]] ParseResult<bool> at_name();
  // Consumes and interns a name: an Identifier, a String, or a name keyword;
  // else fails expecting "a name".
  [[nodiscard]] ParseResult<NameToken> expect_name();
  // name [. name]: the first is the schema when the second is there.
  [[nodiscard]] ParseResult<QualifiedName> qualified_name();
  // The error for the current token: Incomplete with the items at the end of
  // the text, otherwise Syntax near the token's text; or the lexer's error
  // when the current token cannot be scanned.
  [[nodiscard]] std::unexpected<ParseError> unexpected(std::vector<std::string_view> expected);
  // Interns a consumed token as a name (quotes removed; a string literal is
  // interned as Double).
  NameId intern_name_token(const Token& token);
  // Whether the token after the current one is the keyword; consumes nothing.
  [[nodiscard]] ParseResult<bool> peek_second_is_keyword(Keyword keyword);

  // ---- depth guard -----------------------------------------------------
  // Raises `depth`; above SQLITE_LIMIT_PARSER_DEPTH, or when the thread's stack
  // is nearly spent, fails with "parser stack depth" at error_position(). A
  // successful enter must be paired with leave.
  [[nodiscard]] ParseResult<void> enter_depth();
  void leave_depth();
  // Runs `body` one level deeper, lowering the depth again whatever it gives.
  template <class F>
  auto guarded(F&& body) -> std::invoke_result_t<F&> {
    if (auto entered = enter_depth(); !entered) return std::unexpected(std::move(entered).error());
    auto result = body();
    leave_depth();
    return result;
  }
  // After a CHECK expression: when a SELECT was begun since `selects_before`,
  // fails with "subqueries prohibited in CHECK constraints" unless such
  // subqueries are allowed, in which case it notes that one was seen.
  [[nodiscard]] ParseResult<void> forbid_check_subquery(std::uint64_t selects_before, Span span);
  // The empty span at the first buffered token's start, or at the lexer's
  // position when nothing is buffered: where limit errors are reported.
  Span error_position() const;

  // ---- state -----------------------------------------------------------
  Ast& ast() { return ast_; }
  const Ast& ast() const { return ast_; }
  ParameterMap& parameters() { return parameters_; }
  const ParameterMap& parameters() const { return parameters_; }
  ParameterMap take_parameters() { return std::move(parameters_); }
  std::string_view text() const { return text_; }
  const Limits& limits() const { return *limits_; }
  std::int64_t depth() const { return depth_; }
  void set_depth(std::int64_t depth) { depth_ = depth; }
  // SELECT parses begun so far; the SELECT parser counts itself in.
  std::uint64_t selects() const { return selects_; }
  void count_select() { selects_ = selects_ == UINT64_MAX ? selects_ : selects_ + 1; }
  bool check_subqueries_allowed() const { return check_subqueries_allowed_; }
  void set_check_subqueries_allowed(bool allowed) { check_subqueries_allowed_ = allowed; }
  bool check_subquery_seen() const { return check_subquery_seen_; }
  void set_check_subquery_seen(bool seen) { check_subquery_seen_ = seen; }
  // The token's bytes in the text.
  std::string_view token_text(const Token& token) const { return token.text(text_); }
  // The end offset of the last consumed token (the start offset before any).
  std::uint32_t last_end() const { return last_end_; }
  // Whether a token is buffered (the statement parser has looked at it).
  bool has_lookahead() const { return head_ < lookahead_.size(); }
  // The lexer's position: just past the last scanned token.
  std::uint32_t lexer_position() const { return lexer_.position(); }

  // ---- statement dispatcher (frame.cpp) ----------------------------------
  [[nodiscard]] ParseResult<ParsedStatement> parse_statement();

  // ---- grammar (see sql/parser/grammar.h for where each is defined) --------
  // Expressions.
  [[nodiscard]] ParseResult<ExprId> parse_expr();
  [[nodiscard]] ParseResult<ExprId> parse_expr_from(int level);
  [[nodiscard]] ParseResult<ExprId> parse_binary(int level);
  // The operators after a left operand that bind at `level` or tighter.
  [[nodiscard]] ParseResult<ExprId> parse_operators(ExprId left, int level);
  [[nodiscard]] ParseResult<ExprId> parse_pragma_value();
  [[nodiscard]] ParseResult<NameId> parse_type_name();
  [[nodiscard]] ParseResult<ExprId> parse_primary();
  [[nodiscard]] ParseResult<ExprId> parse_unary(UnaryOp op);
  [[nodiscard]] ParseResult<ExprId> parse_case();
  [[nodiscard]] ParseResult<ExprId> parse_cast();
  [[nodiscard]] ParseResult<ExprId> parse_raise();
  [[nodiscard]] ParseResult<ExprId> parse_function_call();
  [[nodiscard]] ParseResult<ExprId> parse_column_ref();
  // SELECT.
  [[nodiscard]] ParseResult<ParsedStatement> parse_select_statement();
  [[nodiscard]] ParseResult<SelectId> parse_select();
  [[nodiscard]] ParseResult<With> parse_with();
  [[nodiscard]] ParseResult<SelectCoreId> parse_select_core();
  [[nodiscard]] ParseResult<std::vector<ResultColumn>> parse_result_columns();
  [[nodiscard]] ParseResult<parser::Alias> parse_alias();
  [[nodiscard]] ParseResult<std::vector<OrderTerm>> parse_order_by();
  [[nodiscard]] ParseResult<parser::LimitOffset> parse_limit();
  [[nodiscard]] ParseResult<std::vector<std::pair<NameId, WindowId>>> parse_window_clause();
  // FROM.
  [[nodiscard]] ParseResult<std::vector<FromTermId>> parse_from();
  [[nodiscard]] ParseResult<FromTermId> parse_from_term(JoinOperator join, bool natural);
  [[nodiscard]] ParseResult<JoinConstraint> parse_join_constraint();
  void wrap_nested_join(FromTermId term, bool first);
  // Windows.
  [[nodiscard]] ParseResult<WindowId> parse_window();
  [[nodiscard]] ParseResult<FrameBound> parse_frame_bound();
  // INSERT, UPDATE, DELETE.
  [[nodiscard]] ParseResult<ParsedStatement> parse_with_statement();
  [[nodiscard]] ParseResult<ParsedStatement> parse_trigger_statement();
  [[nodiscard]] ParseResult<ParsedStatement> parse_delete();
  [[nodiscard]] ParseResult<ParsedStatement> parse_insert();
  [[nodiscard]] ParseResult<ParsedStatement> parse_update();
  [[nodiscard]] ParseResult<Upsert> parse_upsert();
  [[nodiscard]] ParseResult<std::vector<Assignment>> parse_assignments();
  [[nodiscard]] ParseResult<ConflictAction> parse_conflict_action();
  [[nodiscard]] ParseResult<std::vector<ResultColumn>> parse_returning();
  // CREATE.
  [[nodiscard]] ParseResult<ParsedStatement> parse_create();
  [[nodiscard]] ParseResult<ColumnDef> parse_column_def();
  [[nodiscard]] ParseResult<bool> parse_if_not_exists();
  [[nodiscard]] ParseResult<std::optional<ConflictAction>> parse_conflict_clause();
  [[nodiscard]] ParseResult<IndexedColumn> parse_indexed_column();
  [[nodiscard]] ParseResult<std::vector<IndexedColumn>> parse_indexed_column_list();
  [[nodiscard]] ParseResult<ForeignKeyClause> parse_foreign_key_clause();
  [[nodiscard]] ParseResult<std::vector<std::string>> capture_arguments();
  // ALTER TABLE and DROP.
  [[nodiscard]] ParseResult<ParsedStatement> parse_drop();
  [[nodiscard]] ParseResult<ParsedStatement> parse_alter_table();
  [[nodiscard]] ParseResult<AlterAction> parse_add_column();
  [[nodiscard]] ParseResult<AlterAction> parse_add_check();
  [[nodiscard]] ParseResult<AlterAction> parse_alter_column();
  // Directives.
  [[nodiscard]] ParseResult<ParsedStatement> parse_begin();
  [[nodiscard]] ParseResult<ParsedStatement> parse_commit();
  [[nodiscard]] ParseResult<ParsedStatement> parse_rollback();
  [[nodiscard]] ParseResult<ParsedStatement> parse_savepoint();
  [[nodiscard]] ParseResult<ParsedStatement> parse_release();
  [[nodiscard]] ParseResult<ParsedStatement> parse_pragma();
  [[nodiscard]] ParseResult<ParsedStatement> parse_attach();
  [[nodiscard]] ParseResult<ParsedStatement> parse_detach();
  [[nodiscard]] ParseResult<ParsedStatement> parse_vacuum();
  [[nodiscard]] ParseResult<ParsedStatement> parse_analyze();
  [[nodiscard]] ParseResult<ParsedStatement> parse_reindex();
  [[nodiscard]] ParseResult<ParsedStatement> parse_explain();

 private:
  // The buffered tokens: the first few in place, more (a WITH statement
  // looking for its verb) in a vector, so a statement allocates none.
  class Lookahead {
   public:
    std::size_t size() const { return size_; }
    const Token& operator[](std::size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }
    void push_back(const Token& token) {
      if (size_ < kInline) {
        inline_[size_] = token;
      } else {
        spill_.push_back(token);
      }
      ++size_;
    }
    void clear() {
      size_ = 0;
      spill_.clear();
    }

   private:
    static constexpr std::size_t kInline = 8;
    std::array<Token, kInline> inline_{};
    std::vector<Token> spill_;
    std::size_t size_ = 0;
  };

  Parser(std::string_view text, std::uint64_t start, const Limits& limits, Ast&& arena, bool clear_arena);
  ParseResult<void> fill_to(std::size_t n);
  // peek_nth past the buffered tokens: lexes up to the n-th.
  ParseResult<Token> scan_ahead(std::size_t n);

  Lookahead lookahead_;  // [head_, size) are the buffered tokens
  std::size_t head_ = 0;
  bool end_buffered_ = false;
  Ast ast_;
  ParameterMap parameters_;
  std::string_view text_;
  Lexer lexer_;
  const Limits* limits_;
  std::int64_t depth_limit_;  // SQLITE_LIMIT_PARSER_DEPTH, read once
  std::int64_t depth_ = 0;
  std::uint64_t selects_ = 0;
  bool check_subqueries_allowed_ = false;
  bool check_subquery_seen_ = false;
  std::uint32_t last_end_ = 0;
};

}  // namespace qv::sql
