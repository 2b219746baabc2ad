// The compact style of the syntax tree's debug rendering (sql/debug_print.h):
// each node renders by following its ids through the arena.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast.h"
#include "sql/debug_print.h"
#include "sql/nodes.h"
#include "sql/statement.h"
#include "sql/token.h"

namespace qv::sql {
namespace {

// Turns one syntax tree node, and whatever hangs below it, into a string that mixes SQL keywords
// with prefix forms such as (Between a 1 5). The free functions at the end build a short-lived
// renderer around an Ast and call the entry method for the id or statement they were given. From
// there control recurses: statement and expr visit a node's variant, the overload for that
// alternative builds the text, and expressions, selects, windows and from terms call back into one
// another. The methods are const and share only the Ast reference, so they can be called in any
// order. No visited ids are recorded, so the ids must not form a cycle.
class CompactRenderer {
 public:
  explicit CompactRenderer(const Ast& ast) : ast_(ast) {}

  // Puts the quote style back around the stored text, so the rendering shows how a name was
  // quoted: the text a b with Quote::Bracket gives [a b]. A lookup that finds nothing returns a
  // marker, which lets the rest of the tree still render.
  std::string name(NameId id) const {
    const Name* n = ast_.name(id);
    if (n == nullptr) return "<bad name>";
    switch (n->quote) {
      case Quote::Bare: return n->text;
      case Quote::Double: return "\"" + n->text + "\"";
      case Quote::Bracket: return "[" + n->text + "]";
      case Quote::Backtick: return "`" + n->text + "`";
    }
    // Reached only when quote holds a value that has no case above; the text is then shown without
    // quotes.
    return n->text;
  }

  // The schema decides the shape: main and t give main.t, while an empty schema gives just t with
  // no dot.
  std::string qualified(const std::optional<NameId>& schema, NameId id) const {
    return schema ? name(*schema) + "." + name(id) : name(id);
  }

  std::string names(const std::vector<NameId>& ids) const {
    std::string out;
    // The separator goes in front of every item but the first, so an empty list gives an empty
    // string and no trailing comma has to be removed. The other list methods follow the same
    // pattern.
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + name(ids[i]);
    return out;
  }

  std::string exprs(const std::vector<ExprId>& ids) const {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + expr(ids[i]);
    return out;
  }

  // Numbers are printed from their stored bytes and not converted, so their spelling is kept.
  // String and blob literals get delimiters, which keeps the string '1' distinct from the integer
  // 1.
  std::string literal(const Literal& l) const {
    switch (l.kind) {
      case Literal::Kind::Null: return "NULL";
      case Literal::Kind::Boolean: return l.boolean ? "TRUE" : "FALSE";
      case Literal::Kind::Integer:
      case Literal::Kind::Float: return l.bytes;
      case Literal::Kind::String: return "'" + l.bytes + "'";
      case Literal::Kind::Blob: {
        std::string out = "x'";
        // The loop variable must be unsigned. With a signed char the byte 0xAB would be promoted
        // to a negative int, print as FFFFFFAB and be cut to FF by the small buffer.
        for (unsigned char c : l.bytes) {
          // Two hex digits plus the terminating zero; the 02 in the format keeps the leading zero,
          // so the byte 10 becomes 0A.
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02X", c);
          out += hex;
        }
        return out + "'";
      }
      case Literal::Kind::CurrentDate: return "CURRENT_DATE";
      case Literal::Kind::CurrentTime: return "CURRENT_TIME";
      case Literal::Kind::CurrentTimestamp: return "CURRENT_TIMESTAMP";
    }
    // Not reached by the kinds listed above; it gives the function a result for any other value.
    return "?";
  }

  // Ascending order adds no text. The NULLS part appears only when the term carries one, so a
  // missing choice stays distinct from an explicit NULLS FIRST or NULLS LAST.
  std::string order_terms(const std::vector<OrderTerm>& terms) const {
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const OrderTerm& t = terms[i];
      out += (i ? ", " : "") + expr(t.expr);
      if (t.order == SortOrder::Descending) out += " DESC";
      if (t.nulls) out += *t.nulls == NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
    }
    return out;
  }

  // Checks the index before reading the arena, so an id past the end becomes a marker in the text.
  // The visit then picks the expr_node overload by the alternative's type. Every overload has to
  // return std::string, because std::visit requires one result type for all alternatives.
  std::string expr(ExprId id) const {
    if (id.index >= ast_.exprs().size()) return "<bad expr>";
    const Expr& e = ast_.expr(id);
    return std::visit([&](const auto& node) { return expr_node(node); }, e.node);
  }

