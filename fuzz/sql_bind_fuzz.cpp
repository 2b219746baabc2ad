// Mutated SQL through the parser and the binder against a small fixed catalog:
// every statement either fails (to parse or to bind) with an error whose
// message renders, or binds to a tree that equals its own copy; nothing
// crashes, and the binder leaves every SELECT level it entered.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/binder.h"
#include "sql/parser/frame.h"
#include "sql/testing/big_stack.h"

namespace {

using namespace qv;
using namespace qv::sql;

void check(bool ok) {
  if (!ok) std::abort();
}

StaticCatalog make_catalog() {
  auto t = TableInfo::subquery("t", 0, {ColumnInfo::named("a", "INTEGER"), ColumnInfo::named("b", "TEXT")});
  t.kind = TableKind::Table;
  t.without_rowid = false;
  t.root = 2;
  return StaticCatalog::empty().with_database("temp").with_table(std::move(t));
}

void bind_script(std::string_view sql) {
  static const StaticCatalog catalog = make_catalog();
  const Limits limits;
  BinderScratch scratch;
  std::uint64_t offset = 0;
  while (offset < sql.size()) {
    auto parsed = parser::parse_next_statement(sql, offset, limits);
    if (!parsed) return;
    Binder binder = Binder(catalog, parsed->ast, default_authorizer()).with_limits(limits).with_scratch(std::move(scratch));
    binder.sql = std::string(sql);
    binder.collations = {{"mine", Collation::custom(1)}};
    auto bound = binder.bind_statement(parsed->statement);
    if (bound) {
      const BoundStatement copy = *bound;
      check(copy == *bound);
    } else {
      check(!bound.error().message().empty());
    }
    check(binder.select_depth == 0);
    scratch = std::move(binder).into_scratch();
    if (parsed->next <= offset) return;
    offset = parsed->next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  qv::sql::testing::run_with_big_stack([&] { bind_script(sql); });
  return 0;
}
