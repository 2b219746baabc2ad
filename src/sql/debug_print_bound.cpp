// Debug renderings of the bound tree and of the catalog view's descriptions.
// Children that may be absent are boxes that may be empty, and render as
// None or Some(...); the other boxes render as the expression they hold.
#include <variant>

#include "sql/debug_print.h"

namespace qv::sql {
namespace {

using R = Result<void>;
using E = BoundExpr;

// Renders a variant that carries a single value as name(value): a Not over a Null gives Not(Null).
// Variants with two values, such as And, build their DebugTuple themselves, and those with
// labelled members use DebugRecord.
template <class T>
R tuple(DebugFormatter& f, std::string_view name, const T& value) {
  // finish() yields the Result for the whole chain, so returning it is how a sink that refuses
  // output makes itself known to the caller. The same holds for each chain below.
  return DebugTuple(f, name).entry(value).finish();
}

// A list whose entries are boxes that may be empty: [None, Some(...)].
R optional_list(const std::vector<OptionalExpr>& list, DebugFormatter& f) {
  // The list stays open across the loop and is closed once by finish(), which an empty vector
  // reaches at once. An empty box still takes its place as None, so the position of an entry in
  // the output is its index in the vector.
  DebugList out(f);
  for (const auto& item : list) out.entry(optional_box(item));
  return out.finish();
}
// Gives a vector of optional boxes a type of its own, so that it can be handed to field() like
// other values and still render through optional_list. It holds a reference, not a copy, so it
// must not outlive the vector; the one use below builds it as a temporary inside a single chained
// expression.
struct OptionalList {
  const std::vector<OptionalExpr>& list;
};
// Sits in the same namespace as OptionalList because argument-dependent lookup on that type is how
// an unqualified debug_render call in a template from another header can find it.
R debug_render(const OptionalList& v, DebugFormatter& f) { return optional_list(v.list, f); }

// ---- bound expressions ------------------------------------------------------------------

R alternative(const E::Null&, DebugFormatter& f) { return f.write("Null"); }
R alternative(const E::Integer& v, DebugFormatter& f) { return tuple(f, "Integer", v.value); }
R alternative(const E::Real& v, DebugFormatter& f) { return tuple(f, "Real", v.value); }
R alternative(const E::Text& v, DebugFormatter& f) { return tuple(f, "Text", v.bytes); }
R alternative(const E::Blob& v, DebugFormatter& f) { return tuple(f, "Blob", v.bytes); }
R alternative(const E::Parameter& v, DebugFormatter& f) { return tuple(f, "Parameter", v.number); }
// The labels passed to field() are plain strings that the compiler does not compare with the
// members. Renaming a member therefore leaves the old label in the output, and a member newly
// added to the struct stays out of the rendering until a line is added here, at its place in the
// declaration order. This goes for each record in the file.
R alternative(const E::Raise& v, DebugFormatter& f) {
  return DebugRecord(f, "Raise")
      .field("action", v.action)
      .field("message", v.message)
      .field("computed", optional_box(v.computed))
      .field("foreign_key", v.foreign_key)
      .finish();
}
R alternative(const E::Column& v, DebugFormatter& f) {
  return DebugRecord(f, "Column")
      .field("source", v.source)
      .field("column", v.column)
      .field("slot", v.slot)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .finish();
}
R alternative(const E::Rowid& v, DebugFormatter& f) { return DebugRecord(f, "Rowid").field("source", v.source).finish(); }
R alternative(const E::External& v, DebugFormatter& f) {
  return DebugRecord(f, "External").field("name", v.name).field("arguments", v.arguments).finish();
}
R alternative(const E::VirtualFunction& v, DebugFormatter& f) {
  return DebugRecord(f, "VirtualFunction")
      .field("source", v.source)
      .field("name", v.name)
      .field("arguments", v.arguments)
      .finish();
}
R alternative(const E::Unary& v, DebugFormatter& f) {
  return DebugRecord(f, "Unary").field("op", v.op).field("operand", v.operand).finish();
}
R alternative(const E::Arithmetic& v, DebugFormatter& f) {
  return DebugRecord(f, "Arithmetic").field("op", v.op).field("left", v.left).field("right", v.right).finish();
}
R alternative(const E::Compare& v, DebugFormatter& f) {
  return DebugRecord(f, "Compare")
      .field("op", v.op)
      .field("left", v.left)
      .field("right", v.right)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .finish();
}
// And and Or print their operands by position, without labels, so left must be entered before
// right for the output to keep the operand order.
R alternative(const E::And& v, DebugFormatter& f) { return DebugTuple(f, "And").entry(v.left).entry(v.right).finish(); }
R alternative(const E::Or& v, DebugFormatter& f) { return DebugTuple(f, "Or").entry(v.left).entry(v.right).finish(); }
R alternative(const E::Not& v, DebugFormatter& f) { return tuple(f, "Not", v.operand); }
// A negated test is not wrapped in Not: the flag is a field of the same record. IsNull takes one
// operand and has no affinity or collation to show, while Is compares two operands and prints both
// rules.
R alternative(const E::IsNull& v, DebugFormatter& f) {
  return DebugRecord(f, "IsNull").field("negated", v.negated).field("operand", v.operand).finish();
}
R alternative(const E::Is& v, DebugFormatter& f) {
  return DebugRecord(f, "Is")
      .field("negated", v.negated)
      .field("left", v.left)
      .field("right", v.right)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .finish();
}
// The operand is compared with two bounds, and each comparison has its own rules. Hence two
// affinity and collation pairs, where InList below prints a single pair for its whole list.
R alternative(const E::Between& v, DebugFormatter& f) {
  return DebugRecord(f, "Between")
      .field("negated", v.negated)
      .field("operand", v.operand)
      .field("low", v.low)
      .field("high", v.high)
      .field("low_affinity", v.low_affinity)
      .field("low_collation", v.low_collation)
      .field("high_affinity", v.high_affinity)
      .field("high_collation", v.high_collation)
      .finish();
}
R alternative(const E::InList& v, DebugFormatter& f) {
  return DebugRecord(f, "InList")
      .field("negated", v.negated)
      .field("operand", v.operand)
      .field("list", v.list)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .finish();
}
// An empty operand or otherwise box renders as None instead of dropping its field, so both forms
// of CASE give records with the same fields. With both boxes empty the record starts with operand:
// None, followed by the branches, and has otherwise: None before the comparisons.
R alternative(const E::Case& v, DebugFormatter& f) {
  return DebugRecord(f, "Case")
      .field("operand", optional_box(v.operand))
      .field("branches", v.branches)
      .field("otherwise", optional_box(v.otherwise))
      .field("comparisons", v.comparisons)
      .finish();
}
R alternative(const E::Cast& v, DebugFormatter& f) {
  return DebugRecord(f, "Cast").field("operand", v.operand).field("affinity", v.affinity).finish();
}
R alternative(const E::Pattern& v, DebugFormatter& f) {
  return DebugRecord(f, "Pattern")
      .field("negated", v.negated)
      .field("op", v.op)
      .field("operand", v.operand)
      .field("pattern", v.pattern)
      .field("escape", optional_box(v.escape))
      .finish();
}
R alternative(const E::Time& v, DebugFormatter& f) {
  return DebugRecord(f, "Time").field("func", v.func).field("arguments", v.arguments).finish();
}
R alternative(const E::Math& v, DebugFormatter& f) {
  return DebugRecord(f, "Math").field("func", v.func).field("arguments", v.arguments).finish();
}
R alternative(const E::Json& v, DebugFormatter& f) {
  return DebugRecord(f, "Json").field("func", v.func).field("arguments", v.arguments).finish();
}
R alternative(const E::Function& v, DebugFormatter& f) {
  return DebugRecord(f, "Function")
      .field("func", v.func)
      .field("arguments", v.arguments)
      .field("collation", v.collation)
      .finish();
}
// Prints the slot number, not the window call it stands for. The calls themselves are rendered in
// the windows list of BoundSelect; Aggregate below relates to the aggregates list in the same way.
R alternative(const E::WindowRef& v, DebugFormatter& f) {
  return DebugRecord(f, "WindowRef").field("slot", v.slot).field("collation", v.collation).finish();
}
R alternative(const E::Aggregate& v, DebugFormatter& f) {
  return DebugRecord(f, "Aggregate").field("slot", v.slot).field("collation", v.collation).finish();
}
R alternative(const E::SorterColumn& v, DebugFormatter& f) {
  return DebugRecord(f, "SorterColumn").field("column", v.column).finish();
}
// The block is a select rendered in full, so this is where an expression leads back into
// debug_render for BoundSelect, and the output nests as deeply as the query does. The operand goes
// through optional_box because some subqueries have none.
R alternative(const E::Subquery& v, DebugFormatter& f) {
  return DebugRecord(f, "Subquery")
      .field("id", v.id)
      .field("kind", v.kind)
      .field("negated", v.negated)
      .field("operand", optional_box(v.operand))
      .field("block", v.block)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .finish();
}
R alternative(const E::Collate& v, DebugFormatter& f) {
  return DebugRecord(f, "Collate").field("operand", v.operand).field("collation", v.collation).finish();
}
R alternative(const E::Generated& v, DebugFormatter& f) {
  return DebugRecord(f, "Generated")
      .field("source", v.source)
      .field("column", v.column)
      .field("operand", v.operand)
      .field("present", v.present)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .finish();
}

// ---- sources ------------------------------------------------------------------------------

R alternative(const BoundSource::Table&, DebugFormatter& f) { return f.write("Table"); }
// A subquery used as a source prints as a tuple, Subquery(...), while a subquery inside an
// expression prints as a record, Subquery { id: ... }. The shape tells the two apart, since the
// name is the same.
R alternative(const BoundSource::Subquery& v, DebugFormatter& f) { return tuple(f, "Subquery", v.select); }
R alternative(const BoundSource::Recursive& v, DebugFormatter& f) { return tuple(f, "Recursive", v.body); }
// Prints the cte alone and not the body it refers to. The enclosing Recursive source already
// renders that body, and following the reference from inside it would never end.
R alternative(const BoundSource::RecursiveSelf& v, DebugFormatter& f) {
  return DebugRecord(f, "RecursiveSelf").field("cte", v.cte).finish();
}
R alternative(const BoundSource::IndexHint::Any&, DebugFormatter& f) { return f.write("Any"); }
R alternative(const BoundSource::IndexHint::NotIndexed&, DebugFormatter& f) { return f.write("NotIndexed"); }
R alternative(const BoundSource::IndexHint::Only& v, DebugFormatter& f) { return tuple(f, "Only", v.index); }

// ---- catalog ------------------------------------------------------------------------------

R alternative(const catalog_view::TriggerEvent::Insert&, DebugFormatter& f) { return f.write("Insert"); }
R alternative(const catalog_view::TriggerEvent::Delete&, DebugFormatter& f) { return f.write("Delete"); }
// Update is the one event that carries data, its columns, so it prints as a tuple while Insert and
// Delete print as bare names.
R alternative(const catalog_view::TriggerEvent::Update& v, DebugFormatter& f) { return tuple(f, "Update", v.columns); }

// Shared dispatcher for the tree's and the catalog's variants: std::visit passes the held value to
// the alternative overload for its type. Adding a type to one of these variants without an
// overload that accepts it stops the build instead of giving wrong output.
template <class... Ts>
R variant(const std::variant<Ts...>& v, DebugFormatter& f) {
  // The alternative overloads have to be declared above this template. They live in the unnamed
  // namespace, which argument-dependent lookup on types of qv::sql does not search, so only those
  // visible at this point are candidates; one added further down would not be found.
  return std::visit([&f](const auto& value) { return alternative(value, f); }, v);
}

}  // namespace

// Renders the node without a BoundExpr wrapper, so a tree reads as And(Null, Integer(1)). Child
// expressions come back through this function, which makes it the centre of the recursion.
R debug_render(const BoundExpr& v, DebugFormatter& f) { return variant(v.node, f); }
// Prints two unlabelled values, so the order is the only key to their meaning: affinity first,
// then collation.
R debug_render(const ComparisonRules& v, DebugFormatter& f) {
  return DebugTuple(f, "").entry(v.affinity).entry(v.collation).finish();
}
R debug_render(const BoundOrderTerm& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundOrderTerm")
      .field("expr", v.expr)
      .field("order", v.order)
      .field("nulls", v.nulls)
      .field("collation", v.collation)
      .finish();
}
R debug_render(const BoundAggregate& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundAggregate")
      .field("func", v.func)
      .field("external", v.external)
      .field("distinct", v.distinct)
      .field("arguments", v.arguments)
      .field("star", v.star)
      .field("collation", v.collation)
      .field("filter", optional_box(v.filter))
      .field("order_by", v.order_by)
      .finish();
}
// Does not go through variant(), since neither function type has an alternative overload. The
// wrapper name shows which kind of function is held. std::get throws if the value is not a
// WindowFunction, so a third kind of call would need a branch of its own before the last line.
R debug_render(const BoundWindow::Call& v, DebugFormatter& f) {
  if (const auto* aggregate = std::get_if<AggregateFunction>(&v)) return tuple(f, "Aggregate", *aggregate);
  return tuple(f, "Plain", std::get<WindowFunction>(v));
}
// The offset is printed for Preceding and Following only; for the other kinds it is left out,
// whatever it holds. A Preceding bound whose offset renders as X comes out as Preceding(X), a
// CurrentRow bound as the bare name.
R debug_render(const BoundWindow::FrameBound& v, DebugFormatter& f) {
  using Kind = BoundWindow::FrameBound::Kind;
  switch (v.kind) {
    case Kind::UnboundedPreceding: return f.write("UnboundedPreceding");
    case Kind::Preceding: return tuple(f, "Preceding", v.offset);
    case Kind::CurrentRow: return f.write("CurrentRow");
    case Kind::Following: return tuple(f, "Following", v.offset);
    case Kind::UnboundedFollowing: return f.write("UnboundedFollowing");
  }
  // Reached when kind holds a value outside the enumerators above, which then prints as its
  // number. The switch has no default label, so a compiler that checks enum switches can still
  // warn when a new Kind is not handled.
  return debug_render_unsigned(static_cast<std::uint64_t>(v.kind), f);
}
R debug_render(const BoundWindow& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundWindow")
      .field("call", v.call)
      .field("distinct", v.distinct)
      .field("collation", v.collation)
      .field("arguments", v.arguments)
      .field("star", v.star)
      .field("filter", optional_box(v.filter))
      .field("partition_by", v.partition_by)
      .field("order_by", v.order_by)
      .field("unit", v.unit)
      .field("start", v.start)
      .field("end", v.end)
      .field("exclude", v.exclude)
      .finish();
}
// Three unlabelled values, from the outermost name to the innermost: database, table, column.
R debug_render(const ColumnOrigin& v, DebugFormatter& f) {
  return DebugTuple(f, "").entry(v.database).entry(v.table).entry(v.column).finish();
}
R debug_render(const BoundResultColumn& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundResultColumn")
      .field("expr", v.expr)
      .field("name", v.name)
      .field("origin", v.origin)
      .field("declared_type", v.declared_type)
      .field("written", v.written)
      .finish();
}
// The keys need the OptionalList wrapper because single entries may be empty. Two keys, the first
// empty and the second an Integer of 1, print as keys: [None, Some(Integer(1))].
R debug_render(const BoundIndexExprs& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundIndexExprs")
      .field("position", v.position)
      .field("predicate", optional_box(v.predicate))
      .field("keys", OptionalList{v.keys})
      .finish();
}
R debug_render(const DerivedNote& v, DebugFormatter& f) {
  return DebugRecord(f, "DerivedNote")
      .field("anonymous", v.anonymous)
      .field("view", v.view)
      .field("cte", v.cte)
      .field("materialized", v.materialized)
      .field("uses", v.uses)
      .field("name", v.name)
      .field("pinned", v.pinned)
      .finish();
}
// Rows is itself the variant and is passed on directly, whereas IndexHint, like the trigger event
// further down, keeps its variant in a value member.
R debug_render(const BoundSource::Rows& v, DebugFormatter& f) { return variant(v, f); }
R debug_render(const BoundSource::IndexHint& v, DebugFormatter& f) { return variant(v.value, f); }
// The table description is printed in full within each source, next to rows, which tells where the
// rows come from. A query that reads one table through two sources therefore shows the same
// description twice.
R debug_render(const BoundSource& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundSource")
      .field("id", v.id)
      .field("rows", v.rows)
      .field("table", v.table)
      .field("alias", v.alias)
      .field("join", v.join)
      .field("constraint", optional_box(v.constraint))
      .field("suppressed", v.suppressed)
      .field("index_exprs", v.index_exprs)
      .field("written_schema", v.written_schema)
      .field("derived", v.derived)
      .field("index_hint", v.index_hint)
      .finish();
}
// The output can contain further selects at several levels: in subquery sources, in compound arms
// and in the expressions. Absent clauses stay visible as None: a limit box holding an Integer of 5
// and an empty offset box give limit: Some(Integer(5)), offset: None.
R debug_render(const BoundSelect& v, DebugFormatter& f) {
  return DebugRecord(f, "BoundSelect")
      .field("sources", v.sources)
      .field("filter", optional_box(v.filter))
      .field("group_by", v.group_by)
      .field("having", optional_box(v.having))
      .field("columns", v.columns)
      .field("distinct", v.distinct)
      .field("order_by", v.order_by)
      .field("limit", optional_box(v.limit))
      .field("offset", optional_box(v.offset))
      .field("aggregates", v.aggregates)
      .field("values", v.values)
      .field("compounds", v.compounds)
      .field("windows", v.windows)
      .field("correlations", v.correlations)
      .field("shared", v.shared)
      .field("serial", v.serial)
      .finish();
}
// The operator comes before the select it applies to, both without labels, and the select is again
// a complete BoundSelect.
R debug_render(const CompoundArm& v, DebugFormatter& f) { return DebugTuple(f, "").entry(v.op).entry(v.select).finish(); }
R debug_render(const RecursiveBody& v, DebugFormatter& f) {
  return DebugRecord(f, "RecursiveBody")
      .field("seeds", v.seeds)
      .field("steps", v.steps)
      .field("order_by", v.order_by)
      .field("limit", optional_box(v.limit))
      .field("offset", optional_box(v.offset))
      .finish();
}

// The _sql members are SQL fragments rather than trees, so they appear as byte values: the digit 1
// in a default shows as 49. To read them, turn the numbers back into characters.
R debug_render(const ColumnInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "ColumnInfo")
      .field("name", v.name)
      .field("folded", v.folded)
      .field("declared_type", v.declared_type)
      .field("affinity", v.affinity)
      .field("collation", v.collation)
      .field("not_null", v.not_null)
      .field("not_null_conflict", v.not_null_conflict)
      .field("primary_key_conflict", v.primary_key_conflict)
      .field("default_sql", v.default_sql)
      .field("primary_key_position", v.primary_key_position)
      .field("hidden", v.hidden)
      .field("generated", v.generated)
      .field("stored", v.stored)
      .field("generated_sql", v.generated_sql)
      .finish();
}
// Prints both descending and declared_descending, so an index column where the two differ can be
// recognised from the output.
R debug_render(const IndexColumnInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "IndexColumnInfo")
      .field("column", v.column)
      .field("expr_sql", v.expr_sql)
      .field("collation", v.collation)
      .field("descending", v.descending)
      .field("declared_descending", v.declared_descending)
      .finish();
}
R debug_render(const IndexInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "IndexInfo")
      .field("name", v.name)
      .field("folded", v.folded)
      .field("root", v.root)
      .field("unique", v.unique)
      .field("columns", v.columns)
      .field("partial_sql", v.partial_sql)
      .field("origin", v.origin)
      .field("conflict", v.conflict)
      .field("prefix_rows", v.prefix_rows)
      .field("analysed_rows", v.analysed_rows)
      .field("metric", v.metric)
      .finish();
}
// The namespace must be spelled out, because the syntax tree has a TriggerEvent of its own with a
// separate debug_render overload.
R debug_render(const catalog_view::TriggerEvent& v, DebugFormatter& f) { return variant(v.value, f); }
// In this style, ids of the syntax tree print as ids and are not followed. Rendering ast in the
// same record gives the reader the arena in which to look up those that occur elsewhere in the
// trigger; ViewBody does likewise for its select.
R debug_render(const TriggerInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "TriggerInfo")
      .field("name", v.name)
      .field("folded", v.folded)
      .field("time", v.time)
      .field("event", v.event)
      .field("ast", v.ast)
      .field("when", v.when)
      .field("body", v.body)
      .field("table_database", v.table_database)
      .finish();
}
R debug_render(const ForeignKeyInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "ForeignKeyInfo")
      .field("id", v.id)
      .field("columns", v.columns)
      .field("parent", v.parent)
      .field("parent_folded", v.parent_folded)
      .field("parent_columns", v.parent_columns)
      .field("on_delete", v.on_delete)
      .field("on_update", v.on_update)
      .field("match_clause", v.match_clause)
      .field("deferrable", v.deferrable)
      .field("initially_deferred", v.initially_deferred)
      .field("cyclic", v.cyclic)
      .finish();
}
R debug_render(const ForeignKeyTrigger& v, DebugFormatter& f) {
  return DebugRecord(f, "ForeignKeyTrigger")
      .field("is_check", v.is_check)
      .field("deferred", v.deferred)
      .field("trigger", v.trigger)
      .field("fault", v.fault)
      .field("self_referencing", v.self_referencing)
      .finish();
}
R debug_render(const CheckInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "CheckInfo")
      .field("name", v.name)
      .field("expr_sql", v.expr_sql)
      .field("conflict", v.conflict)
      .finish();
}
R debug_render(const ModuleRef& v, DebugFormatter& f) {
  return DebugRecord(f, "ModuleRef")
      .field("name", v.name)
      .field("folded", v.folded)
      .field("arguments", v.arguments)
      .finish();
}
R debug_render(const ViewBody& v, DebugFormatter& f) {
  return DebugRecord(f, "ViewBody").field("ast", v.ast).field("select", v.select).field("columns", v.columns).finish();
}
// The largest of the catalog records, as it takes in the table's columns, indexes, view, triggers,
// keys and checks. Because BoundSource prints its table through this, a line added here also
// changes the rendering of bound selects that have sources, and any expected text compared with
// it.
R debug_render(const TableInfo& v, DebugFormatter& f) {
  return DebugRecord(f, "TableInfo")
      .field("name", v.name)
      .field("folded", v.folded)
      .field("database", v.database)
      .field("root", v.root)
      .field("columns", v.columns)
      .field("rowid_alias", v.rowid_alias)
      .field("without_rowid", v.without_rowid)
      .field("strict", v.strict)
      .field("autoincrement", v.autoincrement)
      .field("kind", v.kind)
      .field("create_sql", v.create_sql)
      .field("indexes", v.indexes)
      .field("view", v.view)
      .field("triggers", v.triggers)
      .field("analysed_rows", v.analysed_rows)
      .field("foreign_key_triggers", v.foreign_key_triggers)
      .field("foreign_keys", v.foreign_keys)
      .field("checks", v.checks)
      .field("module", v.module)
      .finish();
}

}  // namespace qv::sql
