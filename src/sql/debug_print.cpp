#include "sql/debug_print.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qv::sql {
namespace {

// The output of one rendering. Every `print` overload takes it first, so the
// calls inside the templates below find the overloads of this namespace.
struct Out {
  std::string s;
};

// Writes `Name { a: ..., b: ... }` (or `Name` alone when there are no fields).
class Record {
 public:
  Record(Out& out, std::string_view name) : out_(out) { out_.s += name; }
  template <class T>
  Record& f(std::string_view field, const T& value);
  ~Record() {
    if (any_) out_.s += " }";
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

 private:
  Out& out_;
  bool any_ = false;
};

void print(Out& o, bool v) { o.s += v ? "true" : "false"; }
void print(Out& o, std::uint32_t v) { o.s += std::to_string(v); }
void print(Out& o, std::string_view v) {
  o.s += '"';
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      o.s += '\\';
      o.s += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      o.s += buf;
    } else {
      o.s += static_cast<char>(c);
    }
  }
  o.s += '"';
}
void print(Out& o, const std::string& v) { print(o, std::string_view(v)); }
template <class Tag>
void print(Out& o, AstId<Tag> id) { o.s += id.to_string(); }
void print(Out& o, Span v) { Record(o, "Span").f("start", v.start).f("end", v.end); }

template <class E>
  requires std::is_enum_v<E>
void print(Out& o, E v) { o.s += name_of(v); }

template <class T>
void print(Out& o, const std::optional<T>& v) {
  if (!v) {
    o.s += "None";
    return;
  }
  o.s += "Some(";
  print(o, *v);
  o.s += ')';
}
template <class T>
void print(Out& o, const std::vector<T>& v) {
  o.s += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) o.s += ", ";
    print(o, v[i]);
  }
  o.s += ']';
}
template <class A, class B>
void print(Out& o, const std::pair<A, B>& v) {
  o.s += '(';
  print(o, v.first);
  o.s += ", ";
  print(o, v.second);
  o.s += ')';
}
template <class T>
void print(Out& o, const Box<T>& v) {
  if (v) {
    print(o, *v);
  } else {
    o.s += "None";
  }
}
template <class... Ts>
void print(Out& o, const std::variant<Ts...>& v) {
  std::visit([&](const auto& alternative) { print(o, alternative); }, v);
}

template <class T>
Record& Record::f(std::string_view field, const T& value) {
  out_.s += any_ ? ", " : " { ";
  any_ = true;
  out_.s += field;
  out_.s += ": ";
  print(out_, value);
  return *this;
}

// A one-value variant printed as Name(value).
template <class T>
void tuple(Out& o, std::string_view name, const T& value) {
  o.s += name;
  o.s += '(';
  print(o, value);
  o.s += ')';
}

// ---- expression and query nodes ------------------------------------------------

