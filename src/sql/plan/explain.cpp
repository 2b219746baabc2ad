// EXPLAIN QUERY PLAN: the lines of a plan, in SQLite's wording, built from the
// plan alone. Subquery expressions and the arms of a merged compound are not
// planned inside the outer plan; they are planned here to be described.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "sql/bound/bound_utilities.h"
#include "sql/bound/column_use.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/select_plan.h"
#include "sql/plan/terms.h"
#include "sql/plan/tree.h"
#include "sql/rewrite/rewrite.h"
#include <functional>

namespace qv::sql {
namespace {

using Lines = std::vector<ExplainLine>;

// The depth saturates at 65535 before it is narrowed to 16 bits, so a very deep plan cannot wrap
// round to a shallow indent.
void line(Lines& out, std::string text, std::size_t depth) {
  const std::size_t capped = std::min<std::size_t>(depth, std::numeric_limits<std::uint16_t>::max());
  out.push_back({std::move(text), static_cast<std::uint16_t>(capped)});
}

// The return after the switch covers a value outside the four enumerators, for which control would
// otherwise run off the end of the function.
const char* operator_name(CompoundOp op) {
  switch (op) {
    case CompoundOp::Union: return "UNION";
    case CompoundOp::UnionAll: return "UNION ALL";
    case CompoundOp::Intersect: return "INTERSECT";
    case CompoundOp::Except: return "EXCEPT";
  }
  return "UNION";
}

// Invalid UTF-8 bytes become U+FFFD.
std::string valid_text(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The high bits of the lead byte give the sequence length: 110 means two bytes, 1110 three and
    // 11110 four. A stray continuation byte or a byte from 0xF8 up gets length 0, which marks it
    // invalid.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end of the string first, because the loop below and the
    // second-byte tests read ahead of i.
    bool ok = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok && length > 1) {
      // Overlong forms and surrogates are not valid either.
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      if (length == 2) ok = c >= 0xC2;
      if (length == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      // The four-byte form is also capped at U+10FFFF: F4 90 80 80 would decode to 0x110000 and is
      // refused.
      if (length == 4) ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(bytes, i, length);
      i += length;
    } else {
      // One byte is replaced and decoding resumes at the next, so a valid character after a broken
      // sequence is kept. A string that ends in the truncated pair E2 82 yields two replacement
      // characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A compound is numbered by the serial of its last arm, a single select by its own. The same
// number appears in "(subquery-N)" labels and in SUBQUERY lines, so both must come from here.
std::uint32_t subquery_number(const BoundSelect& select) {
  return select.compounds.empty() ? select.serial : select.compounds.back().select.serial;
}

// The row count is tested before the anonymous label, so an unnamed VALUES of three rows reads
// "3-ROW VALUES CLAUSE" and a VALUES of one row can still become "(subquery-N)". An alias may hold
// arbitrary bytes and is passed through valid_text.
std::string source_label(const BoundSource& source) {
  if (const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows)) {
    if (sub->select && sub->select->values.size() >= 2) {
      return std::to_string(sub->select->values.size()) + "-ROW VALUES CLAUSE";
    }
    if (sub->select && source.derived.anonymous) return "(subquery-" + std::to_string(subquery_number(*sub->select)) + ")";
  }
  return valid_text(source.alias);
}

// The result points into select.sources and is null when no source has the id.
const BoundSource* bound_source(const BoundSelect& select, SourceId id) {
  for (const BoundSource& source : select.sources) {
    if (source.id == id) return &source;
  }
  return nullptr;
}

// A schema-qualified name wins. Otherwise the bound source supplies the label, and the planned
// alias is the fallback when the bound select has no source with that id.
std::string planned_name(const PhysicalPlan& plan, const PlannedSource& planned) {
  if (planned.schema) return *planned.schema + "." + planned.alias;
  if (const BoundSource* source = bound_source(plan.select, planned.id)) return source_label(*source);
  return planned.alias;
}

// A null table is accepted because AccessPath::describe has none to pass on; index_terms then
// labels its key columns "?".
const IndexInfo* index_named(const TableInfo* table, const std::string& name) {
  if (table == nullptr) return nullptr;
  for (const IndexInfo& index : table->indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

// Builds the text in the parentheses of a SEARCH line: equality on the first `equal` key columns,
// then a range on the key column that follows them. For an index on (a, b) with equal = 1 and a
// lower bound, both ascending, the result is "a=? AND b>?".
std::string index_terms(const std::string& name, const TableInfo* table, std::size_t equal, bool lower, bool upper) {
  const IndexInfo* index = index_named(table, name);
  auto label = [&](std::size_t i) -> std::string {
    if (index != nullptr && i < index->columns.size()) {
      const IndexColumnInfo& key = index->columns[i];
      // A key without a plain column is an indexed expression and has no column name to print.
      if (!key.plain_column()) return "<expr>";
      if (*key.plain_column() < table->columns.size()) return table->columns[*key.plain_column()].name;
    }
    return "?";
  };
  std::string out;
  for (std::size_t i = 0; i < equal; ++i) {
    if (i > 0) out += " AND ";
    out += label(i) + "=?";
  }
  if (lower || upper) {
    if (equal > 0) out += " AND ";
    // The label is taken at position `equal`, one past the last equality column, since that is the
    // key the range applies to.
    const std::string c = label(equal);
    // The bounds are in the index's order: on a descending key the lower one caps the values.
    if (index != nullptr && equal < index->columns.size() && index->columns[equal].descending) std::swap(lower, upper);
    // With both bounds present the swap above changes nothing. It matters for a single bound: a
    // lower bound alone on a descending b prints "b<?".
    if (lower && upper) {
      out += c + ">? AND " + c + "<?";
    } else {
      out += c + (lower ? ">?" : "<?");
    }
  }
  return out;
}

std::string search_text(const std::string& name, const std::string& index, bool covering, const std::string& terms) {
  return "SEARCH " + name + " USING " + (covering ? "COVERING INDEX " : "INDEX ") + index + " (" + terms + ")";
}

// Declared ahead because the description is recursive: subquery expressions and derived sources
// lead back to describe_node for plans of their own.
void describe_node(const PhysicalPlan& plan, std::size_t depth, Lines& out);
void describe_core(const PhysicalPlan& plan, std::size_t depth, Lines& out);

// Finds the subqueries in root first and then in list, in the order a parent-first walk meets
// them, and describes each id once. A subquery block is planned here with the levers of the outer
// plan, and its lines go one level below its heading.
Lines subquery_expression_lines(const BoundExpr* root, const std::vector<const BoundExpr*>& list, Levers levers,
                                std::size_t depth) {
  struct Found {
    const BoundExpr::Subquery* node;
    bool in_root;
  };
  std::vector<Found> found;
  const std::function<void(const BoundExpr&, bool)> collect = [&](const BoundExpr& expr, bool in_root) {
    if (const auto* subquery = expr.as<BoundExpr::Subquery>()) found.push_back({subquery, in_root});
    for (const BoundExpr* child : expr.children()) collect(*child, in_root);
  };
  if (root != nullptr) collect(*root, true);
  for (const BoundExpr* expr : list) collect(*expr, false);
  std::vector<std::uint64_t> root_ids;
  // Ids are compared rather than nodes, as one subquery can turn up as several nodes in the
  // expressions.
  for (const Found& f : found) {
    if (f.in_root) root_ids.push_back(f.node->id);
  }
  Lines out;
  std::vector<std::uint64_t> seen;
  for (const Found& f : found) {
    // A repeated id or a node without a block adds no lines.
    if (std::find(seen.begin(), seen.end(), f.node->id) != seen.end() || !f.node->block) continue;
    seen.push_back(f.node->id);
    const BoundSelect& block = *f.node->block;
    std::string text = block.correlations.empty() ? "" : "CORRELATED ";
    // An IN subquery is a LIST, and the other kinds share the word SCALAR.
    text += f.node->kind == SubqueryKind::In ? "LIST" : "SCALAR";
    text += " SUBQUERY " + std::to_string(subquery_number(block));
    line(out, std::move(text), depth);
    describe_node(plan::plan_select_with(block, levers), depth + 1, out);
    // The filter line is given to an IN subquery found in root, which describe_core sets to the
    // WHERE filter. An IN that appears just in a result column or in HAVING gets none.
    if (f.node->kind == SubqueryKind::In &&
        std::find(root_ids.begin(), root_ids.end(), f.node->id) != root_ids.end()) {
      line(out, "CREATE BLOOM FILTER", depth + 1);
    }
  }
  return out;
}

void append(Lines& out, Lines more) {
  for (ExplainLine& l : more) out.push_back(std::move(l));
}

// The automatic-index keys of a source read by hash lookup on equality keys.
std::optional<std::string> hash_keys(const PhysicalPlan& plan, std::size_t p) {
  // Returns the key text, or nothing when the source is not read by hash lookup. source_lines then
  // uses the access path's own description.
  const PlannedSource& planned = plan.sources[p];
  if (plan.levers.has(Levers::kNoHashJoins)) return std::nullopt;
  // A scanned table needs an earlier source to supply the key values, hence p >= 1, and virtual
  // tables are left out by the kind test.
  const bool scan = planned.access.kind() == AccessPath::Kind::FullScan && p >= 1 && planned.table &&
                    planned.table->kind == TableKind::Table;
  const auto* sub = planned.access.as<AccessPath::Subquery>();
  // Besides scanned tables, a derived subquery qualifies if it is uncorrelated.
  if (!scan && (sub == nullptr || sub->correlated)) return std::nullopt;
  if (planned.join == JoinKind::Right || planned.join == JoinKind::Full) return std::nullopt;
  // The source's own join constraint takes precedence, and the filter pushed down to position p is
  // looked at just when there is no constraint. The two are not combined.
  const BoundExpr* condition = planned.constraint ? planned.constraint.get()
                               : p < plan.source_filters.size() ? plan.source_filters[p].get()
                                                                 : nullptr;
  if (condition == nullptr) return std::nullopt;
  // The other side must read something, so a comparison with a constant is no key. Sources of this
  // plan must come before position p, while an id that is not among them counts as available. With
  // t1 at 0 and t2 at 1, t2.a = t1.b gives t2 the key "a=?".
  auto other_side_fits = [&](const BoundExpr& other) {
    const std::vector<SourceId> read = plan::sources_read(other);
    if (read.empty()) return false;
    return std::all_of(read.begin(), read.end(), [&](SourceId id) {
      for (std::size_t q = 0; q < plan.sources.size(); ++q) {
        if (plan.sources[q].id == id) return q < p;
      }
      return true;
    });
  };
  // A source without table information, such as a derived subquery, has its key column shown as
  // "?".
  auto column_name = [&](const BoundExpr::Column& column) -> std::string {
    if (planned.table && column.column < planned.table->columns.size()) {
      return planned.table->columns[column.column].name;
    }
    return "?";
  };
  const BoundExprList terms = plan::conjunction(*condition);
  std::vector<std::string> left_keys;
  std::vector<std::string> right_keys;
  for (const BoundExpr& term : terms) {
    const auto* compare = term.as<BoundExpr::Compare>();
    // The condition is split at its top-level ANDs, so an equality inside an OR or a range
    // comparison contributes no key.
    if (compare == nullptr || compare->op != BinaryOp::Equal) continue;
    // A key of this source: its column, or an expression of its columns alone.
    auto key_name = [&](const BoundExpr& side) -> std::optional<std::string> {
      if (const auto* column = side.as<BoundExpr::Column>()) {
        if (column->source == planned.id) return column_name(*column) + "=?";
        return std::nullopt;
      }
      const std::vector<SourceId> read = plan::sources_read(side);
      // An expression key must read this source and nothing else. One that holds a subquery is
      // refused.
      if (read.size() != 1 || read[0] != planned.id || plan::holds_subquery(side)) return std::nullopt;
      return std::string("<expr>=?");
    };
    // The left side is tried first, so a term adds at most one key. The side that matched decides
    // which list the key joins, and that affects the printed order.
    if (auto key = key_name(*compare->left); key && other_side_fits(*compare->right)) {
      left_keys.push_back(std::move(*key));
    } else if (auto key = key_name(*compare->right); key && other_side_fits(*compare->left)) {
      right_keys.push_back(std::move(*key));
    }
  }
  // Keys found on the left keep the order of their terms, and those found on the right follow in
  // reverse. For a = x.p AND x.q = b AND x.r = c the text is "a=? AND c=? AND b=?".
  std::reverse(right_keys.begin(), right_keys.end());
  for (std::string& key : right_keys) left_keys.push_back(std::move(key));
  if (left_keys.empty()) return std::nullopt;
  std::string keys;
  for (const std::string& key : left_keys) keys += (keys.empty() ? "" : " AND ") + key;
  return keys;
}

// Lines are produced at depth 0 in plan order, and callers shift them with indent. A source read
// by hash lookup takes two lines, any other takes one.
Lines source_lines(const PhysicalPlan& plan) {
  Lines out;
  for (std::size_t p = 0; p < plan.sources.size(); ++p) {
    const PlannedSource& planned = plan.sources[p];
    const std::string name = planned_name(plan, planned);
    const std::string left_join = p >= 1 && planned.join == JoinKind::Left ? " LEFT-JOIN" : "";
    // The hash lookup is tested before the access path is described, because the path itself still
    // says SCAN for such a source.
    if (const auto keys = hash_keys(plan, p)) {
      line(out, "BLOOM FILTER ON " + name + " (" + *keys + ")", 0);
      line(out, "SEARCH " + name + " USING AUTOMATIC COVERING INDEX (" + *keys + ")" +
                    (planned.join == JoinKind::Left ? " LEFT-JOIN" : ""),
           0);
      continue;
    }
    line(out, planned.access.describe_over(name, planned.table.get()) + left_join, 0);
  }
  return out;
}

// The order GROUP BY, ORDER BY, DISTINCT is fixed by the order of these tests. A tree is left out
// when the plan already delivers rows in the order that step needs.
Lines temp_tree_lines(const PhysicalPlan& plan) {
  Lines out;
  if (plan.grouping == Grouping::GroupBy && !plan.groups_in_order) line(out, "USE TEMP B-TREE FOR GROUP BY", 0);
  if (plan.sorts_for_order_by) line(out, "USE TEMP B-TREE FOR ORDER BY", 0);
  if (plan.select.distinct && !plan.distinct_in_order) line(out, "USE TEMP B-TREE FOR DISTINCT", 0);
  return out;
}

// The sum of the two depths goes through line, which caps it again.
void indent(Lines& out, const Lines& lines, std::size_t depth) {
  for (const ExplainLine& l : lines) line(out, l.text, l.depth + depth);
}

// The min() or max() line that replaces the first source line, if the select is such a lookup.
std::optional<std::string> min_max_line(const PhysicalPlan& plan) {
  const BoundSelect& select = plan.select;
  // Just a lone aggregate over a single source without GROUP BY can be answered from one end of an
  // index.
  if (select.aggregates.size() != 1 || !select.group_by.empty() || select.sources.empty() || plan.sources.size() != 1) {
    return std::nullopt;
  }
  const BoundAggregate& aggregate = select.aggregates.front();
  // DISTINCT, or an argument count other than one, keeps the ordinary scan line.
  if ((aggregate.func != AggregateFunction::Min && aggregate.func != AggregateFunction::Max) || aggregate.distinct ||
      aggregate.arguments.size() != 1) {
    return std::nullopt;
  }
  const PlannedSource& planned = plan.sources.front();
  const auto* index_path = planned.access.as<AccessPath::Index>();
  // The access path must be a full scan or an index walked without seeks. If the plan already
  // seeks, its own SEARCH line stands.
  if (planned.access.kind() != AccessPath::Kind::FullScan && (index_path == nullptr || index_path->seeks())) {
    return std::nullopt;
  }
  const std::string name = source_label(select.sources.front());
  const auto* column = aggregate.arguments.front().as<BoundExpr::Column>();
  const TableInfo* table = planned.table.get();
  // A column that is the table's rowid alias is excluded here, so max(id) on an INTEGER PRIMARY
  // KEY id ends at the plain "SEARCH t" below.
  if (column != nullptr && table != nullptr && column->source == planned.id && table->rowid_alias != column->column) {
    if (const IndexInfo* index = plan::index_led_by(table->indexes, column->column)) {
      // Covering is judged by what the whole select reads from the source, not by the aggregate's
      // argument alone.
      const ColumnUse use = select.columns_read(planned.id);
      const bool covering = !use.every_column && plan::index_covers_slots(use.columns, *table, *index);
      return "SEARCH " + name + (covering ? " USING COVERING INDEX " : " USING INDEX ") + index->name;
    }
  }
  // Also reached when the argument is an expression or a column that leads no index.
  return "SEARCH " + name;
}

// Writes the blocks for derived sources ahead of the lines that scan them. Sources are visited in
// the order of the bound select, not in plan order, and paired with the planned ones by id.
void subquery_source_blocks(const PhysicalPlan& plan, std::size_t depth, Lines& out) {
  const BoundSelect& select = plan.select;
  std::vector<std::string> materialized_names;
  for (std::size_t i = 0; i < select.sources.size(); ++i) {
    const BoundSource& source = select.sources[i];
    const PlannedSource* planned = nullptr;
    for (const PlannedSource& candidate : plan.sources) {
      if (candidate.id == source.id) planned = &candidate;
    }
    if (planned == nullptr) continue;
    const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows);
    // A VALUES source of several rows gets no block, as its scan line already names it through
    // source_label.
    if (sub != nullptr && sub->select && sub->select->values.size() > 1) continue;
    const DerivedNote& derived = source.derived;
    // An explicit hint decides; without one, a CTE used more than once is materialized. With a
    // hint of false and three uses it is not.
    const bool materialized = derived.cte && (derived.materialized == true || (!derived.materialized && derived.uses > 1));
    bool coroutine = false;
    if (!materialized) {
      // A RIGHT or FULL join on the first source forces MATERIALIZE for the sources that follow as
      // well, not just for the first.
      const JoinKind first = select.sources.front().join;
      if (first == JoinKind::Right || first == JoinKind::Full) {
        coroutine = false;
      } else if (i == 0) {
        coroutine = true;
      } else {
        // A later source stays a co-routine just when the joins up to it are comma or inner and
        // the sources before it are tables. In FROM t, (SELECT ...) the subquery is a CO-ROUTINE;
        // after another derived source it becomes MATERIALIZE.
        coroutine = true;
        for (std::size_t j = 0; j <= i; ++j) {
          const JoinKind join = select.sources[j].join;
          if (join != JoinKind::Comma && join != JoinKind::Inner) coroutine = false;
          if (j < i && select.sources[j].rows_kind() != BoundSource::RowsKind::Table) coroutine = false;
        }
      }
    }
    // A CTE or view is named by its definition rather than its alias, so two references under
    // different aliases give the same name, which the duplicate test below depends on.
    const std::string name = (derived.cte || derived.view) && !derived.name.empty() ? valid_text(derived.name)
                                                                                     : source_label(source);
    const std::string label = coroutine ? "CO-ROUTINE" : "MATERIALIZE";
    if (materialized) {
      // A materialized source is described once per select. Co-routines are not deduplicated.
      if (std::find(materialized_names.begin(), materialized_names.end(), name) != materialized_names.end()) continue;
      materialized_names.push_back(name);
    }
    // Sources with any other access path have no block and print nothing here.
    if (const auto* path = planned->access.as<AccessPath::Subquery>()) {
      line(out, label + " " + name, depth);
      if (path->plan) describe_node(*path->plan, depth + 1, out);
    } else if (const auto* recursive = planned->access.as<AccessPath::Recursive>()) {
      line(out, label + " " + name, depth);
      line(out, "SETUP", depth + 1);
      // Seed and step arms are already planned, so they are described as they are, two levels
      // below the heading and one below SETUP or RECURSIVE STEP.
      for (const PlannedArm& arm : recursive->seeds) describe_node(arm.plan, depth + 2, out);
      line(out, "RECURSIVE STEP", depth + 1);
      for (const PlannedArm& arm : recursive->steps) describe_node(arm.plan, depth + 2, out);
    }
  }
}

// True for a select that has sources and does no grouping, DISTINCT or window work. pass_through
// applies it to the leading select of the compound and to its arms.
bool plain_compound_member(const BoundSelect& select) {
  return select.aggregates.empty() && select.group_by.empty() && !select.distinct && select.windows.empty() &&
         !select.sources.empty();
}

// One subquery source that is a UNION ALL of plain selects, read whole: shown as that compound.
const PhysicalPlan* pass_through(const PhysicalPlan& plan) {
  const BoundSelect& select = plan.select;
  if (select.sources.size() != 1 || plan.sources.empty()) return nullptr;
  const BoundSource& source = select.sources.front();
  const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows);
  if (sub == nullptr || !sub->select || source.derived.materialized == true) return nullptr;
  const BoundSelect& inner = *sub->select;
  // The inner select must be a compound without its own ORDER BY or LIMIT, as its plan would
  // otherwise carry more than the UNION ALL chain.
  if (inner.compounds.empty() || !plain_compound_member(inner) || !inner.order_by.empty() || inner.limit) {
    return nullptr;
  }
  for (const CompoundArm& arm : inner.compounds) {
    if (arm.op != CompoundOp::UnionAll || !plain_compound_member(arm.select)) return nullptr;
  }
  // The outer select must add no aggregation, ordering, limit, DISTINCT or window, since
  // describing the inner plan in its place would hide that step.
  if (!select.aggregates.empty() || !select.group_by.empty() || select.distinct || !select.windows.empty() ||
      !select.order_by.empty() || select.limit) {
    return nullptr;
  }
  // The returned plan is borrowed from the access path and lives no longer than the outer plan.
  const auto* path = plan.sources.front().access.as<AccessPath::Subquery>();
  return path != nullptr && path->plan ? path->plan.get() : nullptr;
}

// Describes a select without compound arms or windows. The order of output is fixed:
// derived-source blocks, source lines, subqueries in expressions, then temporary trees.
void describe_core(const PhysicalPlan& plan, std::size_t depth, Lines& out) {
  if (const PhysicalPlan* inner = pass_through(plan)) {
    // The inner compound is written at the outer depth, so the wrapping select leaves no line of
    // its own.
    describe_node(*inner, depth, out);
    return;
  }
  const BoundSelect& select = plan.select;
  subquery_source_blocks(plan, depth, out);
  if (plan.sources.empty()) {
    // Without sources, a select with no VALUES rows, such as SELECT 1, and one with a single row
    // read the same.
    if (select.values.size() <= 1) {
      line(out, "SCAN CONSTANT ROW", depth);
    } else {
      line(out, "SCAN " + std::to_string(select.values.size()) + "-ROW VALUES CLAUSE", depth);
    }
  }
  Lines sources = source_lines(plan);
  // The replacement is made before indent copies the lines. min_max_line requires a single source,
  // so the front line is the right one.
  if (!sources.empty()) {
    if (const auto replaced = min_max_line(plan)) sources.front().text = *replaced;
  }
  indent(out, sources, depth);
  // The order of this list sets the order of the subquery lines. The WHERE filter is passed apart
  // as root, which puts its subqueries first and lets an IN there receive its bloom filter line.
  std::vector<const BoundExpr*> list;
  for (const BoundResultColumn& column : select.columns) list.push_back(&column.expr);
  for (const BoundExpr& term : select.group_by) list.push_back(&term);
  if (select.having) list.push_back(select.having.get());
  for (const BoundOrderTerm& term : select.order_by) list.push_back(&term.expr);
  append(out, subquery_expression_lines(select.filter.get(), list, plan.levers, depth));
  indent(out, temp_tree_lines(plan), depth);
}

// Finds the largest serial among the select, the subquery blocks in its expressions, its derived
// sources and its compound arms, so that describe_windowed can pick a number above them.
std::uint32_t max_serial(const BoundSelect& select) {
  std::uint32_t largest = select.serial;
  // rewrite_select takes a select it may change, so the walk runs on a copy. The callback itself
  // just reads.
  BoundSelect copy = select;
  rewrite::rewrite_select(copy, [&](BoundExpr& expr) {
    if (const auto* subquery = expr.as<BoundExpr::Subquery>()) {
      if (subquery->block) largest = std::max(largest, subquery->block->serial);
    }
  });
  for (const BoundSource& source : select.sources) {
    if (const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows)) {
      if (sub->select) largest = std::max(largest, max_serial(*sub->select));
    }
  }
  for (const CompoundArm& arm : select.compounds) largest = std::max(largest, max_serial(arm.select));
  return largest;
}

// Shows window evaluation as a co-routine that reads and sorts the sources, followed by a scan of
// its rows.
void describe_windowed(const PhysicalPlan& plan, std::size_t depth, Lines& out) {
  const BoundSelect& select = plan.select;
  const std::uint32_t largest = max_serial(select);
  // One past the largest serial avoids a clash with the subqueries counted above. At the 32-bit
  // maximum the number stays put instead of wrapping to 0.
  const std::uint32_t n = largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
  const std::string name = "(subquery-" + std::to_string(n) + ")";
  line(out, "CO-ROUTINE " + name, depth);
  subquery_source_blocks(plan, depth + 1, out);
  indent(out, source_lines(plan), depth + 1);
  const BoundWindow& first = select.windows.front();
  // Just the first window of the select decides whether the co-routine sorts. OVER () has neither
  // partition nor order and needs no tree.
  if (!first.partition_by.empty() || !first.order_by.empty()) line(out, "USE TEMP B-TREE FOR ORDER BY", depth + 1);
  line(out, "SCAN " + name, depth);
  if (!select.order_by.empty()) {
    // The final ORDER BY needs no second tree when the first window has no partition and the same
    // terms in the same directions. OVER (ORDER BY a) with ORDER BY a shows one tree, and with
    // ORDER BY a DESC it shows two.
    bool same = first.partition_by.empty() && first.order_by.size() == select.order_by.size();
    for (std::size_t i = 0; same && i < select.order_by.size(); ++i) {
      same = first.order_by[i].expr == select.order_by[i].expr && first.order_by[i].order == select.order_by[i].order;
    }
    if (!same) line(out, "USE TEMP B-TREE FOR ORDER BY", depth);
  }
}

// An arm of a merged compound, planned to deliver the compound's order.
void describe_merge_arm(const BoundSelect& arm, const std::vector<BoundOrderTerm>& order_by, Levers levers,
                        std::size_t depth, Lines& out) {
  BoundSelect sorted = arm;
  sorted.order_by.clear();
  std::vector<bool> used(arm.columns.size(), false);
  for (const BoundOrderTerm& term : order_by) {
    // The compound's terms name result columns by position, and each is replaced by this arm's
    // expression at that position. A term of another form or out of range is skipped.
    const auto* sorter = term.expr.as<BoundExpr::SorterColumn>();
    if (sorter == nullptr || sorter->column >= arm.columns.size()) continue;
    sorted.order_by.push_back({arm.columns[sorter->column].expr, term.order, term.nulls, term.collation});
    used[sorter->column] = true;
  }
  // The remaining columns follow in ascending order, so the arm is sorted on its whole row. With
  // three columns and ORDER BY 2, the arm sorts by columns 2, 1, 3.
  for (std::size_t i = 0; i < arm.columns.size(); ++i) {
    if (!used[i]) sorted.order_by.push_back({arm.columns[i].expr, SortOrder::Ascending, NullsOrder::First, {}});
  }
  describe_core(plan::plan_select_with(std::move(sorted), levers), depth, out);
}

// One select of a compound and the operator that joins it to those before it. The select is
// borrowed and must outlive the entry. The operator of the first entry is never read.
struct MergeEntry {
  const BoundSelect* select;
  CompoundOp op;
};

// Describes the first n entries as a left-deep tree and needs n of at least 2. For a UNION b
// EXCEPT c the top line is MERGE (EXCEPT), with MERGE (UNION) of a and b under LEFT and c under
// RIGHT.
void describe_merge(const std::vector<MergeEntry>& entries, std::size_t n, const std::vector<BoundOrderTerm>& order_by,
                    Levers levers, std::size_t depth, Lines& out) {
  line(out, std::string("MERGE (") + operator_name(entries[n - 1].op) + ")", depth);
  line(out, "LEFT", depth + 1);
  // With two entries the left side is the first select itself, which ends the recursion.
  if (n - 1 == 1) {
    describe_merge_arm(*entries[0].select, order_by, levers, depth + 2, out);
  } else {
    describe_merge(entries, n - 1, order_by, levers, depth + 2, out);
  }
  line(out, "RIGHT", depth + 1);
  describe_merge_arm(*entries[n - 1].select, order_by, levers, depth + 2, out);
}

void describe_compound(const PhysicalPlan& plan, std::size_t depth, Lines& out) {
  // A copy of the plan stands for the leading select on its own. Its compounds must be cleared, or
  // describe_node would come straight back here without end.
  PhysicalPlan core = plan;
  core.compounds.clear();
  // ORDER BY, LIMIT and OFFSET belong to the compound as a whole and are taken off the leading
  // select, along with the plan flags that go with the ordering.
  core.select.order_by.clear();
  core.select.limit = {};
  core.select.offset = {};
  core.sorts_for_order_by = false;
  core.walks_backwards = false;
  // A chain that runs its arms one after another is shown just for UNION ALL throughout and no
  // ORDER BY. One UNION, or any ORDER BY, turns the whole compound into merges.
  const bool chain = plan.select.order_by.empty() &&
                     std::all_of(plan.compounds.begin(), plan.compounds.end(),
                                 [](const PlannedArm& arm) { return arm.op == CompoundOp::UnionAll; });
  if (chain) {
    line(out, "COMPOUND QUERY", depth);
    line(out, "LEFT-MOST SUBQUERY", depth + 1);
    describe_node(core, depth + 2, out);
    for (const PlannedArm& arm : plan.compounds) {
      line(out, operator_name(arm.op), depth + 1);
      describe_node(arm.plan, depth + 2, out);
    }
    return;
  }
  // The entries point into core and plan, which both outlive the call below. UNION ALL on the
  // first entry is a filler.
  std::vector<MergeEntry> entries{{&core.select, CompoundOp::UnionAll}};
  for (const PlannedArm& arm : plan.compounds) entries.push_back({&arm.plan.select, arm.op});
  describe_merge(entries, entries.size(), plan.select.order_by, plan.levers, depth, out);
}

// Compounds are tested before windows, so a compound whose leading select has windows is split
// first and its core comes back here for the window form.
void describe_node(const PhysicalPlan& plan, std::size_t depth, Lines& out) {
  if (!plan.compounds.empty()) {
    describe_compound(plan, depth, out);
  } else if (!plan.select.windows.empty()) {
    describe_windowed(plan, depth, out);
  } else {
    describe_core(plan, depth, out);
  }
}

}  // namespace

// Without a table the key columns of an index print as "?", for example "SEARCH t USING INDEX i
// (?=?)".
std::string AccessPath::describe(std::string_view name) const { return describe_over(name, nullptr); }

std::string AccessPath::describe_over(std::string_view name_view, const TableInfo* table) const {
  const std::string name(name_view);
  switch (kind()) {
    case Kind::FullScan:
      return "SCAN " + name;
    case Kind::RowidEq:
    case Kind::RowidIn:
      return "SEARCH " + name + " USING INTEGER PRIMARY KEY (rowid=?)";
    case Kind::RowidRange: {
      const auto& range = *as<RowidRange>();
      const char* terms = range.lower && range.upper ? "rowid>? AND rowid<?" : range.upper ? "rowid<?" : "rowid>?";
      return "SEARCH " + name + " USING INTEGER PRIMARY KEY (" + terms + ")";
    }
    case Kind::Index: {
      const IndexAccess& access = *as<Index>();
      const bool covering = access.covering.has_value();
      // An index read without seeks is a scan in index order, so it says SCAN and has no terms in
      // parentheses.
      if (!access.seeks()) return "SCAN " + name + " USING " + (covering ? "COVERING INDEX " : "INDEX ") + access.index;
      return search_text(name, access.index, covering,
                         index_terms(access.index, table, access.equal.size(), access.lower.has_value(),
                                     access.upper.has_value()));
    }
    case Kind::SeekUnion: {
      const auto& seeks = *as<SeekUnion>();
      std::vector<std::string> texts;
      for (const IndexSeek& seek : seeks.seeks) {
        std::string text = search_text(name, seeks.index, seeks.covering.has_value(),
                                       index_terms(seeks.index, table, seek.equal.size(), seek.lower.has_value(),
                                                   seek.upper.has_value()));
        // Seeks that differ just in their values produce the same text and are shown once. Three
        // seeks on a=? give one SEARCH, and a further one on a>? is joined to it with " OR ".
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
      }
      std::string out;
      for (const std::string& text : texts) out += (out.empty() ? "" : " OR ") + text;
      return out;
    }
    case Kind::MultiIndexOr:
      return "MULTI-INDEX OR";
    case Kind::Subquery:
      return (as<Subquery>()->correlated ? "CORRELATED SCALAR SUBQUERY " : "SCAN ") + name;
    case Kind::VectorIndex: {
      const auto& search = *as<VectorIndex>();
      return "SEARCH " + name + " USING VECTOR INDEX " + search.index + " (k=" + std::to_string(search.k) + ")";
    }
    case Kind::VirtualScan:
      return "SCAN " + name + " VIRTUAL TABLE INDEX";
    case Kind::Recursive:
    case Kind::RecursiveSelf:
      return "SCAN " + name;
  }
  return "SCAN " + name;
}

// Entry point for the whole plan, with its top lines at depth 0.
std::vector<ExplainLine> PhysicalPlan::describe_tree() const {
  Lines out;
  describe_node(*this, 0, out);
  return out;
}

std::vector<std::string> PhysicalPlan::describe() const {
  std::vector<std::string> texts;
  // The temporary returned by describe_tree lives until the loop ends, so its texts can be moved
  // out. Depths are dropped.
  for (ExplainLine& l : describe_tree()) texts.push_back(std::move(l.text));
  return texts;
}

// Describes just the plan's own sources and temporary trees, without subquery blocks, and says
// INDEX where a read would say COVERING INDEX.
std::vector<std::string> PhysicalPlan::describe_write() const {
  std::vector<std::string> texts;
  Lines lines = source_lines(*this);
  append(lines, temp_tree_lines(*this));
  static constexpr std::string_view kCovering = " USING COVERING INDEX ";
  for (ExplainLine& l : lines) {
    std::string text;
    std::size_t at = 0;
    // The search repeats because a union of seeks puts several SEARCH texts in one line. "USING
    // AUTOMATIC COVERING INDEX" does not match the pattern and keeps its wording.
    while (true) {
      const std::size_t found = l.text.find(kCovering, at);
      if (found == std::string::npos) break;
      text.append(l.text, at, found - at);
      text += " USING INDEX ";
      at = found + kCovering.size();
    }
    text.append(l.text, at);
    texts.push_back(std::move(text));
  }
  return texts;
}

namespace plan::tree {

// Makes the subquery description available outside this file's unnamed namespace, with its
// headings at depth 0.
std::vector<ExplainLine> subquery_nodes(const BoundExpr* root, const std::vector<const BoundExpr*>& list,
                                        Levers levers) {
  return subquery_expression_lines(root, list, levers, 0);
}

}  // namespace plan::tree
}  // namespace qv::sql
