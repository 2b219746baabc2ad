/*
 * Parses a full-text query string into a tree of phrases, NEAR groups and boolean operators.
 * Query::parse repairs the text, lex cuts it into tokens, and Parser descends through them, its
 * methods sharing the position pos_ and the nesting count depth_. A null tree is not an error: it
 * stands for a part whose words gave no terms, and each level decides what that leaves of its own
 * result. Operator chains are built by loops, so a tree can be far deeper than the nesting limit,
 * and code that walks or frees it must not recurse.
 */
#include "ext/fts5/query.h"

#include <optional>
#include <utility>

#include "scalar/json/utf8.h"
#include "value/encoding.h"

namespace qv::vtab::fts5::expr {

namespace {

enum class Tok : std::uint8_t {
  Word, String, Open, Close, Comma, Colon, Star, Plus, Caret, OpenBrace, CloseBrace, Minus
};

// raw keeps the quotes of a string and is what syntax errors show; text is what the tokenizer and
// the column lookup get.
struct QueryToken {
  Tok kind;
  std::string text;  // of a Word or a String
  std::string raw;   // the token as the query wrote it
};

DbError syntax_error(std::string text) {
  DbError error = DbError::with_text(code::kError, text);
  error.context_mut().detail = std::move(text);
  return error;
}

DbError syntax_error_near(std::string_view token) {
  return syntax_error("fts5: syntax error near \"" + std::string(token) + "\"");
}

// Sets kind only when it returns true; lex leaves it uninitialized until then.
bool special(char ch, Tok& kind) {
  switch (ch) {
    case '(': kind = Tok::Open; return true;
    case ')': kind = Tok::Close; return true;
    case ',': kind = Tok::Comma; return true;
    case ':': kind = Tok::Colon; return true;
    case '*': kind = Tok::Star; return true;
    case '+': kind = Tok::Plus; return true;
    case '^': kind = Tok::Caret; return true;
    case '{': kind = Tok::OpenBrace; return true;
    case '}': kind = Tok::CloseBrace; return true;
    case '-': kind = Tok::Minus; return true;
    default: return false;
  }
}

// Characters of a bare word: every byte of a multi-byte character, ASCII
// letters and digits, '_' and 0x1A.
bool bareword_byte(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == 0x1A;
}

// The query's tokens; a NUL ends the query.
Result<std::vector<QueryToken>> lex(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<QueryToken> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    Tok kind;
    if (special(ch, kind)) {
      out.push_back({kind, {}, std::string(1, ch)});
      ++i;
      continue;
    }
    if (ch == '"') {
      std::string s;
      if (!tokenize::read_quoted(text, i, s)) return fail(syntax_error("unterminated string"));
      out.push_back({Tok::String, std::move(s), std::string(text.substr(start, i - start))});
      continue;
    }
    // Bytes from 0x80 up belong to words, so what fails here is one ASCII character and the
    // one-byte excerpt is whole.
    if (!bareword_byte(ch)) return fail(syntax_error_near(text.substr(i, 1)));
    while (i < text.size() && bareword_byte(text[i])) ++i;
    std::string word(text.substr(start, i - start));
    out.push_back({Tok::Word, word, word});
  }
  return out;
}

bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Every caller passes two non-null sides, which lets phrases_in_order follow both children
// unchecked.
std::unique_ptr<QueryNode> join(QueryNode::Kind kind, std::unique_ptr<QueryNode> left, std::unique_ptr<QueryNode> right) {
  auto node = std::make_unique<QueryNode>();
  node->kind = kind;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

// Recursive descent, loosest operator first: OR, AND, NOT, then items side by side. So a OR b AND
// c NOT d groups as a OR (b AND (c NOT d)), and a NOT b c as a NOT (b AND c). The tokenizer and
// the column names are borrowed and must outlive the parser. A failure leaves pos_ and depth_
// where they were, so a parser serves one query.
class Parser {
 public:
  Parser(std::vector<QueryToken> tokens, const tokenize::Tokenizer& tokenizer, std::span<const std::string> columns)
      : tokens_(std::move(tokens)), tokenizer_(tokenizer), columns_(columns) {}

  // The tree, none when it matches nothing (phrases without terms).
  Result<std::unique_ptr<QueryNode>> query() {
    QV_TRY(auto tree, or_expression(ColumnFilter{}));
    if (pos_ < tokens_.size()) return fail(error_here());
    return tree;
  }

 private:
  bool at(Tok kind, std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() && tokens_[pos_ + ahead].kind == kind;
  }
  // Operators are upper case words.
  bool at_keyword(std::string_view keyword) const { return at(Tok::Word) && tokens_[pos_].text == keyword; }
  // A syntax error at the token the parser stopped at ("" at the end).
  DbError error_here() const { return syntax_error_near(pos_ < tokens_.size() ? tokens_[pos_].raw : ""); }

  Result<std::unique_ptr<QueryNode>> or_expression(const ColumnFilter& filter) {
    QV_TRY(auto left, and_expression(filter));
    while (at_keyword("OR")) {
      ++pos_;
      QV_TRY(auto right, and_expression(filter));
      // A side that matches nothing adds nothing.
      left = !left ? std::move(right) : !right ? std::move(left) : join(QueryNode::Kind::Or, std::move(left), std::move(right));
    }
    return left;
  }

  Result<std::unique_ptr<QueryNode>> and_expression(const ColumnFilter& filter) {
    QV_TRY(auto left, not_expression(filter));
    while (at_keyword("AND")) {
      ++pos_;
      QV_TRY(auto right, not_expression(filter));
      // A side that matches nothing leaves nothing to match.
      left = !left || !right ? nullptr : join(QueryNode::Kind::And, std::move(left), std::move(right));
    }
    return left;
  }

  Result<std::unique_ptr<QueryNode>> not_expression(const ColumnFilter& filter) {
    QV_TRY(auto left, operand(filter));
    while (at_keyword("NOT")) {
      ++pos_;
      QV_TRY(auto right, operand(filter));
      // With no right side nothing is excluded and left stays; with no left side the result stays
      // null.
      if (left && right) left = join(QueryNode::Kind::Not, std::move(left), std::move(right));
    }
    return left;
  }

  // A name counts as a filter only when a colon follows it. After a minus it counts at once, since
  // a minus has no other use, and column_filter then reports a missing colon.
  bool at_column_filter() const {
    const std::size_t negated = at(Tok::Minus) ? 1 : 0;
    if (negated == 1) return at(Tok::OpenBrace, 1) || at(Tok::Word, 1) || at(Tok::String, 1);
    return at(Tok::OpenBrace) || ((at(Tok::Word) || at(Tok::String)) && at(Tok::Colon, 1));
  }

  // Whether the next token opens a phrase, a NEAR group or a column filter
  // over one: the items of an implicit AND.
  bool at_item() const {
    if (at(Tok::Word)) return !at_keyword("AND") && !at_keyword("OR") && !at_keyword("NOT");
    return at(Tok::String) || at(Tok::Caret) || at(Tok::OpenBrace) || at(Tok::Minus);
  }

  // A group, a column filter over a group, or a run of items joined by
  // implicit AND, which binds tighter than every operator. Nothing but an
  // operator may follow a group.
  Result<std::unique_ptr<QueryNode>> operand(const ColumnFilter& filter) {
    // Needs the look ahead because a filter over a group, as in a : (b OR c), ends the operand as
    // a group does, while a filter over a phrase is one item of a run.
    const bool filtered_group = at_column_filter() && filter_before_group();
    if (at(Tok::Open) || filtered_group) {
      QV_TRY(auto inner, filtered_group ? column_filter(filter) : group(filter));
      // (a) b fails here at b; a second group, as in (a) (b), is not an item and fails further up.
      if (at_item()) return fail(error_here());
      return inner;
    }
    QV_TRY(auto left, item(filter));
    while (at_item()) {
      QV_TRY(auto right, item(filter));
      // An item that matches nothing drops out.
      if (!left) {
        // The items so far had no terms, so the run goes on with this one; an explicit AND would
        // give nothing.
        left = std::move(right);
      } else if (right) {
        left = join(QueryNode::Kind::And, std::move(left), std::move(right));
      }
    }
    return left;
  }

  // Whether the column filter at the current token is followed by a group.
  bool filter_before_group() const {
    // Only looks, without moving pos_. For {a b} : (c) at token 0, i runs to the closing brace at
    // 3, steps to the colon at 4 and finds the bracket at 5. With no closing brace i ends past the
    // tokens and the answer is false.
    std::size_t i = pos_ + (at(Tok::Minus) ? 1 : 0);
    if (i < tokens_.size() && tokens_[i].kind == Tok::OpenBrace) {
      while (i < tokens_.size() && tokens_[i].kind != Tok::CloseBrace) ++i;
    }
    i += 1;
    return i + 1 < tokens_.size() && tokens_[i].kind == Tok::Colon && tokens_[i + 1].kind == Tok::Open;
  }

  Result<std::unique_ptr<QueryNode>> group(const ColumnFilter& filter) {
    // The caller has seen the opening bracket. The filter in force outside applies inside too,
    // until an inner column filter replaces it.
    ++pos_;
    QV_TRY_VOID(enter());
    QV_TRY(auto inner, or_expression(filter));
    --depth_;
    if (!at(Tok::Close)) return fail(error_here());
    ++pos_;
    return inner;
  }

  // A phrase or NEAR group, with a column filter before it or not.
  Result<std::unique_ptr<QueryNode>> item(const ColumnFilter& filter) {
    if (at_column_filter()) return column_filter(filter);
    return near_or_phrase(filter);
  }

  Result<std::unique_ptr<QueryNode>> near_or_phrase(const ColumnFilter& filter) {
    // A word before an opening bracket opens a NEAR group, and only NEAR does.
    if ((at(Tok::Word) || at(Tok::String)) && at(Tok::Open, 1)) {
      if (!at_keyword("NEAR")) return fail(error_here());
      pos_ += 2;
      return near_group(filter);
    }
    QV_TRY(std::optional<Phrase> p, phrase(filter));
    if (!p) return std::unique_ptr<QueryNode>();
    auto node = std::make_unique<QueryNode>();
    node->phrases.push_back(std::move(*p));
    return node;
  }

  // Bounds the recursion, as brackets are the one way a query makes the parser call itself. A
  // filtered group counts twice, once in column_filter and once in group. Callers lower depth_
  // themselves on success.
  Result<void> enter() {
    if (++depth_ > kMaxNesting) return fail(syntax_error("fts5: parser stack overflow"));
    return {};
  }

  Result<std::size_t> column_named(const std::string& name) const {
    // The result is an index into columns_; of names that differ only in ASCII case, the first
    // wins.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (ascii_equal(columns_[i], name)) return i;
    }
    return fail(syntax_error("no such column: " + name));
  }

  // The filter replaces the one the query is under.
  Result<std::unique_ptr<QueryNode>> column_filter(const ColumnFilter&) {
    const bool negated = at(Tok::Minus);
    if (negated) ++pos_;
    ColumnFilter next{{}, negated};
    if (at(Tok::OpenBrace)) {
      ++pos_;
      while (at(Tok::Word) || at(Tok::String)) {
        QV_TRY(std::size_t column, column_named(tokens_[pos_].text));
        next.columns.push_back(column);
        ++pos_;
      }
      // Empty braces are refused, which matters because admits takes an empty list as no filter at
      // all.
      if (next.columns.empty() || !at(Tok::CloseBrace)) return fail(error_here());
      ++pos_;
    } else {
      QV_TRY(std::size_t column, column_named(tokens_[pos_].text));
      next.columns.push_back(column);
      ++pos_;
    }
    if (!at(Tok::Colon)) return fail(error_here());
    ++pos_;
    QV_TRY_VOID(enter());
    std::unique_ptr<QueryNode> inner;
    if (at(Tok::Open)) {
      QV_TRY(inner, group(next));
    } else {
      QV_TRY(inner, near_or_phrase(next));
    }
    --depth_;
    return inner;
  }

  Result<std::unique_ptr<QueryNode>> near_group(const ColumnFilter& filter) {
    auto node = std::make_unique<QueryNode>();
    node->kind = QueryNode::Kind::Near;
    bool any = false;
    // Cannot run on when the tokens are used up, since phrase fails when it finds no word.
    while (!at(Tok::Close) && !at(Tok::Comma)) {
      if (at(Tok::Caret)) return fail(error_here());
      QV_TRY(std::optional<Phrase> p, phrase(filter));
      any = true;
      // A phrase without terms drops out of the group.
      if (p) node->phrases.push_back(std::move(*p));
    }
    // Tells NEAR() with nothing inside, an error, from a group whose phrases all dropped out,
    // which matches nothing.
    if (!any) return fail(error_here());
    if (at(Tok::Comma)) {
      ++pos_;
      if (!at(Tok::Word) && !at(Tok::String)) return fail(error_here());
      // raw keeps the quotes, so a quoted number is refused as not an integer.
      QV_TRY(node->distance, distance_of(tokens_[pos_].raw));
      ++pos_;
    }
    if (!at(Tok::Close)) return fail(error_here());
    ++pos_;
    if (node->phrases.empty()) return std::unique_ptr<QueryNode>();
    return node;
  }

  // A distance past what 32 bits hold stays at the default.
  static Result<std::uint32_t> distance_of(std::string_view word) {
    std::uint64_t value = 0;
    bool fits = true;
    for (char ch : word) {
      if (ch < '0' || ch > '9') return fail(syntax_error("expected integer, got \"" + std::string(word) + "\""));
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      if (value > 0xFFFFFFFFu) {
        fits = false;
        // Starting again from zero keeps the 64-bit sum from overflowing while the rest of the
        // word is still checked for digits: 4294967295 is kept, 4294967296 gives 10.
        value = 0;
      }
    }
    return fits ? static_cast<std::uint32_t>(value) : 10u;
  }

  // The phrase at the current token; none when its words hold no terms.
  Result<std::optional<Phrase>> phrase(const ColumnFilter& filter) {
    Phrase p;
    bool words = false;
    if (at(Tok::Caret)) {
      ++pos_;
      p.initial = true;
    }
    while (pos_ < tokens_.size()) {
      const QueryToken& t = tokens_[pos_];
      if (t.kind == Tok::Word) {
        // A quoted "OR" is a String, so it is searched for as text.
        if (at_keyword("OR") || at_keyword("AND") || at_keyword("NOT")) break;
      } else if (t.kind != Tok::String) {
        break;
      }
      ++pos_;
      words = true;
      // Shows later whether this word gave any terms; if it gave none, its star is read but must
      // not turn the previous word's term into a prefix.
      const std::size_t before = p.terms.size();
      for (std::string& token : tokenizer_.tokens(t.text)) p.terms.push_back(Term{std::move(token), false});
      if (at(Tok::Star)) {
        ++pos_;
        if (p.terms.size() > before) p.terms.back().prefix = true;
      }
      if (!at(Tok::Plus)) break;
      ++pos_;
      if (!at(Tok::Word) && !at(Tok::String)) return fail(error_here());
    }
    if (!words) return fail(error_here());
    if (p.terms.empty()) return std::optional<Phrase>();
    // Each phrase carries its own copy of the filter in force.
    p.filter = filter;
    return std::optional<Phrase>(std::move(p));
  }

  std::vector<QueryToken> tokens_;
  const tokenize::Tokenizer& tokenizer_;
  std::span<const std::string> columns_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// The phrases of the tree, left to right, without recursing.
std::vector<Phrase> phrases_in_order(const QueryNode& root) {
  std::vector<Phrase> out;
  std::vector<const QueryNode*> stack{&root};
  while (!stack.empty()) {
    const QueryNode* node = stack.back();
    stack.pop_back();
    if (node->kind == QueryNode::Kind::Phrase || node->kind == QueryNode::Kind::Near) {
      out.insert(out.end(), node->phrases.begin(), node->phrases.end());
    } else {
      // Right goes on first so that left comes off first, which gives query order.
      stack.push_back(node->right.get());
      stack.push_back(node->left.get());
    }
  }
  return out;
}

}  // namespace

bool ColumnFilter::admits(std::uint64_t column) const {
  if (columns.empty()) return true;
  bool listed = false;
  for (std::size_t c : columns) listed = listed || c == column;
  // With columns {0, 2} negated, column 1 gives false != true and passes, while column 2 gives
  // true != true and does not.
  return listed != negated;
}

// Takes the children out of a node before it is destroyed, so each nested destructor finds none
// and the call depth stays constant for a chain of any length.
QueryNode::~QueryNode() {
  std::vector<std::unique_ptr<QueryNode>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    std::unique_ptr<QueryNode> node = std::move(pending.back());
    pending.pop_back();
    if (node->left) pending.push_back(std::move(node->left));
    if (node->right) pending.push_back(std::move(node->right));
  }
}

Result<Query> Query::parse(std::string_view text, const tokenize::Tokenizer& tokenizer,
                           std::span<const std::string> column_names) {
  const std::string repaired = json::utf8::repair(text);
  QV_TRY(auto tokens, lex(repaired));
  Parser parser(std::move(tokens), tokenizer, column_names);
  QV_TRY(auto tree, parser.query());
  Query q;
  // Must come before the tree is moved into the query; the phrases are copies of those in the
  // tree.
  if (tree) q.phrases_ = phrases_in_order(*tree);
  q.tree_ = std::move(tree);
  return q;
}

}  // namespace qv::vtab::fts5::expr