void print(Out& o, const Literal& v) {
  switch (v.kind) {
    case Literal::Kind::Boolean: tuple(o, "Boolean", v.boolean); return;
    case Literal::Kind::Integer:
    case Literal::Kind::Float:
    case Literal::Kind::String:
    case Literal::Kind::Blob: tuple(o, name_of(v.kind), v.bytes); return;
    default: o.s += name_of(v.kind); return;
  }
}
void print(Out& o, const OrderTerm& v) { Record(o, "OrderTerm").f("expr", v.expr).f("order", v.order).f("nulls", v.nulls); }
void print(Out& o, const InRhs::List& v) { tuple(o, "List", v.items); }
void print(Out& o, const InRhs::Select& v) { tuple(o, "Select", v.select); }
void print(Out& o, const InRhs::Table& v) {
  Record(o, "Table").f("database", v.database).f("table", v.table).f("arguments", v.arguments);
}
void print(Out& o, const InRhs& v) { print(o, v.value); }
void print(Out& o, const Expr::Parameter& v) { Record(o, "Parameter").f("index", v.index).f("name", v.name); }
void print(Out& o, const Expr::Column& v) {
  Record(o, "Column").f("database", v.database).f("table", v.table).f("column", v.column);
}
void print(Out& o, const Expr::Star& v) { Record(o, "Star").f("table", v.table); }
void print(Out& o, const Expr::Unary& v) { Record(o, "Unary").f("op", v.op).f("operand", v.operand); }
void print(Out& o, const Expr::Binary& v) { Record(o, "Binary").f("op", v.op).f("left", v.left).f("right", v.right); }
void print(Out& o, const Expr::Collate& v) { Record(o, "Collate").f("operand", v.operand).f("collation", v.collation); }
void print(Out& o, const Expr::Cast& v) { Record(o, "Cast").f("operand", v.operand).f("declared", v.declared); }
void print(Out& o, const Expr::Pattern& v) {
  Record(o, "Pattern")
      .f("negated", v.negated)
      .f("op", v.op)
      .f("operand", v.operand)
      .f("pattern", v.pattern)
      .f("escape", v.escape);
}
void print(Out& o, const Expr::Between& v) {
  Record(o, "Between").f("negated", v.negated).f("operand", v.operand).f("low", v.low).f("high", v.high);
}
void print(Out& o, const Expr::In& v) { Record(o, "In").f("negated", v.negated).f("operand", v.operand).f("rhs", v.rhs); }
void print(Out& o, const Expr::IsNull& v) { Record(o, "IsNull").f("negated", v.negated).f("operand", v.operand); }
void print(Out& o, const Expr::Is& v) {
  Record(o, "Is").f("negated", v.negated).f("distinct_from", v.distinct_from).f("left", v.left).f("right", v.right);
}
void print(Out& o, const Expr::Case& v) {
  Record(o, "Case").f("operand", v.operand).f("branches", v.branches).f("otherwise", v.otherwise);
}
void print(Out& o, const Expr::Function& v) {
  Record(o, "Function")
      .f("name", v.name)
      .f("distinct", v.distinct)
      .f("arguments", v.arguments)
      .f("order_by", v.order_by)
      .f("filter", v.filter)
      .f("over", v.over);
}
void print(Out& o, const Expr::Exists& v) { Record(o, "Exists").f("negated", v.negated).f("select", v.select); }
void print(Out& o, const Expr::Subquery& v) { tuple(o, "Subquery", v.select); }
void print(Out& o, const Expr::RowValue& v) { tuple(o, "RowValue", v.items); }
void print(Out& o, const Expr::Raise& v) { Record(o, "Raise").f("action", v.action).f("message", v.message); }
void print(Out& o, const Expr& v) {
  if (const auto* literal = v.as<Literal>()) {
    tuple(o, "Literal", *literal);
    return;
  }
  print(o, v.node);
}

void print(Out& o, const CommonTableExpr& v) {
  Record(o, "CommonTableExpr")
      .f("name", v.name)
      .f("columns", v.columns)
      .f("materialized", v.materialized)
      .f("select", v.select);
}
void print(Out& o, const With& v) { Record(o, "With").f("recursive", v.recursive).f("ctes", v.ctes); }
void print(Out& o, const ResultColumn& v) {
  Record(o, "ResultColumn")
      .f("expr", v.expr)
      .f("alias", v.alias)
      .f("alias_was_explicit", v.alias_was_explicit)
      .f("span", v.span);
}
void print(Out& o, const Select& v) {
  Record(o, "Select")
      .f("with", v.with)
      .f("first", v.first)
      .f("compounds", v.compounds)
      .f("order_by", v.order_by)
      .f("limit", v.limit)
      .f("offset", v.offset)
      .f("span", v.span)
      .f("nested_from", v.nested_from);
}
void print(Out& o, const SelectBody::Values& v) { tuple(o, "Values", v.rows); }
void print(Out& o, const SelectBody::Select& v) {
  Record(o, "Select")
      .f("distinct", v.distinct)
      .f("all", v.all)
      .f("columns", v.columns)
      .f("from", v.from)
      .f("filter", v.filter)
      .f("group_by", v.group_by)
      .f("having", v.having)
      .f("windows", v.windows);
}
void print(Out& o, const SelectCore& v) { Record(o, "SelectCore").f("body", v.body.value).f("span", v.span); }

void print(Out& o, const IndexHint::None&) { o.s += "None"; }
void print(Out& o, const IndexHint::NotIndexed&) { o.s += "NotIndexed"; }
void print(Out& o, const IndexHint::IndexedBy& v) { tuple(o, "IndexedBy", v.index); }
void print(Out& o, const IndexHint& v) { print(o, v.value); }
void print(Out& o, const JoinConstraint::None&) { o.s += "None"; }
void print(Out& o, const JoinConstraint::On& v) { tuple(o, "On", v.expr); }
void print(Out& o, const JoinConstraint::Using& v) { tuple(o, "Using", v.columns); }
void print(Out& o, const JoinConstraint& v) { print(o, v.value); }
void print(Out& o, const FromSource::Table& v) {
  Record(o, "Table").f("database", v.database).f("name", v.name).f("arguments", v.arguments).f("indexed_by", v.indexed_by);
}
void print(Out& o, const FromSource::Subquery& v) { tuple(o, "Subquery", v.select); }
void print(Out& o, const FromSource::Join& v) { tuple(o, "Join", v.items); }
void print(Out& o, const FromSource& v) { print(o, v.value); }
void print(Out& o, const FromTerm& v) {
  Record(o, "FromTerm")
      .f("source", v.source)
      .f("alias", v.alias)
      .f("join", v.join)
      .f("natural", v.natural)
      .f("constraint", v.constraint)
      .f("span", v.span);
}

