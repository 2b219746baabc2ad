/*
 * Reads comma-separated lists for the grammar files and compares ASCII text without regard to
 * case. The list readers share one loop: an item is required, then a comma decides whether another
 * must follow, so a list is never empty and a trailing comma fails on the missing item.
 */
#include "sql/parser/grammar_support.h"

namespace qv::sql::grammar {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // Folding touches only A to Z, so 'T' (84) becomes 't' (116) and bytes above 127 must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

ParseResult<std::vector<NameId>> name_list(Parser& p) {
  std::vector<NameId> names;
  do {
    QV_TRY(auto name, p.expect_name());
    names.push_back(name.name);
    QV_TRY(bool more, p.accept_punct(Punct::Comma));
    if (!more) break;
  } while (true);
  return names;
}

ParseResult<std::vector<ExprId>> expr_list(Parser& p) {
  std::vector<ExprId> items;
  do {
    QV_TRY(ExprId item, p.parse_expr());
    items.push_back(item);
    QV_TRY(bool more, p.accept_punct(Punct::Comma));
    if (!more) break;
  } while (true);
  return items;
}

ParseResult<std::vector<IndexedColumn>> indexed_column_items(Parser& p) {
  std::vector<IndexedColumn> columns;
  do {
    QV_TRY(IndexedColumn column, p.parse_indexed_column());
    columns.push_back(column);
    QV_TRY(bool more, p.accept_punct(Punct::Comma));
    if (!more) break;
  } while (true);
  return columns;
}

}  // namespace qv::sql::grammar
