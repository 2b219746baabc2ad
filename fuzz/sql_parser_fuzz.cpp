// Arbitrary bytes and mutated SQL through the parser: every statement of the
// script either parses or fails with a parse error whose message renders and
// whose span lies inside the text; parsing always moves forward, a reused
// arena gives the same tree as a fresh one, the expression entry answers too,
// and nothing crashes, hangs or overflows the stack (the parse runs on a
// thread with the programs' 64 MiB stack, and the depth guard bounds it).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/copy_compare.h"
#include "sql/parser.h"
#include "sql/testing/big_stack.h"

namespace {

using namespace qv;
using namespace qv::sql;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_error(const ParseError& error, std::string_view sql) {
  check(!error.message().empty());
  check(error.span().start <= error.span().end && error.span().end <= sql.size());
  check(!ParseError(error).to_db_error().to_string().empty());
}

void parse_script(std::string_view sql, const Limits& limits) {
  Ast arena;
  std::uint64_t offset = 0;
  while (offset < sql.size()) {
    auto fresh = parser::parse_next_statement(sql, offset, limits);
    auto reused = parser::parse_next_statement_into(sql, offset, limits, std::move(arena));
    check(fresh.has_value() == reused.has_value());
    if (!fresh) {
      check_error(fresh.error(), sql);
      check(fresh.error() == reused.error());
      return;
    }
    check(same_statement(fresh->ast, fresh->statement, reused->ast, reused->statement));
    check(fresh->next > offset && fresh->next <= sql.size());
    check(fresh->span.start == offset && fresh->span.end <= sql.size());
    arena = std::move(reused->ast);
    offset = fresh->next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  static const Limits defaults;
  static const Limits shallow = [] {
    Limits l;
    l.set(Limit::ParserDepth, 40);
    l.set(Limit::ExprDepth, 30);
    l.set(Limit::CompoundSelect, 3);
    l.set(Limit::Column, 4);
    return l;
  }();
  sql::testing::run_with_big_stack([&] {
    parse_script(sql, defaults);
    parse_script(sql, shallow);
    auto expression = parser::parse_expression(sql, defaults);
    if (!expression) check_error(expression.error(), sql);
    (void)parser::classify_statement(sql);
  });
  return 0;
}
