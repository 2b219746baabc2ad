// Mutated SQL through the parser, the binder and the planner against a small
// fixed catalog: every statement either fails (to parse or to bind) with an
// error whose message renders, or binds to a tree that equals its own copy
// and renders on one line;
// a bound SELECT (EXPLAIN unwrapped, correlated IN lowered) plans to a plan
// that equals its copy and its replanning and describes itself line by line,
// and an UPDATE or DELETE gets a row path; nothing crashes, and the binder
// leaves every SELECT level it entered. The whole text also goes through
// INSERT literal lifting, whose rewritten texts never lift again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/binder.h"
#include "sql/debug_print.h"
#include "sql/lift/lift.h"
#include "sql/parser.h"
#include "sql/plan/select_plan.h"
#include "sql/plan/write_path.h"
#include "sql/rewrite/correlated_in.h"
#include "sql/rewrite/rewrite.h"
#include "sql/testing/big_stack.h"

namespace {

using namespace qv;
using namespace qv::sql;

void check(bool ok) {
  if (!ok) std::abort();
}

TableInfo plain_table(std::string_view name, std::uint32_t root, std::vector<ColumnInfo> columns) {
  auto t = TableInfo::subquery(name, 0, std::move(columns));
  t.kind = TableKind::Table;
  t.without_rowid = false;
  t.root = root;
  return t;
}

// A view over the tables below, parsed the way the schema keeps it.
TableInfo view(std::string_view name, std::string_view create) {
  TableInfo info = plain_table(name, 0, {});
  info.kind = TableKind::View;
  info.create_sql = std::string(create);
  auto parsed = parser::parse_next_statement(create, 0, Limits());
  if (!parsed) std::abort();
  ViewBody body;
  body.select = parsed->statement.as<ParsedStatement::CreateView>()->select;
  body.ast = std::move(parsed->ast);
  info.view = std::move(body);
  for (const char* column : {"a", "b"}) info.columns.push_back(ColumnInfo::named(column));
  return info;
}

// A trigger parsed the way the schema keeps it.
TriggerInfo trigger(std::string_view create) {
  auto parsed = parser::parse_next_statement(create, 0, Limits());
  if (!parsed) std::abort();
  auto* node = parsed->statement.as<ParsedStatement::CreateTrigger>();
  if (node == nullptr) std::abort();
  const Ast& ast = parsed->ast;
  TriggerInfo info;
  info.name = std::string(ast.text(node->name));
  info.folded = std::string(ast.folded(node->name));
  info.time = node->time.value_or(TriggerTime::Before);
  switch (node->event.kind()) {
    case TriggerEvent::Kind::Insert: info.event = catalog_view::TriggerEvent::insert(); break;
    case TriggerEvent::Kind::Delete: info.event = catalog_view::TriggerEvent::del(); break;
    case TriggerEvent::Kind::Update: {
      std::vector<std::string> columns;
      for (NameId name : std::get<TriggerEvent::Update>(node->event.value).columns) {
        columns.emplace_back(ast.folded(name));
      }
      info.event = catalog_view::TriggerEvent::update(std::move(columns));
      break;
    }
  }
  info.when = node->when;
  info.body = std::move(node->body);
  info.ast = std::move(parsed->ast);
  return info;
}

// t(a, b); p(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE) with an index
// on name; c(x, p_id REFERENCES p, g AS (x * 2)) with an expression index;
// w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; v = SELECT a, b FROM t.
StaticCatalog make_catalog() {
  TableInfo p = plain_table("p", 3, {ColumnInfo::named("id", "INTEGER"), ColumnInfo::named("name", "TEXT")});
  p.rowid_alias = 0;
  p.columns[0].primary_key_position = 1;
  p.columns[1].collation = "NOCASE";
  IndexInfo by_name;
  by_name.name = by_name.folded = "p_name";
  by_name.root = 4;
  by_name.unique = true;
  IndexColumnInfo name_key;
  name_key.column = 1;
  name_key.collation = "NOCASE";
  by_name.columns.push_back(std::move(name_key));
  p.indexes.push_back(std::move(by_name));

  TableInfo c = plain_table("c", 5, {ColumnInfo::named("x", "INT"), ColumnInfo::named("p_id"), ColumnInfo::named("g")});
  c.columns[2].generated = true;
  c.columns[2].generated_sql = "x * 2";
  ForeignKeyInfo fk;
  fk.columns = {1};
  fk.parent = fk.parent_folded = "p";
  c.foreign_keys.push_back(std::move(fk));
  IndexInfo by_expr;
  by_expr.name = by_expr.folded = "c_expr";
  by_expr.root = 6;
  by_expr.partial_sql = "x > 0";
  IndexColumnInfo expr_key;
  expr_key.expr_sql = "lower(p_id)";
  by_expr.columns.push_back(std::move(expr_key));
  c.indexes.push_back(std::move(by_expr));

  TableInfo w = plain_table("w", 7, {ColumnInfo::named("k", "TEXT"), ColumnInfo::named("v")});
  w.without_rowid = true;
  w.columns[0].primary_key_position = 1;

  p.triggers.push_back(trigger("CREATE TRIGGER p_del BEFORE DELETE ON p BEGIN DELETE FROM c WHERE p_id = old.id; END"));
  TableInfo t = plain_table("t", 2, {ColumnInfo::named("a", "INTEGER"), ColumnInfo::named("b", "TEXT")});
  t.triggers.push_back(trigger(
      "CREATE TRIGGER t_ins AFTER INSERT ON t WHEN new.a > 0 BEGIN "
      "INSERT INTO c(x, p_id) VALUES (new.a, new.a); UPDATE p SET name = new.b WHERE id = new.a; END"));
  t.triggers.push_back(trigger(
      "CREATE TRIGGER t_upd BEFORE UPDATE OF b ON t BEGIN SELECT RAISE(ABORT, 'no') WHERE new.b IS NULL; END"));
  TableInfo v = view("v", "CREATE VIEW v AS SELECT a, b FROM t");
  v.triggers.push_back(trigger("CREATE TRIGGER v_ins INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES (new.a, new.b); END"));
  return StaticCatalog::empty()
      .with_database("temp")
      .with_table(std::move(t))
      .with_table(std::move(p))
      .with_table(std::move(c))
      .with_table(std::move(w))
      .with_table(std::move(v));
}

void plan_and_describe(const BoundStatement& statement) {
  if (const BoundSelect* select = statement.select()) {
    for (const Levers levers : {Levers(0), Levers(0xFF)}) {
      const PhysicalPlan plan = plan::plan_select_with(*select, levers);
      const PhysicalPlan copy = plan;
      check(copy == plan);
      check(plan::plan_select_with(*select, levers) == plan);
      check(plan.source_filters.size() == plan.sources.size());
      const std::vector<ExplainLine> lines = plan.describe_tree();
      check(!lines.empty() && lines.front().depth == 0);
      for (const ExplainLine& line : lines) check(!line.text.empty());
      check(plan.describe().size() == lines.size());
      check(plan.max_source_id() >= (plan.sources.empty() ? 0 : plan.sources.front().id));
    }
    return;
  }
  const TableHandle* table = nullptr;
  SourceId target = 0;
  const BoundExpr* filter = nullptr;
  if (const BoundUpdate* update = statement.update()) {
    table = &update->table;
    target = update->target;
    filter = update->filter.get();
  } else if (const BoundDelete* del = statement.del()) {
    table = &del->table;
    target = del->target;
    filter = del->filter.get();
  }
  if (table == nullptr || !*table) return;
  const AccessPath path = plan::write_path_with(**table, target, filter, Levers{});
  check(!path.describe_over((*table)->name, table->get()).empty());
}

void lift_text(std::string_view sql) {
  const auto lifted = lift::lift_insert_literals(sql);
  if (!lifted) return;
  if (const auto* rewritten = std::get_if<lift::Rewritten>(&*lifted)) {
    check(!rewritten->values.empty() && rewritten->values.size() <= lift::kMaxLiftedValues);
    check(!lift::lift_insert_literals(rewritten->text));
  } else {
    const auto& batched = std::get<lift::BatchedRows>(*lifted);
    check(batched.width >= 1 && batched.width <= lift::kMaxLiftedValues);
    check(batched.values.size() % batched.width == 0 && batched.values.size() >= 2 * batched.width);
    check(!lift::lift_insert_literals(batched.text));
  }
}

// Takes every piece of a rendering, checking that none breaks the line.
class LineSink final : public DebugSink {
 public:
  Result<void> write(std::string_view text) override {
    check(text.find('\n') == std::string_view::npos);
    size += text.size();
    return {};
  }
  std::size_t size = 0;
};

template <class T>
void render(const T& value) {
  LineSink sink;
  DebugFormatter f(sink);
  check(debug_render(value, f).has_value());
  check(sink.size > 0);
}

// A select renders whole; a write renders its target's description and every
// expression it holds (each subquery's select inside its expression).
void render_statement(BoundStatement& statement) {
  const auto each = [](BoundExpr& expr) { render(expr); };
  if (const BoundSelect* select = statement.select()) {
    render(*select);
  } else if (auto* insert = std::get_if<Box<BoundInsert>>(&statement.node)) {
    render((*insert)->table);
    rewrite::rewrite_insert(**insert, each);
  } else if (auto* update = std::get_if<Box<BoundUpdate>>(&statement.node)) {
    render((*update)->table);
    rewrite::rewrite_update(**update, each);
  } else if (auto* del = std::get_if<Box<BoundDelete>>(&statement.node)) {
    render((*del)->table);
    rewrite::rewrite_delete(**del, each);
  }
}

void bind_script(std::string_view sql) {
  lift_text(sql);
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
    const ParsedStatement* statement = &parsed->statement;
    if (const auto* explain = statement->as<ParsedStatement::Explain>()) statement = explain->inner.get();
    auto bound = binder.bind_statement(*statement);
    if (bound) {
      BoundStatement copy = *bound;
      check(copy == *bound);
      correlated_in::lower(*bound);
      plan_and_describe(*bound);
      render_statement(copy);
    } else {
      check(!bound.error().message().empty());
    }
    check(binder.binding().select_depth == 0);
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