void print(Out& o, const FrameBound::UnboundedPreceding&) { o.s += "UnboundedPreceding"; }
void print(Out& o, const FrameBound::Preceding& v) { tuple(o, "Preceding", v.expr); }
void print(Out& o, const FrameBound::CurrentRow&) { o.s += "CurrentRow"; }
void print(Out& o, const FrameBound::Following& v) { tuple(o, "Following", v.expr); }
void print(Out& o, const FrameBound::UnboundedFollowing&) { o.s += "UnboundedFollowing"; }
void print(Out& o, const FrameBound& v) { print(o, v.value); }
void print(Out& o, const Window& v) {
  Record(o, "Window")
      .f("base", v.base)
      .f("partition_by", v.partition_by)
      .f("order_by", v.order_by)
      .f("unit", v.unit)
      .f("start", v.start)
      .f("end", v.end)
      .f("exclude", v.exclude)
      .f("span", v.span)
      .f("bare_name", v.bare_name);
}

// ---- statement records -----------------------------------------------------------

void print(Out& o, const IndexedColumn& v) {
  Record(o, "IndexedColumn").f("expr", v.expr).f("collation", v.collation).f("order", v.order).f("nulls", v.nulls);
}
void print(Out& o, const InsertSource::Select& v) { tuple(o, "Select", v.select); }
void print(Out& o, const InsertSource::DefaultValues&) { o.s += "DefaultValues"; }
void print(Out& o, const InsertSource& v) { print(o, v.value); }
void print(Out& o, const Upsert& v) {
  Record(o, "Upsert")
      .f("target", v.target)
      .f("target_filter", v.target_filter)
      .f("assignments", v.assignments)
      .f("do_update", v.do_update)
      .f("filter", v.filter);
}
void print(Out& o, const Insert& v) {
  Record(o, "Insert")
      .f("with", v.with)
      .f("on_conflict", v.on_conflict)
      .f("database", v.database)
      .f("table", v.table)
      .f("alias", v.alias)
      .f("columns", v.columns)
      .f("source", v.source)
      .f("upserts", v.upserts)
      .f("returning", v.returning);
}
void print(Out& o, const Update& v) {
  Record(o, "Update")
      .f("with", v.with)
      .f("on_conflict", v.on_conflict)
      .f("target", v.target)
      .f("assignments", v.assignments)
      .f("from", v.from)
      .f("filter", v.filter)
      .f("returning", v.returning)
      .f("order_by", v.order_by)
      .f("limit", v.limit)
      .f("offset", v.offset)
      .f("limited_at", v.limited_at);
}
void print(Out& o, const Delete& v) {
  Record(o, "Delete")
      .f("with", v.with)
      .f("target", v.target)
      .f("filter", v.filter)
      .f("returning", v.returning)
      .f("order_by", v.order_by)
      .f("limit", v.limit)
      .f("offset", v.offset)
      .f("limited_at", v.limited_at);
}
void print(Out& o, const ForeignKeyClauseItem::OnDelete& v) { tuple(o, "OnDelete", v.action); }
void print(Out& o, const ForeignKeyClauseItem::OnUpdate& v) { tuple(o, "OnUpdate", v.action); }
void print(Out& o, const ForeignKeyClauseItem::Match& v) { tuple(o, "Match", v.name); }
void print(Out& o, const ForeignKeyClauseItem& v) { print(o, v.value); }
void print(Out& o, const ForeignKeyClause& v) {
  Record(o, "ForeignKeyClause")
      .f("table", v.table)
      .f("columns", v.columns)
      .f("actions", v.actions)
      .f("deferrable", v.deferrable)
      .f("initially_deferred", v.initially_deferred);
}
void print(Out& o, const ColumnConstraint::PrimaryKey& v) {
  Record(o, "PrimaryKey").f("order", v.order).f("on_conflict", v.on_conflict).f("autoincrement", v.autoincrement);
}
void print(Out& o, const ColumnConstraint::NotNull& v) { tuple(o, "NotNull", v.on_conflict); }
void print(Out& o, const ColumnConstraint::Null&) { o.s += "Null"; }
void print(Out& o, const ColumnConstraint::Unique& v) { tuple(o, "Unique", v.on_conflict); }
void print(Out& o, const ColumnConstraint::Check& v) { tuple(o, "Check", v.expr); }
void print(Out& o, const ColumnConstraint::Default& v) { tuple(o, "Default", v.expr); }
void print(Out& o, const ColumnConstraint::Collate& v) { tuple(o, "Collate", v.collation); }
void print(Out& o, const ColumnConstraint::References& v) { tuple(o, "References", v.clause); }
void print(Out& o, const ColumnConstraint::Generated& v) {
  Record(o, "Generated").f("expr", v.expr).f("stored", v.stored).f("bad_storage", v.bad_storage);
}
void print(Out& o, const ColumnConstraint& v) { print(o, v.value); }
void print(Out& o, const TableConstraint::PrimaryKey& v) {
  Record(o, "PrimaryKey").f("columns", v.columns).f("on_conflict", v.on_conflict).f("autoincrement", v.autoincrement);
}
void print(Out& o, const TableConstraint::Unique& v) {
  Record(o, "Unique").f("columns", v.columns).f("on_conflict", v.on_conflict);
}
void print(Out& o, const TableConstraint::Check& v) { Record(o, "Check").f("expr", v.expr).f("on_conflict", v.on_conflict); }
void print(Out& o, const TableConstraint::ForeignKey& v) {
  Record(o, "ForeignKey").f("columns", v.columns).f("clause", v.clause);
}
void print(Out& o, const TableConstraint& v) { print(o, v.value); }
void print(Out& o, const ColumnDef& v) {
  Record(o, "ColumnDef")
      .f("name", v.name)
      .f("declared_type", v.declared_type)
      .f("constraints", v.constraints)
      .f("span", v.span)
      .f("deferred_failure", v.deferred_failure);
}
void print(Out& o, const TableBody::AsSelect& v) { tuple(o, "AsSelect", v.select); }
void print(Out& o, const TableBody::Columns& v) {
  Record(o, "Columns")
      .f("columns", v.columns)
      .f("constraints", v.constraints)
      .f("without_rowid", v.without_rowid)
      .f("strict", v.strict);
}
void print(Out& o, const TableBody& v) { print(o, v.value); }
void print(Out& o, const TriggerEvent::Delete&) { o.s += "Delete"; }
void print(Out& o, const TriggerEvent::Insert&) { o.s += "Insert"; }
void print(Out& o, const TriggerEvent::Update& v) { tuple(o, "Update", v.columns); }
void print(Out& o, const TriggerEvent& v) { print(o, v.value); }
void print(Out& o, const AlterAction::RenameTo& v) { tuple(o, "RenameTo", v.name); }
void print(Out& o, const AlterAction::RenameColumn& v) { Record(o, "RenameColumn").f("from", v.from).f("to", v.to); }
void print(Out& o, const AlterAction::AddColumn& v) { tuple(o, "AddColumn", v.column); }
void print(Out& o, const AlterAction::DropColumn& v) { tuple(o, "DropColumn", v.column); }
void print(Out& o, const AlterAction::SetNotNull& v) {
  Record(o, "SetNotNull").f("column", v.column).f("start", v.start).f("end", v.end);
}
void print(Out& o, const AlterAction::DropNotNull& v) { tuple(o, "DropNotNull", v.column); }
void print(Out& o, const AlterAction::AddCheck& v) {
  Record(o, "AddCheck").f("name", v.name).f("expr", v.expr).f("start", v.start).f("end", v.end);
}
void print(Out& o, const AlterAction::DropConstraint& v) { tuple(o, "DropConstraint", v.name); }
void print(Out& o, const AlterAction& v) { print(o, v.value); }
void print(Out& o, const PragmaValue::None&) { o.s += "None"; }
void print(Out& o, const PragmaValue::Value& v) { tuple(o, "Value", v.expr); }
void print(Out& o, const PragmaValue::Name& v) { tuple(o, "Name", v.name); }
void print(Out& o, const PragmaValue& v) { print(o, v.value); }