  std::string expr_node(const Literal& l) const { return literal(l); }
  // Shows the number, then the name if there is one: index 2 with a name x gives ?2=x, without a
  // name ?2.
  std::string expr_node(const Expr::Parameter& p) const {
    return "?" + std::to_string(p.index) + (p.name ? "=" + name(*p.name) : "");
  }
  // The database and table prefixes are tested separately, so c, t.c and main.t.c all come out
  // with exactly the parts the node holds.
  std::string expr_node(const Expr::Column& c) const {
    std::string out;
    if (c.database) out += name(*c.database) + ".";
    if (c.table) out += name(*c.table) + ".";
    return out + name(c.column);
  }
  std::string expr_node(const Expr::Star& s) const { return s.table ? name(*s.table) + ".*" : "*"; }
  // Operators are written in prefix form inside parentheses, so the grouping of the tree can be
  // read from the text without knowing operator precedence.
  std::string expr_node(const Expr::Unary& u) const {
    return "(" + std::string(unary_op_name(u.op)) + " " + expr(u.operand) + ")";
  }
  std::string expr_node(const Expr::Binary& b) const {
    return "(" + std::string(binary_op_name(b.op)) + " " + expr(b.left) + " " + expr(b.right) + ")";
  }
  std::string expr_node(const Expr::Collate& c) const {
    return "(Collate " + expr(c.operand) + " " + name(c.collation) + ")";
  }
  // The type is taken through the Ast's text lookup, not rebuilt from a parsed form.
  std::string expr_node(const Expr::Cast& c) const {
    return "(Cast " + expr(c.operand) + " type=" + std::string(ast_.text(c.declared)) + ")";
  }
  // Negation is joined to the operator's name without a space, so the pair reads as one word. The
  // optional escape expression is labelled, which sets it apart from the operand and the pattern.
  std::string expr_node(const Expr::Pattern& p) const {
    std::string out = "(" + std::string(p.negated ? "Not" : "") + std::string(name_of(p.op)) + " " +
                      expr(p.operand) + " " + expr(p.pattern);
    if (p.escape) out += " escape=" + expr(*p.escape);
    return out + ")";
  }
  std::string expr_node(const Expr::Between& b) const {
    // The std::string wrapper is needed: the conditional yields a char pointer, and a literal
    // cannot be added to a pointer. The same wrapper appears in the other overloads that choose a
    // prefix this way.
    return "(" + std::string(b.negated ? "NotBetween " : "Between ") + expr(b.operand) + " " + expr(b.low) + " " +
           expr(b.high) + ")";
  }
  // The right side shows which of three forms it has: (In a [1, 2]) for a list, (In a {SELECT b})
  // for a select and (In a table=main.t) for a table. An empty list still prints its brackets.
  std::string expr_node(const Expr::In& in) const {
    std::string out = "(" + std::string(in.negated ? "NotIn " : "In ") + expr(in.operand) + " ";
    if (const auto* list = std::get_if<InRhs::List>(&in.rhs.value)) {
      out += "[" + exprs(list->items) + "]";
    } else if (const auto* s = std::get_if<InRhs::Select>(&in.rhs.value)) {
      out += select(s->select);
    } else if (const auto* t = std::get_if<InRhs::Table>(&in.rhs.value)) {
      out += "table=" + qualified(t->database, t->table);
      // Arguments are optional as a whole: a table without them prints no parentheses, while a
      // present but empty list prints ().
      if (t->arguments) out += "(" + exprs(*t->arguments) + ")";
    }
    return out + ")";
  }
  std::string expr_node(const Expr::IsNull& n) const {
    return "(" + std::string(n.negated ? "NotNull " : "IsNull ") + expr(n.operand) + ")";
  }
  // The two flags are independent and build one of four words: Is, IsNot, IsDistinctFrom or
  // IsNotDistinctFrom. With both set, negated comes first.
  std::string expr_node(const Expr::Is& is) const {
    return "(Is" + std::string(is.negated ? "Not" : "") + std::string(is.distinct_from ? "DistinctFrom" : "") + " " +
           expr(is.left) + " " + expr(is.right) + ")";
  }
  // The base operand is present only in the form that compares against a value. Each branch has
  // its own parentheses, so (Case x (When 1 a) (Else b)) cannot be confused with a case that has
  // no operand.
  std::string expr_node(const Expr::Case& c) const {
    std::string out = "(Case";
    if (c.operand) out += " " + expr(*c.operand);
    for (const auto& [when, then] : c.branches) out += " (When " + expr(when) + " " + expr(then) + ")";
    if (c.otherwise) out += " (Else " + expr(*c.otherwise) + ")";
    return out + ")";
  }
  // Pieces follow SQL order: DISTINCT, arguments and ORDER BY inside the parentheses, then FILTER
  // and OVER after them.
  std::string expr_node(const Expr::Function& f) const {
    std::string out = name(f.name) + "(";
    if (f.distinct) out += "DISTINCT ";
    // Missing arguments mean the star form, as in count(*); an empty argument list is a different
    // node and prints as f().
    out += f.arguments ? exprs(*f.arguments) : "*";
    if (!f.order_by.empty()) out += " ORDER BY " + order_terms(f.order_by);
    out += ")";
    if (f.filter) out += " FILTER(" + expr(*f.filter) + ")";
    if (f.over) out += " OVER " + window(*f.over);
    return out;
  }
  std::string expr_node(const Expr::Exists& e) const {
    return "(" + std::string(e.negated ? "NotExists " : "Exists ") + select(e.select) + ")";
  }
  // No parentheses are added, because select already puts braces around its text.
  std::string expr_node(const Expr::Subquery& s) const { return select(s.select); }
  std::string expr_node(const Expr::RowValue& r) const { return "(Row " + exprs(r.items) + ")"; }
  // The message is optional, so an action without one prints its name alone and no trailing space.
  std::string expr_node(const Expr::Raise& r) const {
    return "(Raise " + std::string(name_of(r.action)) + (r.message ? " " + expr(*r.message) : "") + ")";
  }

