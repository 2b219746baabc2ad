#include "ext/fts5/query.h"

#include <utility>

#include "scalar/json/utf8.h"
#include "value/encoding.h"

namespace qv::vtab::fts5::expr {

namespace {

enum class Tok : std::uint8_t {
  Word, String, Open, Close, Comma, Colon, Star, Plus, Caret, OpenBrace, CloseBrace, Minus
};

struct QueryToken {
  Tok kind;
  std::string text;  // of a Word or a String
};

DbError syntax_error(std::string text) {
  DbError error = DbError::with_text(code::kError, text);
  error.context_mut().detail = std::move(text);
  return error;
}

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

Result<std::vector<QueryToken>> lex(std::string_view text) {
  std::vector<QueryToken> out;
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) out.push_back({Tok::Word, std::move(word)});
    word.clear();
  };
  while (i < text.size()) {
    const char ch = text[i];
    Tok kind;
    if (special(ch, kind)) {
      end_word();
      out.push_back({kind, {}});
      ++i;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      end_word();
      std::string s;
      if (!tokenize::read_quoted(text, i, s)) return fail(syntax_error(std::string("fts5: syntax error - the string opened by ") + ch + " is not closed"));
      out.push_back({Tok::String, std::move(s)});
      continue;
    }
    const auto cp = encoding::next_utf8(bytes, i);
    if (tokenize::is_white_space(cp->value)) {
      end_word();
    } else {
      word.append(text.substr(i, cp->length));
    }
    i += cp->length;
  }
  end_word();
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

std::unique_ptr<QueryNode> join(QueryNode::Kind kind, std::unique_ptr<QueryNode> left, std::unique_ptr<QueryNode> right) {
  auto node = std::make_unique<QueryNode>();
  node->kind = kind;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

class Parser {
 public:
  Parser(std::vector<QueryToken> tokens, const tokenize::Tokenizer& tokenizer, std::span<const std::string> columns)
      : tokens_(std::move(tokens)), tokenizer_(tokenizer), columns_(columns) {}

  Result<std::unique_ptr<QueryNode>> query() {
    QV_TRY(auto tree, or_expression(ColumnFilter{}));
    if (pos_ < tokens_.size()) return fail(syntax_error("fts5: syntax error near the end of the query"));
    return tree;
  }

 private:
  bool at(Tok kind, std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() && tokens_[pos_ + ahead].kind == kind;
  }
  bool at_keyword(std::string_view keyword) const {
    return at(Tok::Word) && ascii_equal(tokens_[pos_].text, keyword);
  }

  Result<std::unique_ptr<QueryNode>> or_expression(const ColumnFilter& filter) {
    QV_TRY(auto left, and_expression(filter));
    while (at_keyword("OR")) {
      ++pos_;
      QV_TRY(auto right, and_expression(filter));
      left = join(QueryNode::Kind::Or, std::move(left), std::move(right));
    }
    return left;
  }

  Result<std::unique_ptr<QueryNode>> and_expression(const ColumnFilter& filter) {
    QV_TRY(auto left, not_expression(filter));
    for (;;) {
      if (at_keyword("AND")) {
        ++pos_;
      } else if (pos_ >= tokens_.size() || at_keyword("OR") || at_keyword("NOT") || at(Tok::Close) ||
                 at(Tok::Comma)) {
        return left;
      }
      QV_TRY(auto right, not_expression(filter));
      left = join(QueryNode::Kind::And, std::move(left), std::move(right));
    }
  }

  Result<std::unique_ptr<QueryNode>> not_expression(const ColumnFilter& filter) {
    QV_TRY(auto left, primary(filter));
    while (at_keyword("NOT")) {
      ++pos_;
      QV_TRY(auto right, primary(filter));
      left = join(QueryNode::Kind::Not, std::move(left), std::move(right));
    }
    return left;
  }

  Result<std::unique_ptr<QueryNode>> primary(const ColumnFilter& filter) {
    if (at(Tok::Open)) {
      ++pos_;
      QV_TRY_VOID(enter());
      QV_TRY(auto inner, or_expression(filter));
      --depth_;
      if (!at(Tok::Close)) return fail(syntax_error("fts5: a group is not closed"));
      ++pos_;
      return inner;
    }
    if (at_keyword("NEAR") && at(Tok::Open, 1)) {
      pos_ += 2;
      return near_group(filter);
    }
    const std::size_t negated = at(Tok::Minus) ? 1 : 0;
    if (at(Tok::OpenBrace, negated) || (at(Tok::Word, negated) && (negated == 1 || at(Tok::Colon, 1)))) {
      pos_ += negated;
      return column_filter(negated == 1);
    }
    QV_TRY(Phrase p, phrase(filter));
    auto node = std::make_unique<QueryNode>();
    node->phrases.push_back(std::move(p));
    return node;
  }

  Result<void> enter() {
    if (++depth_ > kMaxNesting) return fail(syntax_error("fts5: parser stack overflow"));
    return {};
  }

  Result<std::size_t> column_named(const std::string& name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (ascii_equal(columns_[i], name)) return i;
    }
    return fail(syntax_error("fts5: no such column: " + name));
  }

  Result<std::unique_ptr<QueryNode>> column_filter(bool negated) {
    ColumnFilter next{{}, negated};
    if (at(Tok::OpenBrace)) {
      ++pos_;
      while (at(Tok::Word)) {
        QV_TRY(std::size_t column, column_named(tokens_[pos_].text));
        next.columns.push_back(column);
        ++pos_;
      }
      if (!at(Tok::CloseBrace)) return fail(syntax_error("fts5: a column list is not closed"));
      ++pos_;
    } else {
      QV_TRY(std::size_t column, column_named(tokens_[pos_].text));
      next.columns.push_back(column);
      ++pos_;
    }
    if (!at(Tok::Colon)) return fail(syntax_error("fts5: a column filter has to be followed by a colon and a phrase"));
    ++pos_;
    QV_TRY_VOID(enter());
    QV_TRY(auto inner, primary(next));
    --depth_;
    return inner;
  }

  Result<std::unique_ptr<QueryNode>> near_group(const ColumnFilter& filter) {
    auto node = std::make_unique<QueryNode>();
    node->kind = QueryNode::Kind::Near;
    while (!at(Tok::Close) && !at(Tok::Comma)) {
      if (pos_ >= tokens_.size()) return fail(syntax_error("fts5: NEAR is not closed"));
      QV_TRY(Phrase p, phrase(filter));
      node->phrases.push_back(std::move(p));
    }
    if (at(Tok::Comma)) {
      ++pos_;
      if (at(Tok::Word)) {
        node->distance = distance_of(tokens_[pos_].text);
        ++pos_;
      }
    }
    if (!at(Tok::Close)) return fail(syntax_error("fts5: NEAR is not closed"));
    ++pos_;
    if (node->phrases.empty()) return fail(syntax_error("fts5: NEAR needs at least one phrase"));
    return node;
  }

  static std::uint32_t distance_of(std::string_view word) {
    std::uint64_t value = 0;
    for (char ch : word) {
      if (ch < '0' || ch > '9') return 10;
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      if (value > 0xFFFFFFFFu) return 10;
    }
    return static_cast<std::uint32_t>(value);
  }

  Result<Phrase> phrase(const ColumnFilter& filter) {
    Phrase p;
    if (at(Tok::Caret)) {
      ++pos_;
      p.initial = true;
    }
    while (pos_ < tokens_.size()) {
      const QueryToken& t = tokens_[pos_];
      if (t.kind == Tok::Word) {
        if (at_keyword("OR") || at_keyword("AND") || at_keyword("NOT")) break;
      } else if (t.kind != Tok::String) {
        break;
      }
      ++pos_;
      const std::size_t before = p.terms.size();
      for (std::string& token : tokenizer_.tokens(t.text)) p.terms.push_back(Term{std::move(token), false});
      if (at(Tok::Star)) {
        ++pos_;
        if (p.terms.size() > before) p.terms.back().prefix = true;
      }
      if (!at(Tok::Plus)) break;
      ++pos_;
    }
    if (p.terms.empty()) return fail(syntax_error("fts5: syntax error - a phrase has no terms"));
    p.filter = filter;
    return p;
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
  return listed != negated;
}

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
  q.phrases_ = phrases_in_order(*tree);
  q.tree_ = std::move(tree);
  return q;
}

}  // namespace qv::vtab::fts5::expr