using S = ParsedStatement;
void print(Out& o, const S::Empty&) { o.s += "Empty"; }
void print(Out& o, const S::Select& v) { tuple(o, "Select", v.select); }
void print(Out& o, const S::CreateTable& v) {
  Record(o, "CreateTable")
      .f("temporary", v.temporary)
      .f("if_not_exists", v.if_not_exists)
      .f("database", v.database)
      .f("name", v.name)
      .f("body", v.body);
}
void print(Out& o, const S::CreateIndex& v) {
  Record(o, "CreateIndex")
      .f("unique", v.unique)
      .f("if_not_exists", v.if_not_exists)
      .f("database", v.database)
      .f("name", v.name)
      .f("table", v.table)
      .f("using", v.using_method)
      .f("columns", v.columns)
      .f("settings", v.settings)
      .f("filter", v.filter);
}
void print(Out& o, const S::CreateView& v) {
  Record(o, "CreateView")
      .f("temporary", v.temporary)
      .f("if_not_exists", v.if_not_exists)
      .f("database", v.database)
      .f("name", v.name)
      .f("columns", v.columns)
      .f("select", v.select);
}
void print(Out& o, const S& v);
void print(Out& o, const S::CreateTrigger& v) {
  Record(o, "CreateTrigger")
      .f("temporary", v.temporary)
      .f("if_not_exists", v.if_not_exists)
      .f("database", v.database)
      .f("name", v.name)
      .f("time", v.time)
      .f("event", v.event)
      .f("table", v.table)
      .f("table_database", v.table_database)
      .f("for_each_row", v.for_each_row)
      .f("when", v.when)
      .f("body", v.body);
}
void print(Out& o, const S::CreateVirtualTable& v) {
  Record(o, "CreateVirtualTable")
      .f("if_not_exists", v.if_not_exists)
      .f("database", v.database)
      .f("name", v.name)
      .f("module", v.module)
      .f("arguments", v.arguments);
}
void print(Out& o, const S::Drop& v) {
  Record(o, "Drop").f("kind", v.kind).f("if_exists", v.if_exists).f("database", v.database).f("name", v.name);
}
void print(Out& o, const S::AlterTable& v) {
  Record(o, "AlterTable").f("database", v.database).f("table", v.table).f("action", v.action);
}
void print(Out& o, const S::Begin& v) { Record(o, "Begin").f("behaviour", v.behaviour); }
void print(Out& o, const S::Commit&) { o.s += "Commit"; }
void print(Out& o, const S::Rollback& v) { Record(o, "Rollback").f("savepoint", v.savepoint); }
void print(Out& o, const S::Savepoint& v) { tuple(o, "Savepoint", v.name); }
void print(Out& o, const S::Release& v) { tuple(o, "Release", v.name); }
void print(Out& o, const S::Pragma& v) {
  Record(o, "Pragma").f("database", v.database).f("name", v.name).f("value", v.value);
}
void print(Out& o, const S::Attach& v) { Record(o, "Attach").f("file", v.file).f("schema", v.schema).f("key", v.key); }
void print(Out& o, const S::Detach& v) { Record(o, "Detach").f("schema", v.schema); }
void print(Out& o, const S::Vacuum& v) { Record(o, "Vacuum").f("database", v.database).f("into", v.into); }
void print(Out& o, const S::Analyze& v) { Record(o, "Analyze").f("database", v.database).f("name", v.name); }
void print(Out& o, const S::Reindex& v) { Record(o, "Reindex").f("database", v.database).f("name", v.name); }
void print(Out& o, const S::Explain& v) { Record(o, "Explain").f("query_plan", v.query_plan).f("inner", v.inner); }
void print(Out& o, const S& v) {
  if (const auto* insert = v.insert()) return tuple(o, "Insert", *insert);
  if (const auto* update = v.update()) return tuple(o, "Update", *update);
  if (const auto* del = v.del()) return tuple(o, "Delete", *del);
  if (v.kind() == S::Kind::Insert || v.kind() == S::Kind::Update || v.kind() == S::Kind::Delete) {
    o.s += name_of(v.kind());
    o.s += "(None)";
    return;
  }
  print(o, v.node);
}

template <class T>
std::string render(const T& value) {
  Out o;
  print(o, value);
  return std::move(o.s);
}

}  // namespace

std::string debug_string(const Expr& expr) { return render(expr); }
std::string debug_string(const Select& select) { return render(select); }
std::string debug_string(const SelectCore& core) { return render(core); }
std::string debug_string(const FromTerm& term) { return render(term); }
std::string debug_string(const Window& window) { return render(window); }
std::string debug_string(const ParsedStatement& statement) { return render(statement); }

}  // namespace qv::sql