  // The Preceding and Following bounds carry an expression, so they are taken from the variant
  // first. The remaining three have nothing but their kind, which the switch turns into words.
  std::string frame_bound(const FrameBound& b) const {
    if (const auto* p = std::get_if<FrameBound::Preceding>(&b.value)) return expr(p->expr) + " PRECEDING";
    if (const auto* f = std::get_if<FrameBound::Following>(&b.value)) return expr(f->expr) + " FOLLOWING";
    switch (b.kind()) {
      case FrameBound::Kind::UnboundedPreceding: return "UNBOUNDED PRECEDING";
      case FrameBound::Kind::CurrentRow: return "CURRENT ROW";
      case FrameBound::Kind::UnboundedFollowing: return "UNBOUNDED FOLLOWING";
      default: return "?";
    }
  }

  // Serves both an OVER clause and the definitions of a WINDOW clause. A window with bare_name set
  // prints only the name; any other is wrapped in parentheses even when it has no parts, so OVER w
  // and OVER (w) stay distinct.
  std::string window(WindowId id) const {
    if (id.index >= ast_.windows().size()) return "<bad window>";
    const Window& w = ast_.window(id);
    if (w.bare_name) return w.base ? name(*w.base) : "<no name>";
    std::string out;
    // Adds a space only when something was written before, so whichever part comes first sits
    // directly after the opening parenthesis.
    auto part = [&out](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
    if (w.base) part(name(*w.base));
    if (!w.partition_by.empty()) part("PARTITION BY " + exprs(w.partition_by));
    if (!w.order_by.empty()) part("ORDER BY " + order_terms(w.order_by));
    // The frame is spelled in the BETWEEN form whenever a unit is set, and a bound that is absent
    // shows as a question mark. For example, a start of CURRENT ROW with no end gives BETWEEN
    // CURRENT ROW AND ?.
    if (w.unit) {
      std::string frame = keywords(name_of(*w.unit));
      frame += " BETWEEN " + (w.start ? frame_bound(*w.start) : "?") + " AND " + (w.end ? frame_bound(*w.end) : "?");
      part(frame);
    }
    // NoOthers is treated as the default and adds no text. The test is separate from the frame
    // test, so an exclusion is shown even on a window that has no unit.
    if (w.exclude != FrameExclude::NoOthers) {
      part("EXCLUDE " + keywords(name_of(w.exclude)));
    }
    return "(" + out + ")";
  }

  // The text records whether the alias was written with AS: a AS b when explicit, a b when not.
  std::string result_columns(const std::vector<ResultColumn>& columns) const {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ResultColumn& c = columns[i];
      out += (i ? ", " : "") + expr(c.expr);
      if (c.alias) out += (c.alias_was_explicit ? " AS " : " ") + name(*c.alias);
    }
    return out;
  }

  // Renders the source and its decorations, but not the join operator or the join constraint.
  // Those are added by from_list, so a caller that passes a single term, such as the target of an
  // UPDATE, gets neither.
  std::string from_term(FromTermId id) const {
    if (id.index >= ast_.from_terms().size()) return "<bad term>";
    const FromTerm& t = ast_.from_term(id);
    std::string out;
    if (const auto* table = std::get_if<FromSource::Table>(&t.source.value)) {
      out = qualified(table->database, table->name);
      if (table->arguments) out += "(" + exprs(*table->arguments) + ")";
    } else if (const auto* sub = std::get_if<FromSource::Subquery>(&t.source.value)) {
      out = select(sub->select);
    } else if (const auto* join = std::get_if<FromSource::Join>(&t.source.value)) {
      // A parenthesised join goes back through from_list, and its own parentheses keep the nested
      // terms apart from the outer ones.
      out = "(" + from_list(join->items) + ")";
    }
    if (t.alias) out += " AS " + name(*t.alias);
    // The table is tested a second time because the alias has to come between the table name and
    // its index hint, as in t AS x INDEXED BY i.
    if (const auto* table = std::get_if<FromSource::Table>(&t.source.value)) {
      if (const auto* by = std::get_if<IndexHint::IndexedBy>(&table->indexed_by.value)) {
        out += " INDEXED BY " + name(by->index);
      } else if (table->indexed_by.kind() == IndexHint::Kind::NotIndexed) {
        out += " NOT INDEXED";
      }
    }
    return out;
  }

