#pragma once
// What UPDATE and DELETE binding share: the WITH clause and scope stack put
// back however the bind ends, the ORDER BY without LIMIT refusal, and the
// binding of ORDER BY, LIMIT and OFFSET.

#include <string>
#include <utility>
#include <vector>

#include "sql/bind/binding.h"

namespace qv::sql::bind {

// Restores the scope stack and pops the statement's WITH list when it ends.
class WriteScope {
 public:
  explicit WriteScope(Binding& binder) : binder_(binder), scopes_(binder.lists.scopes) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope() {
    if (pushed_ && !binder_.lists.with_stack.empty()) binder_.lists.with_stack.pop_back();
    binder_.lists.scopes = std::move(scopes_);
  }
  void with_pushed(bool pushed) { pushed_ = pushed; }

 private:
  Binding& binder_;
  std::vector<std::vector<SourceId>> scopes_;
  bool pushed_ = false;
};

// ORDER BY written without LIMIT is refused at the ORDER BY clause.
template <class Statement>
ParseResult<void> refuse_order_without_limit(const Statement& statement, std::string_view verb) {
  if (statement.limited_at && statement.limited_at->first == LimitClause::OrderBy && !statement.limit) {
    return parse_fail(ParseError::message("ORDER BY without LIMIT on " + std::string(verb), statement.limited_at->second));
  }
  return {};
}

template <class Statement>
ParseResult<void> refuse_virtual_returning(const Statement& statement, const TableInfo& table, std::string_view verb) {
  if (table.kind == TableKind::Virtual && !statement.returning.empty()) {
    return parse_fail(
        ParseError::message(std::string(verb) + " RETURNING is not available on virtual tables", Span{}));
  }
  return {};
}

// ORDER BY, LIMIT and OFFSET of a write, into `out`.
template <class Statement, class Bound>
ParseResult<void> bind_order_and_limit(Binding& binder, const Statement& statement, Bound& out) {
  QV_TRY(out.order_by, binder.bind_order_by(statement.order_by));
  if (statement.limit) {
    QV_TRY(auto limit, binder.bind_expr(*statement.limit));
    out.limit = box(std::move(limit));
  }
  if (statement.offset) {
    QV_TRY(auto offset, binder.bind_expr(*statement.offset));
    out.offset = box(std::move(offset));
  }
  return {};
}

}  // namespace qv::sql::bind
