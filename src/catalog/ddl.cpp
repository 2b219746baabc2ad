#include "catalog/ddl.h"

#include <algorithm>

#include "sql/lexer.h"

namespace qv::ddl {
namespace {

// The body statement[start, min(end, size)), cut after the last token that
// `keep` accepts so that trailing comments go; a body that does not lex is
// left whole (only the byte rules then apply).
template <class Keep>
std::string_view body_of(std::string_view statement, std::uint32_t start, std::uint32_t end, Keep keep) {
  const std::size_t e = std::min<std::size_t>(end, statement.size());
  if (start >= e) return {};
  const std::string_view body = statement.substr(start, e - start);
  sql::Lexer lexer = sql::Lexer::at(body, 0);
  std::size_t last = 0;
  for (;;) {
    auto token = lexer.next_token();
    if (!token) return body;
    if (token->is_end()) break;
    if (keep(*token)) last = token->span.end;
  }
  // Only a comment in the tail is cut away; a tail of blanks and semicolons
  // is left to the byte rules of the caller.
  const std::string_view tail = body.substr(last);
  const bool has_comment = std::any_of(tail.begin(), tail.end(), [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ';');
  });
  return has_comment ? body.substr(0, last) : body;
}

bool is_filler(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';'; }
bool is_index_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string joined(std::string_view prefix, std::string_view body) {
  std::string out;
  out.reserve(prefix.size() + 1 + body.size());
  out.append(prefix);
  out.push_back(' ');
  out.append(body);
  return out;
}

}  // namespace

std::string canonical_sql(std::string_view prefix, std::string_view statement, std::uint32_t start,
                          std::uint32_t end) {
  // Semicolons are filler here, so the cut is after the last other token.
  std::string_view body =
      body_of(statement, start, end, [](const sql::Token& t) { return !t.is(sql::Punct::Semicolon); });
  while (!body.empty() && is_filler(body.back())) body.remove_suffix(1);
  return joined(prefix, body);
}

std::string canonical_index_sql(std::string_view prefix, std::string_view statement, std::uint32_t start,
                                std::uint32_t end) {
  std::string_view body = body_of(statement, start, end, [](const sql::Token&) { return true; });
  while (!body.empty() && is_index_blank(body.back())) body.remove_suffix(1);
  if (!body.empty() && body.back() == ';') body.remove_suffix(1);
  return joined(prefix, body);
}

std::string automatic_index_name(std::string_view table, std::uint32_t ordinal) {
  std::string out = "sqlite_autoindex_";
  out.append(table);
  out.push_back('_');
  out.append(std::to_string(ordinal));
  return out;
}

}  // namespace qv::ddl