  // The result starts with a space, so it can be appended directly to a term. A constraint that is
  // neither ON nor USING gives an empty string.
  std::string constraint(const JoinConstraint& c) const {
    if (const auto* on = std::get_if<JoinConstraint::On>(&c.value)) return " ON " + expr(on->expr);
    if (const auto* u = std::get_if<JoinConstraint::Using>(&c.value)) return " USING (" + names(u->columns) + ")";
    return "";
  }

  std::string from_list(const std::vector<FromTermId>& items) const {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const FromTerm& t = ast_.from_term(items[i]);
      // The operator stored on a term links it to the term on its left, so the first term's
      // operator is not printed.
      if (i > 0) {
        // Indexed by the numeric value of t.join, so the entries must stay in the order of that
        // enum's values, and a new join kind needs an entry here. Value 3, for example, gives LEFT
        // JOIN.
        static constexpr const char* kJoins[] = {", ", " JOIN ", " CROSS JOIN ", " LEFT JOIN ", " RIGHT JOIN ",
                                                 " FULL JOIN "};
        std::string join = kJoins[static_cast<int>(t.join)];
        // The join text already begins with a space, so the prefix has none at its end: LEFT JOIN
        // becomes NATURAL LEFT JOIN with single spaces.
        if (t.natural) join = " NATURAL" + join;
        out += join;
      }
      out += from_term(items[i]) + constraint(t.constraint);
    }
    return out;
  }

  // Returns nothing when there is no clause, and otherwise ends in a space, so callers append
  // their first keyword directly. The recursive flag alone is enough to print the clause, even
  // with no table expressions.
  std::string with(const With& w) const {
    if (w.ctes.empty() && !w.recursive) return "";
    std::string out = w.recursive ? "WITH RECURSIVE " : "WITH ";
    for (std::size_t i = 0; i < w.ctes.size(); ++i) {
      const CommonTableExpr& c = w.ctes[i];
      out += (i ? ", " : "") + name(c.name);
      if (!c.columns.empty()) out += "(" + names(c.columns) + ")";
      out += " AS ";
      // Three states: no value prints nothing, true prints MATERIALIZED and false prints NOT
      // MATERIALIZED. The outer test asks whether a value exists, the inner one reads it.
      if (c.materialized) out += *c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
      out += select(c.select);
    }
    return out + " ";
  }

  // Handles one arm of a select, without ORDER BY or LIMIT, which belong to the whole select. A
  // VALUES body returns early; two rows give VALUES (1, 2), (3, 4).
  std::string core(SelectCoreId id) const {
    if (id.index >= ast_.cores().size()) return "<bad core>";
    const SelectCore& c = ast_.core(id);
    if (const auto* values = std::get_if<SelectBody::Values>(&c.body.value)) {
      std::string out = "VALUES ";
      for (std::size_t i = 0; i < values->rows.size(); ++i) out += (i ? ", (" : "(") + exprs(values->rows[i]) + ")";
      return out;
    }
    // std::get throws std::bad_variant_access if the body holds something else, so a new kind of
    // body has to be handled before this point.
    const auto& s = std::get<SelectBody::Select>(c.body.value);
    std::string out = "SELECT ";
    // DISTINCT and ALL are separate flags and are shown separately, so a plain select differs from
    // one that spells out ALL.
    if (s.distinct) out += "DISTINCT ";
    if (s.all) out += "ALL ";
    out += result_columns(s.columns);
    if (!s.from.empty()) out += " FROM " + from_list(s.from);
    if (s.filter) out += " WHERE " + expr(*s.filter);
    if (!s.group_by.empty()) out += " GROUP BY " + exprs(s.group_by);
    if (s.having) out += " HAVING " + expr(*s.having);
    if (!s.windows.empty()) {
      out += " WINDOW ";
      for (std::size_t i = 0; i < s.windows.size(); ++i) {
        out += (i ? ", " : "") + name(s.windows[i].first) + " AS " + window(s.windows[i].second);
      }
    }
    return out;
  }

  // The two parts are tested independently, each bringing its leading space, so an offset without
  // a limit is still visible.
  std::string limit(const std::optional<ExprId>& l, const std::optional<ExprId>& o) const {
    std::string out;
    if (l) out += " LIMIT " + expr(*l);
    if (o) out += " OFFSET " + expr(*o);
    return out;
  }

  // The braces mark where a select begins and ends, which matters when it sits inside an
  // expression or a from term. Compound arms are printed flat in stored order, and the ordering
  // and limit that follow them apply to the whole chain.
  std::string select(SelectId id) const {
    if (id.index >= ast_.selects().size()) return "<bad select>";
    const Select& s = ast_.select(id);
    std::string out = s.nested_from ? "{nested " : "{";
    out += with(s.with) + core(s.first);
    for (const auto& [op, c] : s.compounds) out += " " + keywords(name_of(op)) + " " + core(c);
    if (!s.order_by.empty()) out += " ORDER BY " + order_terms(s.order_by);
    return out + limit(s.limit, s.offset) + "}";
  }

