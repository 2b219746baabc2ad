// Debug renderings of the syntax tree: the arena, its nodes and the statement
// records. Bound-tree and catalog renderings are in debug_print_bound.cpp.
#include "sql/debug_print.h"

#include <variant>

namespace qv::sql {
namespace {

using R = Result<void>;

// For alternatives that carry no value: the bare name, without parentheses or braces. The names
// passed here and below are string literals, so renaming a C++ type leaves the rendered text
// unchanged until the literal is edited too.
R unit(DebugFormatter& f, std::string_view name) { return f.write(name); }

// For alternatives shown as one unnamed value, such as Subquery(...). The value goes back through
// debug_render, so nested optionals, lists and nodes take their own form. An empty name would give
// the anonymous tuple, without any variant name.
template <class T>
R tuple(DebugFormatter& f, std::string_view name, const T& value) {
  return DebugTuple(f, name).entry(value).finish();
}

// ---- expression nodes ---------------------------------------------------------------

R alternative(const Expr::Parameter& v, DebugFormatter& f) {
  // The order of the field calls is the order in the text. Once a write is refused the remaining
  // calls do nothing and finish returns that failure, so no check is needed between them. finish
  // also writes the closing brace, so a chain must end with it.
  return DebugRecord(f, "Parameter").field("index", v.index).field("name", v.name).finish();
}
R alternative(const Expr::Column& v, DebugFormatter& f) {
  // An absent optional part is still written, as None. The calls are unconditional, so a Column
  // shows the same three labels however far the reference was qualified.
  return DebugRecord(f, "Column").field("database", v.database).field("table", v.table).field("column", v.column).finish();
}
// A record even though it shows a single field. Begin, Rollback and Detach below do the same,
// while other one-value alternatives use the tuple form and drop the label; the form is chosen by
// hand for each alternative.
R alternative(const Expr::Star& v, DebugFormatter& f) { return DebugRecord(f, "Star").field("table", v.table).finish(); }
R alternative(const Expr::Unary& v, DebugFormatter& f) {
  // A child held as an AstId prints as the id alone, for example ExprId(7). A formatter has no
  // arena in which to look the node up, so the node's own text appears only where the Ast itself
  // is rendered.
  return DebugRecord(f, "Unary").field("op", v.op).field("operand", v.operand).finish();
}
R alternative(const Expr::Binary& v, DebugFormatter& f) {
  return DebugRecord(f, "Binary").field("op", v.op).field("left", v.left).field("right", v.right).finish();
}
R alternative(const Expr::Collate& v, DebugFormatter& f) {
  return DebugRecord(f, "Collate").field("operand", v.operand).field("collation", v.collation).finish();
}
R alternative(const Expr::Cast& v, DebugFormatter& f) {
  return DebugRecord(f, "Cast").field("operand", v.operand).field("declared", v.declared).finish();
}
R alternative(const Expr::Pattern& v, DebugFormatter& f) {
  // Negation is a field of its own, so a negated pattern keeps the name Pattern and the operator
  // stays as it is; only `negated: true` tells the two apart. Between, In, IsNull, Is and Exists
  // follow the same scheme.
  return DebugRecord(f, "Pattern")
      .field("negated", v.negated)
      .field("op", v.op)
      .field("operand", v.operand)
      .field("pattern", v.pattern)
      .field("escape", v.escape)
      .finish();
}
R alternative(const Expr::Between& v, DebugFormatter& f) {
  return DebugRecord(f, "Between")
      .field("negated", v.negated)
      .field("operand", v.operand)
      .field("low", v.low)
      .field("high", v.high)
      .finish();
}
R alternative(const Expr::In& v, DebugFormatter& f) {
  // The right side names its own form through the InRhs overloads below, giving List(...),
  // Select(...) or Table { ... } inside this record.
  return DebugRecord(f, "In").field("negated", v.negated).field("operand", v.operand).field("rhs", v.rhs).finish();
}
R alternative(const Expr::IsNull& v, DebugFormatter& f) {
  return DebugRecord(f, "IsNull").field("negated", v.negated).field("operand", v.operand).finish();
}
R alternative(const Expr::Is& v, DebugFormatter& f) {
  // `distinct_from` is printed beside `negated`, not merged with it, so the spelling used and the
  // sense of the test can both be read from the text.
  return DebugRecord(f, "Is")
      .field("negated", v.negated)
      .field("distinct_from", v.distinct_from)
      .field("left", v.left)
      .field("right", v.right)
      .finish();
}
R alternative(const Expr::Case& v, DebugFormatter& f) {
  return DebugRecord(f, "Case")
      .field("operand", v.operand)
      .field("branches", v.branches)
      .field("otherwise", v.otherwise)
      .finish();
}
R alternative(const Expr::Function& v, DebugFormatter& f) {
  // Every part of the call is listed, including those that a plain call leaves unused, so the
  // labels are the same for scalar, aggregate and window calls.
  return DebugRecord(f, "Function")
      .field("name", v.name)
      .field("distinct", v.distinct)
      .field("arguments", v.arguments)
      .field("order_by", v.order_by)
      .field("filter", v.filter)
      .field("over", v.over)
      .finish();
}
R alternative(const Expr::Exists& v, DebugFormatter& f) {
  return DebugRecord(f, "Exists").field("negated", v.negated).field("select", v.select).finish();
}
R alternative(const Expr::Subquery& v, DebugFormatter& f) { return tuple(f, "Subquery", v.select); }
R alternative(const Expr::RowValue& v, DebugFormatter& f) { return tuple(f, "RowValue", v.items); }
R alternative(const Expr::Raise& v, DebugFormatter& f) {
  return DebugRecord(f, "Raise").field("action", v.action).field("message", v.message).finish();
}
// Adds the outer name only. The debug_render overload for Literal then adds the kind, so a boolean
// literal shows as Literal(Boolean(...)).
R alternative(const Literal& v, DebugFormatter& f) { return tuple(f, "Literal", v); }

R alternative(const InRhs::List& v, DebugFormatter& f) { return tuple(f, "List", v.items); }
// The name Select is written for several types in this layer: here, in SelectBody, in
// InsertSource, in ParsedStatement and for the Select record itself. The enclosing label or name
// tells which one is meant.
R alternative(const InRhs::Select& v, DebugFormatter& f) { return tuple(f, "Select", v.select); }
R alternative(const InRhs::Table& v, DebugFormatter& f) {
  // FromSource::Table has the same variant name but labels its table `name` and adds `indexed_by`.
  // Text that is searched or compared has to allow for both shapes.
  return DebugRecord(f, "Table")
      .field("database", v.database)
      .field("table", v.table)
      .field("arguments", v.arguments)
      .finish();
}

// ---- SELECT, FROM and window nodes ------------------------------------------------------

R alternative(const SelectBody::Values& v, DebugFormatter& f) { return tuple(f, "Values", v.rows); }
R alternative(const SelectBody::Select& v, DebugFormatter& f) {
  // This is the body of one core. The record written for a whole Select also begins with "Select {
  // " but continues with `with`, `first` and `compounds`, whereas this one starts with `distinct`.
  return DebugRecord(f, "Select")
      .field("distinct", v.distinct)
      .field("all", v.all)
      .field("columns", v.columns)
      .field("from", v.from)
      .field("filter", v.filter)
      .field("group_by", v.group_by)
      .field("having", v.having)
      .field("windows", v.windows)
      .finish();
}
R alternative(const IndexHint::None&, DebugFormatter& f) { return unit(f, "None"); }
R alternative(const IndexHint::NotIndexed&, DebugFormatter& f) { return unit(f, "NotIndexed"); }
R alternative(const IndexHint::IndexedBy& v, DebugFormatter& f) { return tuple(f, "IndexedBy", v.index); }
R alternative(const JoinConstraint::None&, DebugFormatter& f) { return unit(f, "None"); }
R alternative(const JoinConstraint::On& v, DebugFormatter& f) { return tuple(f, "On", v.expr); }
R alternative(const JoinConstraint::Using& v, DebugFormatter& f) { return tuple(f, "Using", v.columns); }
R alternative(const FromSource::Table& v, DebugFormatter& f) {
  // `indexed_by` takes its text from the hint alternatives above where it holds an IndexHint:
  // None, NotIndexed or IndexedBy(...).
  return DebugRecord(f, "Table")
      .field("database", v.database)
      .field("name", v.name)
      .field("arguments", v.arguments)
      .field("indexed_by", v.indexed_by)
      .finish();
}
R alternative(const FromSource::Subquery& v, DebugFormatter& f) { return tuple(f, "Subquery", v.select); }
R alternative(const FromSource::Join& v, DebugFormatter& f) { return tuple(f, "Join", v.items); }
// Only the Preceding and Following bounds carry an expression. The other three are complete as
// bare names, so a frame can read `start: UnboundedPreceding, end: CurrentRow`.
R alternative(const FrameBound::UnboundedPreceding&, DebugFormatter& f) { return unit(f, "UnboundedPreceding"); }
R alternative(const FrameBound::Preceding& v, DebugFormatter& f) { return tuple(f, "Preceding", v.expr); }
R alternative(const FrameBound::CurrentRow&, DebugFormatter& f) { return unit(f, "CurrentRow"); }
R alternative(const FrameBound::Following& v, DebugFormatter& f) { return tuple(f, "Following", v.expr); }
R alternative(const FrameBound::UnboundedFollowing&, DebugFormatter& f) { return unit(f, "UnboundedFollowing"); }

// ---- statement parts -----------------------------------------------------------------

R alternative(const InsertSource::Select& v, DebugFormatter& f) { return tuple(f, "Select", v.select); }
// Carries nothing to print, so the Insert record ends up with `source: DefaultValues`.
R alternative(const InsertSource::DefaultValues&, DebugFormatter& f) { return unit(f, "DefaultValues"); }
R alternative(const ForeignKeyClauseItem::OnDelete& v, DebugFormatter& f) { return tuple(f, "OnDelete", v.action); }
R alternative(const ForeignKeyClauseItem::OnUpdate& v, DebugFormatter& f) { return tuple(f, "OnUpdate", v.action); }
R alternative(const ForeignKeyClauseItem::Match& v, DebugFormatter& f) { return tuple(f, "Match", v.name); }
R alternative(const ColumnConstraint::PrimaryKey& v, DebugFormatter& f) {
  // The column form shows `order` where the table form below shows `columns`; both are named
  // PrimaryKey and share the other two labels.
  return DebugRecord(f, "PrimaryKey")
      .field("order", v.order)
      .field("on_conflict", v.on_conflict)
      .field("autoincrement", v.autoincrement)
      .finish();
}
// The conflict action is passed on even when it is absent, so NotNull and Unique keep their
// parentheses, while Null just below is a bare name.
R alternative(const ColumnConstraint::NotNull& v, DebugFormatter& f) { return tuple(f, "NotNull", v.on_conflict); }
R alternative(const ColumnConstraint::Null&, DebugFormatter& f) { return unit(f, "Null"); }
R alternative(const ColumnConstraint::Unique& v, DebugFormatter& f) { return tuple(f, "Unique", v.on_conflict); }
R alternative(const ColumnConstraint::Check& v, DebugFormatter& f) { return tuple(f, "Check", v.expr); }
R alternative(const ColumnConstraint::Default& v, DebugFormatter& f) { return tuple(f, "Default", v.expr); }
R alternative(const ColumnConstraint::Collate& v, DebugFormatter& f) { return tuple(f, "Collate", v.collation); }
R alternative(const ColumnConstraint::References& v, DebugFormatter& f) { return tuple(f, "References", v.clause); }
R alternative(const ColumnConstraint::Generated& v, DebugFormatter& f) {
  // `stored` and `bad_storage` are independent fields, and both are written whatever their values.
  return DebugRecord(f, "Generated")
      .field("expr", v.expr)
      .field("stored", v.stored)
      .field("bad_storage", v.bad_storage)
      .finish();
}
R alternative(const TableConstraint::PrimaryKey& v, DebugFormatter& f) {
  return DebugRecord(f, "PrimaryKey")
      .field("columns", v.columns)
      .field("on_conflict", v.on_conflict)
      .field("autoincrement", v.autoincrement)
      .finish();
}
R alternative(const TableConstraint::Unique& v, DebugFormatter& f) {
  // A record here, though ColumnConstraint::Unique is a tuple: the table form has its columns to
  // show as well as the conflict action. Check differs between the two levels in the same way,
  // since only the table form shows `on_conflict`.
  return DebugRecord(f, "Unique").field("columns", v.columns).field("on_conflict", v.on_conflict).finish();
}
R alternative(const TableConstraint::Check& v, DebugFormatter& f) {
  return DebugRecord(f, "Check").field("expr", v.expr).field("on_conflict", v.on_conflict).finish();
}
R alternative(const TableConstraint::ForeignKey& v, DebugFormatter& f) {
  return DebugRecord(f, "ForeignKey").field("columns", v.columns).field("clause", v.clause).finish();
}
R alternative(const TableBody::AsSelect& v, DebugFormatter& f) { return tuple(f, "AsSelect", v.select); }
R alternative(const TableBody::Columns& v, DebugFormatter& f) {
  // The variant name and its first label differ only in case, so a table body reads `Columns {
  // columns: ...`. The two closing fields are the table options.
  return DebugRecord(f, "Columns")
      .field("columns", v.columns)
      .field("constraints", v.constraints)
      .field("without_rowid", v.without_rowid)
      .field("strict", v.strict)
      .finish();
}
R alternative(const TriggerEvent::Delete&, DebugFormatter& f) { return unit(f, "Delete"); }
R alternative(const TriggerEvent::Insert&, DebugFormatter& f) { return unit(f, "Insert"); }
// Only Update has a payload. Its parentheses are written even when no columns were listed, so the
// text is never the bare word, unlike Delete and Insert.
R alternative(const TriggerEvent::Update& v, DebugFormatter& f) { return tuple(f, "Update", v.columns); }
R alternative(const AlterAction::RenameTo& v, DebugFormatter& f) { return tuple(f, "RenameTo", v.name); }
R alternative(const AlterAction::RenameColumn& v, DebugFormatter& f) {
  return DebugRecord(f, "RenameColumn").field("from", v.from).field("to", v.to).finish();
}
R alternative(const AlterAction::AddColumn& v, DebugFormatter& f) { return tuple(f, "AddColumn", v.column); }
R alternative(const AlterAction::DropColumn& v, DebugFormatter& f) { return tuple(f, "DropColumn", v.column); }
R alternative(const AlterAction::SetNotNull& v, DebugFormatter& f) {
  // `start` and `end` are plain fields of this record, not a nested Span as in Name or ColumnDef.
  // AddCheck below has the same layout.
  return DebugRecord(f, "SetNotNull").field("column", v.column).field("start", v.start).field("end", v.end).finish();
}
R alternative(const AlterAction::DropNotNull& v, DebugFormatter& f) { return tuple(f, "DropNotNull", v.column); }
R alternative(const AlterAction::AddCheck& v, DebugFormatter& f) {
  return DebugRecord(f, "AddCheck")
      .field("name", v.name)
      .field("expr", v.expr)
      .field("start", v.start)
      .field("end", v.end)
      .finish();
}
R alternative(const AlterAction::DropConstraint& v, DebugFormatter& f) { return tuple(f, "DropConstraint", v.name); }
R alternative(const PragmaValue::None&, DebugFormatter& f) { return unit(f, "None"); }
R alternative(const PragmaValue::Value& v, DebugFormatter& f) { return tuple(f, "Value", v.expr); }
// Name is also the record name that debug_render gives a Name, so where the member is one the text
// nests as Name(Name { ... }).
R alternative(const PragmaValue::Name& v, DebugFormatter& f) { return tuple(f, "Name", v.name); }

// ---- statements -----------------------------------------------------------------------

using S = ParsedStatement;
R alternative(const S::Empty&, DebugFormatter& f) { return unit(f, "Empty"); }
R alternative(const S::Select& v, DebugFormatter& f) { return tuple(f, "Select", v.select); }
// The alternative is the box itself, and a box renders as what it holds. The name therefore
// appears twice, as Insert(Insert { with: ... }), and the same holds for Update and Delete. An
// empty box would give Insert(None).
R alternative(const Box<Insert>& v, DebugFormatter& f) { return tuple(f, "Insert", v); }
R alternative(const Box<Update>& v, DebugFormatter& f) { return tuple(f, "Update", v); }
R alternative(const Box<Delete>& v, DebugFormatter& f) { return tuple(f, "Delete", v); }
R alternative(const S::CreateTable& v, DebugFormatter& f) {
  return DebugRecord(f, "CreateTable")
      .field("temporary", v.temporary)
      .field("if_not_exists", v.if_not_exists)
      .field("database", v.database)
      .field("name", v.name)
      .field("body", v.body)
      .finish();
}
R alternative(const S::CreateIndex& v, DebugFormatter& f) {
  // The label `using` is read from `using_method`, because `using` is a reserved word in C++ and
  // cannot be a member name. It is the one label in this record that differs from its member.
  return DebugRecord(f, "CreateIndex")
      .field("unique", v.unique)
      .field("if_not_exists", v.if_not_exists)
      .field("database", v.database)
      .field("name", v.name)
      .field("table", v.table)
      .field("using", v.using_method)
      .field("columns", v.columns)
      .field("settings", v.settings)
      .field("filter", v.filter)
      .finish();
}
R alternative(const S::CreateView& v, DebugFormatter& f) {
  return DebugRecord(f, "CreateView")
      .field("temporary", v.temporary)
      .field("if_not_exists", v.if_not_exists)
      .field("database", v.database)
      .field("name", v.name)
      .field("columns", v.columns)
      .field("select", v.select)
      .finish();
}
R alternative(const S::CreateTrigger& v, DebugFormatter& f) {
  // The trigger's own database and that of its table are separate fields, `database` and
  // `table_database`, and either can be present without the other in the text.
  return DebugRecord(f, "CreateTrigger")
      .field("temporary", v.temporary)
      .field("if_not_exists", v.if_not_exists)
      .field("database", v.database)
      .field("name", v.name)
      .field("time", v.time)
      .field("event", v.event)
      .field("table", v.table)
      .field("table_database", v.table_database)
      .field("for_each_row", v.for_each_row)
      .field("when", v.when)
      .field("body", v.body)
      .finish();
}
R alternative(const S::CreateVirtualTable& v, DebugFormatter& f) {
  return DebugRecord(f, "CreateVirtualTable")
      .field("if_not_exists", v.if_not_exists)
      .field("database", v.database)
      .field("name", v.name)
      .field("module", v.module)
      .field("arguments", v.arguments)
      .finish();
}
R alternative(const S::Drop& v, DebugFormatter& f) {
  // One record serves every kind of object that can be dropped; `kind` is the only field that
  // tells them apart.
  return DebugRecord(f, "Drop")
      .field("kind", v.kind)
      .field("if_exists", v.if_exists)
      .field("database", v.database)
      .field("name", v.name)
      .finish();
}
R alternative(const S::AlterTable& v, DebugFormatter& f) {
  return DebugRecord(f, "AlterTable").field("database", v.database).field("table", v.table).field("action", v.action).finish();
}
R alternative(const S::Begin& v, DebugFormatter& f) { return DebugRecord(f, "Begin").field("behaviour", v.behaviour).finish(); }
R alternative(const S::Commit&, DebugFormatter& f) { return unit(f, "Commit"); }
R alternative(const S::Rollback& v, DebugFormatter& f) {
  // Always a record, so a rollback without a savepoint still has its braces, in contrast to the
  // bare Commit.
  return DebugRecord(f, "Rollback").field("savepoint", v.savepoint).finish();
}
R alternative(const S::Savepoint& v, DebugFormatter& f) { return tuple(f, "Savepoint", v.name); }
R alternative(const S::Release& v, DebugFormatter& f) { return tuple(f, "Release", v.name); }
R alternative(const S::Pragma& v, DebugFormatter& f) {
  return DebugRecord(f, "Pragma").field("database", v.database).field("name", v.name).field("value", v.value).finish();
}
R alternative(const S::Attach& v, DebugFormatter& f) {
  return DebugRecord(f, "Attach").field("file", v.file).field("schema", v.schema).field("key", v.key).finish();
}
R alternative(const S::Detach& v, DebugFormatter& f) { return DebugRecord(f, "Detach").field("schema", v.schema).finish(); }
R alternative(const S::Vacuum& v, DebugFormatter& f) {
  return DebugRecord(f, "Vacuum").field("database", v.database).field("into", v.into).finish();
}
R alternative(const S::Analyze& v, DebugFormatter& f) {
  return DebugRecord(f, "Analyze").field("database", v.database).field("name", v.name).finish();
}
R alternative(const S::Reindex& v, DebugFormatter& f) {
  return DebugRecord(f, "Reindex").field("database", v.database).field("name", v.name).finish();
}
R alternative(const S::Explain& v, DebugFormatter& f) {
  // `inner` is rendered in place, so the text of the explained statement stands inside this record
  // and grows with it.
  return DebugRecord(f, "Explain").field("query_plan", v.query_plan).field("inner", v.inner).finish();
}

// The alternatives of an InternSlot are plain types without names of their own, so the names One
// and Several are supplied here: One(7) or Several([7, 9]). As this overload takes an integer by
// value, any other arithmetic alternative added to a variant would convert to it and print as One
// without a compile error.
R alternative(std::uint32_t one, DebugFormatter& f) { return tuple(f, "One", one); }
R alternative(const std::vector<std::uint32_t>& several, DebugFormatter& f) { return tuple(f, "Several", several); }

// Picks the `alternative` overload for the active type. New overloads have to be declared above
// this template: ordinary lookup sees only what precedes the definition, and argument-dependent
// lookup through qv::sql does not reach into the unnamed namespace. A class type without an
// overload then fails to compile instead of printing something vague. A variant left valueless by
// an exception makes std::visit throw std::bad_variant_access.
template <class... Ts>
R variant(const std::variant<Ts...>& v, DebugFormatter& f) {
  return std::visit([&f](const auto& value) { return alternative(value, f); }, v);
}

}  // namespace

R debug_render(Quote quote, DebugFormatter& f) {
  // Quote takes its name from quote_name, whereas the NamedCode template in the header relies on
  // name_of, hence an overload of its own.
  return debug_render_code(quote_name(quote), static_cast<std::uint64_t>(quote), f);
}
R debug_render(const Span& v, DebugFormatter& f) {
  // Used wherever a position is nested in another record, for example `span: Span { start: 3, end:
  // 9 }`.
  return DebugRecord(f, "Span").field("start", v.start).field("end", v.end).finish();
}
R debug_render(const Name& v, DebugFormatter& f) {
  // Both spellings are shown, since `text` and `folded` may differ. A member held as std::string
  // prints as its bytes in decimal, so "ab" reads [97, 98] and not as quoted text.
  return DebugRecord(f, "Name")
      .field("text", v.text)
      .field("folded", v.folded)
      .field("quote", v.quote)
      .field("span", v.span)
      .finish();
}
R debug_render(const InternSlot& v, DebugFormatter& f) { return variant(v.value, f); }

R debug_render(const Ast& v, DebugFormatter& f) {
  // The name index lists in the order of its buckets, which follows the
  // arena's random hash keys: two runs may list it differently.
  return DebugRecord(f, "Ast")
      .field("names", v.names())
      .field("interned", v.interned())
      .field("spare", v.spare())
      .field("filed", v.filed())
      .field("exprs", v.exprs())
      .field("expr_spans", v.expr_spans())
      .field("expr_depths", v.expr_depths())
      .field("max_expr_depth", v.max_expr_depth())
      .field("selects", v.selects())
      .field("cores", v.cores())
      .field("from_terms", v.from_terms())
      .field("windows", v.windows())
      .field("bytes", v.bytes())
      .finish();
}

R debug_render(const Literal& v, DebugFormatter& f) {
  // The kind decides which member is read, so `boolean` appears for Boolean alone and `bytes` for
  // the four kinds grouped below. Passing both on would print a member that the kind does not use.
  switch (v.kind) {
    case Literal::Kind::Boolean: return tuple(f, "Boolean", v.boolean);
    case Literal::Kind::Integer:
    case Literal::Kind::Float:
    case Literal::Kind::String:
    case Literal::Kind::Blob: return tuple(f, name_of(v.kind), v.bytes);
    // The remaining kinds are complete as a name. A new kind that carries a value must get a case
    // above, or its value is silently left out of the text.
    default: return debug_render(v.kind, f);
  }
}
R debug_render(const OrderTerm& v, DebugFormatter& f) {
  return DebugRecord(f, "OrderTerm").field("expr", v.expr).field("order", v.order).field("nulls", v.nulls).finish();
}
R debug_render(const InRhs& v, DebugFormatter& f) { return variant(v.value, f); }
// Wrappers around a variant add no name of their own: the text is Binary { ... }, not Expr { node:
// ... }. Spans and depths are not part of it; the Ast record lists them separately as `expr_spans`
// and `expr_depths`.
R debug_render(const Expr& v, DebugFormatter& f) { return variant(v.node, f); }
R debug_render(const CommonTableExpr& v, DebugFormatter& f) {
  return DebugRecord(f, "CommonTableExpr")
      .field("name", v.name)
      .field("columns", v.columns)
      .field("materialized", v.materialized)
      .field("select", v.select)
      .finish();
}
R debug_render(const With& v, DebugFormatter& f) {
  // `recursive` is written once for the whole clause, ahead of the list of its table expressions.
  return DebugRecord(f, "With").field("recursive", v.recursive).field("ctes", v.ctes).finish();
}
R debug_render(const ResultColumn& v, DebugFormatter& f) {
  return DebugRecord(f, "ResultColumn")
      .field("expr", v.expr)
      .field("alias", v.alias)
      .field("alias_was_explicit", v.alias_was_explicit)
      .field("span", v.span)
      .finish();
}
R debug_render(const Select& v, DebugFormatter& f) {
  // `first` and `compounds` are separate, so a simple SELECT shows its only core under `first`.
  // The ordering and limit fields follow because they belong to the whole compound, not to one
  // core.
  return DebugRecord(f, "Select")
      .field("with", v.with)
      .field("first", v.first)
      .field("compounds", v.compounds)
      .field("order_by", v.order_by)
      .field("limit", v.limit)
      .field("offset", v.offset)
      .field("span", v.span)
      .field("nested_from", v.nested_from)
      .finish();
}
R debug_render(const SelectBody& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const SelectCore& v, DebugFormatter& f) {
  // The body names its own form, so the text reads `body: Values(...)` or `body: Select { ... }`.
  return DebugRecord(f, "SelectCore").field("body", v.body).field("span", v.span).finish();
}
R debug_render(const IndexHint& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const JoinConstraint& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const FromSource& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const FromTerm& v, DebugFormatter& f) {
  // `natural` and `constraint` are written side by side, so a constraint that reads None does not
  // by itself mean an unconditional join; `natural` has to be read with it.
  return DebugRecord(f, "FromTerm")
      .field("source", v.source)
      .field("alias", v.alias)
      .field("join", v.join)
      .field("natural", v.natural)
      .field("constraint", v.constraint)
      .field("span", v.span)
      .finish();
}
R debug_render(const FrameBound& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const Window& v, DebugFormatter& f) {
  // `start` and `end` are the frame's limits here, not text positions; the position is in `span`.
  return DebugRecord(f, "Window")
      .field("base", v.base)
      .field("partition_by", v.partition_by)
      .field("order_by", v.order_by)
      .field("unit", v.unit)
      .field("start", v.start)
      .field("end", v.end)
      .field("exclude", v.exclude)
      .field("span", v.span)
      .field("bare_name", v.bare_name)
      .finish();
}
R debug_render(const IndexedColumn& v, DebugFormatter& f) {
  return DebugRecord(f, "IndexedColumn")
      .field("expr", v.expr)
      .field("collation", v.collation)
      .field("order", v.order)
      .field("nulls", v.nulls)
      .finish();
}
R debug_render(const InsertSource& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const Upsert& v, DebugFormatter& f) {
  // Two filters appear: `target_filter` stands with the conflict target and `filter` with the
  // assignments. `do_update` is written on its own, so an empty assignment list need not be
  // interpreted.
  return DebugRecord(f, "Upsert")
      .field("target", v.target)
      .field("target_filter", v.target_filter)
      .field("assignments", v.assignments)
      .field("do_update", v.do_update)
      .field("filter", v.filter)
      .finish();
}
R debug_render(const Insert& v, DebugFormatter& f) {
  // The destination is spread over `database`, `table` and `alias`, while Update and Delete put
  // theirs under a single `target`.
  return DebugRecord(f, "Insert")
      .field("with", v.with)
      .field("on_conflict", v.on_conflict)
      .field("database", v.database)
      .field("table", v.table)
      .field("alias", v.alias)
      .field("columns", v.columns)
      .field("source", v.source)
      .field("upserts", v.upserts)
      .field("returning", v.returning)
      .finish();
}
R debug_render(const Update& v, DebugFormatter& f) {
  // The labels of Delete are a subset of these: it lacks `on_conflict`, `assignments` and `from`,
  // and keeps the rest in the same order. A field added to both is best placed alike, so that the
  // two texts stay comparable.
  return DebugRecord(f, "Update")
      .field("with", v.with)
      .field("on_conflict", v.on_conflict)
      .field("target", v.target)
      .field("assignments", v.assignments)
      .field("from", v.from)
      .field("filter", v.filter)
      .field("returning", v.returning)
      .field("order_by", v.order_by)
      .field("limit", v.limit)
      .field("offset", v.offset)
      .field("limited_at", v.limited_at)
      .finish();
}
R debug_render(const Delete& v, DebugFormatter& f) {
  return DebugRecord(f, "Delete")
      .field("with", v.with)
      .field("target", v.target)
      .field("filter", v.filter)
      .field("returning", v.returning)
      .field("order_by", v.order_by)
      .field("limit", v.limit)
      .field("offset", v.offset)
      .field("limited_at", v.limited_at)
      .finish();
}
R debug_render(const ForeignKeyClauseItem& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const ForeignKeyClause& v, DebugFormatter& f) {
  // The ON DELETE, ON UPDATE and MATCH parts appear together under `actions` as OnDelete(...),
  // OnUpdate(...) and Match(...); the two deferral fields are outside that list.
  return DebugRecord(f, "ForeignKeyClause")
      .field("table", v.table)
      .field("columns", v.columns)
      .field("actions", v.actions)
      .field("deferrable", v.deferrable)
      .field("initially_deferred", v.initially_deferred)
      .finish();
}
R debug_render(const ColumnConstraint& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const TableConstraint& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const ColumnDef& v, DebugFormatter& f) {
  return DebugRecord(f, "ColumnDef")
      .field("name", v.name)
      .field("declared_type", v.declared_type)
      .field("constraints", v.constraints)
      .field("span", v.span)
      .field("deferred_failure", v.deferred_failure)  // character text
      .finish();
}
R debug_render(const TableBody& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const TriggerEvent& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const AlterAction& v, DebugFormatter& f) { return variant(v.value, f); }
R debug_render(const PragmaValue& v, DebugFormatter& f) { return variant(v.value, f); }
// The entry point for a whole statement: the text starts with the variant name, such as
// Select(...) or CreateTable { ... }. Any arena ids in it can be read only beside a rendering of
// the Ast they belong to.
R debug_render(const ParsedStatement& v, DebugFormatter& f) { return variant(v.node, f); }

}  // namespace qv::sql