  // Begins with a space when there is an action and is empty otherwise, so constraint methods can
  // append it without a test.
  static std::string conflict(const std::optional<ConflictAction>& a) {
    return a ? " ON CONFLICT " + keywords(name_of(*a)) : "";
  }
  // A variant name as the SQL words it stands for: "NoAction" is "NO ACTION".
  static std::string keywords(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      // A space goes before each capital except the first character, so two adjacent capitals are
      // split as well.
      if (i > 0 && c >= 'A' && c <= 'Z') out += ' ';
      // Subtracting 32 turns an ASCII lower case letter into its capital, 97 for a into 65 for A.
      // Other characters are copied unchanged, and the result does not depend on the locale.
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    return out;
  }

  // Like order_terms, but with an optional collation, which is printed before the direction.
  std::string indexed_columns(const std::vector<IndexedColumn>& columns) const {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const IndexedColumn& c = columns[i];
      out += (i ? ", " : "") + expr(c.expr);
      if (c.collation) out += " COLLATE " + name(*c.collation);
      if (c.order == SortOrder::Descending) out += " DESC";
      if (c.nulls) out += *c.nulls == NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
    }
    return out;
  }

  std::string assignments(const std::vector<Assignment>& list) const {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& [cols, value] = list[i];
      // A single column is printed bare, as in a = 1; any other count gets parentheses, as in (a,
      // b) = (Row 1, 2).
      out += (i ? ", " : "") + (cols.size() == 1 ? name(cols[0]) : "(" + names(cols) + ")") + " = " + expr(value);
    }
    return out;
  }

  static std::string fk_action(ForeignKeyAction a) { return keywords(name_of(a)); }

  std::string foreign_key(const ForeignKeyClause& fk) const {
    std::string out = name(fk.table);
    if (!fk.columns.empty()) out += "(" + names(fk.columns) + ")";
    // Items are printed in stored order, and a repeated action appears once for each time it is
    // stored. An item holds one alternative, so at most one of the three tests matches.
    for (const auto& item : fk.actions) {
      if (const auto* d = std::get_if<ForeignKeyClauseItem::OnDelete>(&item.value)) out += " ON DELETE " + fk_action(d->action);
      if (const auto* u = std::get_if<ForeignKeyClauseItem::OnUpdate>(&item.value)) out += " ON UPDATE " + fk_action(u->action);
      if (const auto* m = std::get_if<ForeignKeyClauseItem::Match>(&item.value)) out += " MATCH " + name(m->name);
    }
    // The outer test is for presence, so a stored false prints NOT DEFERRABLE and a missing value
    // prints nothing.
    if (fk.deferrable) out += *fk.deferrable ? " DEFERRABLE" : " NOT DEFERRABLE";
    if (fk.initially_deferred) out += " INITIALLY DEFERRED";
    return out;
  }

  // Picks the text by the alternative's type at compile time. The lambda names its return type
  // because some branches return a literal and others a string, while std::visit needs the same
  // type from all of them.
  std::string column_constraint(const ColumnConstraint& c) const {
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ColumnConstraint::PrimaryKey>) {
            // Here the conflict clause comes before AUTOINCREMENT; in table_constraint the order
            // is the reverse.
            return std::string("PRIMARY KEY") + (v.order == SortOrder::Descending ? " DESC" : "") +
                   conflict(v.on_conflict) + (v.autoincrement ? " AUTOINCREMENT" : "");
          } else if constexpr (std::is_same_v<T, ColumnConstraint::NotNull>) {
            return "NOT NULL" + conflict(v.on_conflict);
          } else if constexpr (std::is_same_v<T, ColumnConstraint::Null>) {
            return "NULL";
          } else if constexpr (std::is_same_v<T, ColumnConstraint::Unique>) {
            return "UNIQUE" + conflict(v.on_conflict);
          } else if constexpr (std::is_same_v<T, ColumnConstraint::Check>) {
            return "CHECK(" + expr(v.expr) + ")";
          } else if constexpr (std::is_same_v<T, ColumnConstraint::Default>) {
            return "DEFAULT " + expr(v.expr);
          } else if constexpr (std::is_same_v<T, ColumnConstraint::Collate>) {
            return "COLLATE " + name(v.collation);
          } else if constexpr (std::is_same_v<T, ColumnConstraint::References>) {
            // The last branch takes whatever alternative is left, a generated column. A new
            // alternative would land there too and would compile only if it had the members that
            // branch uses.
            return "REFERENCES " + foreign_key(v.clause);
          } else {
            return "AS (" + expr(v.expr) + ")" + (v.stored ? " STORED" : " VIRTUAL") + (v.bad_storage ? " BAD" : "");
          }
        },
        c.value);
  }

  // The type is labelled with type= so that it cannot be read as part of the name or of a
  // constraint; a column without one prints no label.
  std::string column_def(const ColumnDef& c) const {
    std::string out = name(c.name);
    if (c.declared_type) out += " type=" + *c.declared_type;
    // A constraint's name is stored beside it, not in it, so the CONSTRAINT prefix is written here
    // and column_constraint deals only with the body.
    for (const auto& [cname, constraint] : c.constraints) {
      out += " ";
      if (cname) out += "CONSTRAINT " + name(*cname) + " ";
      out += column_constraint(constraint);
    }
    // A failure recorded on the column is shown in quotes at the end, so two columns that differ
    // only in it render differently.
    if (c.deferred_failure) out += " deferred=\"" + std::string(*c.deferred_failure) + "\"";
    return out;
  }

  std::string table_constraint(const TableConstraint& c) const {
    if (const auto* pk = std::get_if<TableConstraint::PrimaryKey>(&c.value)) {
      return "PRIMARY KEY (" + indexed_columns(pk->columns) + ")" + (pk->autoincrement ? " AUTOINCREMENT" : "") +
             conflict(pk->on_conflict);
    }
    if (const auto* u = std::get_if<TableConstraint::Unique>(&c.value)) {
      return "UNIQUE (" + indexed_columns(u->columns) + ")" + conflict(u->on_conflict);
    }
    if (const auto* ch = std::get_if<TableConstraint::Check>(&c.value)) {
      return "CHECK(" + expr(ch->expr) + ")" + conflict(ch->on_conflict);
    }
    // The three tests above leave the foreign key; std::get throws if the variant holds anything
    // else.
    const auto& fk = std::get<TableConstraint::ForeignKey>(c.value);
    return "FOREIGN KEY (" + names(fk.columns) + ") REFERENCES " + foreign_key(fk.clause);
  }

  // Formats a pair of offsets with a leading space, so 3 and 9 give @3-9.
  static std::string span_of(std::uint32_t start, std::uint32_t end) {
    return " @" + std::to_string(start) + "-" + std::to_string(end);
  }

  // Shows which limiting clause was recorded and its span. It is extra information and not SQL, so
  // it is labelled and the callers put it last.
  std::string limited(const std::optional<std::pair<LimitClause, Span>>& at) const {
    if (!at) return "";
    return std::string(" limited_at=") + std::string(name_of(at->first)) + span_of(at->second.start, at->second.end);
  }

  std::string returning(const std::vector<ResultColumn>& r) const {
    return r.empty() ? "" : " RETURNING " + result_columns(r);
  }

  // Overload resolution on the alternative's type selects the statement_node. Trigger bodies and
  // EXPLAIN come back through here for the statements nested in them.
  std::string statement(const ParsedStatement& s) const {
    return std::visit([&](const auto& node) { return statement_node(node); }, s.node);
  }

  std::string statement_node(const ParsedStatement::Empty&) const { return "Empty"; }
  std::string statement_node(const ParsedStatement::Select& s) const { return select(s.select); }
  std::string statement_node(const Box<Insert>& box) const {
    const Insert& i = *box;
    // The text from with is either empty or ends in a space, so the keyword can follow at once.
    std::string out = with(i.with) + "INSERT";
    if (i.on_conflict) out += " OR " + keywords(name_of(*i.on_conflict));
    out += " INTO " + qualified(i.database, i.table);
    if (i.alias) out += " AS " + name(*i.alias);
    if (!i.columns.empty()) out += " (" + names(i.columns) + ")";
    // A source that is not a select is rendered as DEFAULT VALUES.
    if (const auto* s = std::get_if<InsertSource::Select>(&i.source.value)) {
      out += " " + select(s->select);
    } else {
      out += " DEFAULT VALUES";
    }
    // Several upsert clauses can follow one insert and are printed in stored order. The first
    // WHERE belongs to the conflict target, the later one to the update.
    for (const Upsert& u : i.upserts) {
      out += " ON CONFLICT";
      if (!u.target.empty()) out += " (" + indexed_columns(u.target) + ")";
      if (u.target_filter) out += " WHERE " + expr(*u.target_filter);
      // Without do_update the assignments and the second filter are not looked at.
      if (!u.do_update) {
        out += " DO NOTHING";
      } else {
        out += " DO UPDATE SET " + assignments(u.assignments);
        if (u.filter) out += " WHERE " + expr(*u.filter);
      }
    }
    return out + returning(i.returning);
  }
  std::string statement_node(const Box<Update>& box) const {
    const Update& u = *box;
    std::string out = with(u.with) + "UPDATE";
    if (u.on_conflict) out += " OR " + keywords(name_of(*u.on_conflict));
    out += " " + from_term(u.target) + " SET " + assignments(u.assignments);
    if (!u.from.empty()) out += " FROM " + from_list(u.from);
    if (u.filter) out += " WHERE " + expr(*u.filter);
    // RETURNING is printed before ORDER BY and LIMIT, here and in the DELETE overload, so text
    // compared against this rendering has to use the same order.
    out += returning(u.returning);
    if (!u.order_by.empty()) out += " ORDER BY " + order_terms(u.order_by);
    return out + limit(u.limit, u.offset) + limited(u.limited_at);
  }
  std::string statement_node(const Box<Delete>& box) const {
    const Delete& d = *box;
    std::string out = with(d.with) + "DELETE FROM " + from_term(d.target);
    if (d.filter) out += " WHERE " + expr(*d.filter);
    out += returning(d.returning);
    if (!d.order_by.empty()) out += " ORDER BY " + order_terms(d.order_by);
    return out + limit(d.limit, d.offset) + limited(d.limited_at);
  }
  // A table made from a select returns early; only the column form has constraints and the
  // trailing table options.
  std::string statement_node(const ParsedStatement::CreateTable& c) const {
    std::string out = std::string("CREATE ") + (c.temporary ? "TEMP " : "") + "TABLE " +
                      (c.if_not_exists ? "IF NOT EXISTS " : "") + qualified(c.database, c.name);
    if (const auto* as = std::get_if<TableBody::AsSelect>(&c.body.value)) return out + " AS " + select(as->select);
    const auto& cols = std::get<TableBody::Columns>(c.body.value);
    std::string items;
    // The separator depends on whether items is still empty, not on an index, because columns and
    // table constraints share one comma-separated list across two loops.
    for (const ColumnDef& col : cols.columns) items += (items.empty() ? "" : ", ") + column_def(col);
    for (const auto& [cname, constraint] : cols.constraints) {
      items += (items.empty() ? "" : ", ") + (cname ? "CONSTRAINT " + name(*cname) + " " : "") +
               table_constraint(constraint);
    }
    out += " (" + items + ")";
    if (cols.without_rowid) out += " WITHOUT ROWID";
    if (cols.strict) out += " STRICT";
    return out;
  }
  std::string statement_node(const ParsedStatement::CreateIndex& c) const {
    // Starting from a std::string lets the conditional char pointers be appended; two of them
    // could not be added to each other.
    std::string out = std::string("CREATE ") + (c.unique ? "UNIQUE " : "") + "INDEX " +
                      (c.if_not_exists ? "IF NOT EXISTS " : "") + qualified(c.database, c.name) + " ON " +
                      name(c.table);
    if (c.using_method) out += " USING " + name(*c.using_method);
    out += " (" + indexed_columns(c.columns) + ")";
    if (!c.settings.empty()) out += " WITH " + texts(c.settings);
    if (c.filter) out += " WHERE " + expr(*c.filter);
    return out;
  }
  // Joins raw texts with a bar inside brackets. An empty list gives [], which is why the index
  // overload tests for settings first, while the virtual table overload prints the brackets in any
  // case.
  static std::string texts(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "|" : "") + list[i];
    return out + "]";
  }
  std::string statement_node(const ParsedStatement::CreateView& c) const {
    std::string out = std::string("CREATE ") + (c.temporary ? "TEMP " : "") + "VIEW " +
                      (c.if_not_exists ? "IF NOT EXISTS " : "") + qualified(c.database, c.name);
    if (!c.columns.empty()) out += "(" + names(c.columns) + ")";
    return out + " AS " + select(c.select);
  }
  std::string statement_node(const ParsedStatement::CreateTrigger& c) const {
    std::string out = std::string("CREATE ") + (c.temporary ? "TEMP " : "") + "TRIGGER " +
                      (c.if_not_exists ? "IF NOT EXISTS " : "") + qualified(c.database, c.name);
    if (c.time) {
      out += " " + keywords(name_of(*c.time));
    }
    // UPDATE is taken from the variant because it may carry columns; with none, the OF part is
    // left out. The other events are told apart by kind, where anything but Delete prints INSERT.
    if (const auto* u = std::get_if<TriggerEvent::Update>(&c.event.value)) {
      out += " UPDATE";
      if (!u->columns.empty()) out += " OF " + names(u->columns);
    } else {
      out += c.event.kind() == TriggerEvent::Kind::Delete ? " DELETE" : " INSERT";
    }
    out += " ON " + qualified(c.table_database, c.table);
    if (c.for_each_row) out += " FOR EACH ROW";
    if (c.when) out += " WHEN " + expr(*c.when);
    out += " BEGIN";
    // Each body statement is rendered in full by statement and closed with a semicolon, so a body
    // of one delete reads BEGIN DELETE FROM t; END.
    for (const ParsedStatement& s : c.body) out += " " + statement(s) + ";";
    return out + " END";
  }
  std::string statement_node(const ParsedStatement::CreateVirtualTable& c) const {
    return std::string("CREATE VIRTUAL TABLE ") + (c.if_not_exists ? "IF NOT EXISTS " : "") +
           qualified(c.database, c.name) + " USING " + name(c.module) + " " + texts(c.arguments);
  }
  // The conditional supplies the space before the name in both cases.
  std::string statement_node(const ParsedStatement::Drop& d) const {
    return "DROP " + keywords(name_of(d.kind)) + (d.if_exists ? " IF EXISTS " : " ") +
           qualified(d.database, d.name);
  }
  std::string statement_node(const ParsedStatement::AlterTable& a) const {
    std::string out = "ALTER TABLE " + qualified(a.database, a.table) + " ";
    // Each action is rendered by type, the final branch being the dropped constraint. SET NOT NULL
    // and ADD CHECK also print the span they store, so the same action at another position renders
    // differently.
    return out + std::visit(
                     [&](const auto& v) -> std::string {
                       using T = std::decay_t<decltype(v)>;
                       if constexpr (std::is_same_v<T, AlterAction::RenameTo>) {
                         return "RENAME TO " + name(v.name);
                       } else if constexpr (std::is_same_v<T, AlterAction::RenameColumn>) {
                         return "RENAME COLUMN " + name(v.from) + " TO " + name(v.to);
                       } else if constexpr (std::is_same_v<T, AlterAction::AddColumn>) {
                         return "ADD COLUMN " + column_def(v.column);
                       } else if constexpr (std::is_same_v<T, AlterAction::DropColumn>) {
                         return "DROP COLUMN " + name(v.column);
                       } else if constexpr (std::is_same_v<T, AlterAction::SetNotNull>) {
                         return "ALTER COLUMN " + name(v.column) + " SET NOT NULL" + span_of(v.start, v.end);
                       } else if constexpr (std::is_same_v<T, AlterAction::DropNotNull>) {
                         return "ALTER COLUMN " + name(v.column) + " DROP NOT NULL";
                       } else if constexpr (std::is_same_v<T, AlterAction::AddCheck>) {
                         return "ADD " + (v.name ? "CONSTRAINT " + name(*v.name) + " " : std::string()) + "CHECK(" +
                                expr(v.expr) + ")" + span_of(v.start, v.end);
                       } else {
                         return "DROP CONSTRAINT " + name(v.name);
                       }
                     },
                     a.action.value);
  }
  std::string statement_node(const ParsedStatement::Begin& b) const {
    return "BEGIN" + (b.behaviour ? " " + keywords(name_of(*b.behaviour)) : std::string());
  }
  std::string statement_node(const ParsedStatement::Commit&) const { return "COMMIT"; }
  // With a savepoint the text is ROLLBACK TO s; without one it is the bare keyword.
  std::string statement_node(const ParsedStatement::Rollback& r) const {
    return "ROLLBACK" + (r.savepoint ? " TO " + name(*r.savepoint) : "");
  }
  std::string statement_node(const ParsedStatement::Savepoint& s) const { return "SAVEPOINT " + name(s.name); }
  std::string statement_node(const ParsedStatement::Release& r) const { return "RELEASE " + name(r.name); }
  std::string statement_node(const ParsedStatement::Pragma& p) const {
    std::string out = "PRAGMA " + qualified(p.database, p.name);
    if (const auto* v = std::get_if<PragmaValue::Value>(&p.value.value)) out += " = " + expr(v->expr);
    if (const auto* n = std::get_if<PragmaValue::Name>(&p.value.value)) out += "(" + name(n->name) + ")";
    return out;
  }
  std::string statement_node(const ParsedStatement::Attach& a) const {
    return "ATTACH " + expr(a.file) + " AS " + expr(a.schema) + (a.key ? " KEY " + expr(*a.key) : "");
  }
  std::string statement_node(const ParsedStatement::Detach& d) const { return "DETACH " + expr(d.schema); }
  std::string statement_node(const ParsedStatement::Vacuum& v) const {
    // The database and the target file are independent, so any of the four combinations can
    // appear.
    return "VACUUM" + (v.database ? " " + name(*v.database) : "") + (v.into ? " INTO " + expr(*v.into) : "");
  }
  std::string statement_node(const ParsedStatement::Analyze& a) const {
    // The database is read only when a name is present, so a database without a name is not shown.
    // REINDEX works the same way.
    return "ANALYZE" + (a.name ? " " + qualified(a.database, *a.name) : "");
  }
  std::string statement_node(const ParsedStatement::Reindex& r) const {
    return "REINDEX" + (r.name ? " " + qualified(r.database, *r.name) : "");
  }
  std::string statement_node(const ParsedStatement::Explain& e) const {
    // An inner statement that is not set prints as a question mark and is not dereferenced.
    return std::string("EXPLAIN ") + (e.query_plan ? "QUERY PLAN " : "") + (e.inner ? statement(*e.inner) : "?");
  }

 private:
  // Held by reference and not owned, so the Ast must outlive the renderer.
  const Ast& ast_;
};

}  // namespace

// The temporary renderer lives until the call has returned, and the result is a string of its own
// that does not refer to the tree. Rendering starts at the given id, so a single subtree can be
// printed alone.
std::string compact_rendering(const Ast& ast, ExprId id) { return CompactRenderer(ast).expr(id); }
std::string compact_rendering(const Ast& ast, SelectId id) { return CompactRenderer(ast).select(id); }
std::string compact_rendering(const Ast& ast, WindowId id) { return CompactRenderer(ast).window(id); }
std::string compact_rendering(const Ast& ast, FromTermId id) { return CompactRenderer(ast).from_term(id); }
// The statement is passed next to the Ast because it is not looked up by id; the ids inside it
// must belong to this same Ast.
std::string compact_rendering(const Ast& ast, const ParsedStatement& statement) {
  return CompactRenderer(ast).statement(statement);
}

}  // namespace qv::sql
