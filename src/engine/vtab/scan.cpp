/*
 * Runs one scan of a virtual table. offered_of first evaluates the plan's constraints into values,
 * and find_table supplies the table. scan_table then puts the constraints to the table's
 * best_index, turns the answer into filter arguments, and keeps as engine checks the usable
 * constraints the module did not promise to apply. Rows that pass the checks go to the consumer,
 * which can end the scan early. An IN list the module takes as an argument becomes one filter call
 * per distinct value. The vectors of constraints, module answers and values are matched by index,
 * so their order must not change between steps.
 */
#include "engine/vtab/scan.h"

#include <algorithm>
#include <string>

#include "base/budget.h"
#include "engine/errors.h"
#include "engine/state.h"
#include "engine/vtab/hosts.h"
#include "exec/constant.h"
#include "exec/sort/collect.h"
#include "exec/plan/run.h"
#include "scalar/pattern.h"
#include "sql/plan/select_plan.h"
#include "value/compare.h"

namespace qv::engine::vtab {
namespace {

// Rows read from a module between two checks of the statement's cancel flag, less one.
constexpr std::uint64_t kRowsBetweenChecks = 1023;

using ::qv::vtab::ConstraintOp;
using ::qv::vtab::IndexConstraint;
using ::qv::vtab::IndexQuery;

std::string_view op_name(ConstraintOp op) {
  switch (op) {
    case ConstraintOp::Eq: return "Eq";
    case ConstraintOp::Gt: return "Gt";
    case ConstraintOp::Le: return "Le";
    case ConstraintOp::Lt: return "Lt";
    case ConstraintOp::Ge: return "Ge";
    case ConstraintOp::Match: return "Match";
    case ConstraintOp::Like: return "Like";
    case ConstraintOp::Glob: return "Glob";
    case ConstraintOp::Regexp: return "Regexp";
    case ConstraintOp::Ne: return "Ne";
    case ConstraintOp::IsNot: return "IsNot";
    case ConstraintOp::IsNotNull: return "IsNotNull";
    case ConstraintOp::IsNull: return "IsNull";
    case ConstraintOp::Is: return "Is";
  }
  return "?";
}

// The bytes a pattern test reads of a value: text and blobs as stored, numbers as their decimal text.
std::string pattern_text(const Value& v) {
  if (v.has_bytes()) return std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size());
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_real()) {
    char buffer[32];
    // Fifteen significant digits can drop the mark of a real: 3.0 prints as "3" and gets ".0" back
    // below. "1e+20" has its "e", and "inf" and "nan" have an "n", so they stay as printed.
    std::snprintf(buffer, sizeof buffer, "%.15g", v.as_real());
    std::string text = buffer;
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  }
  return {};
}

// The span borrows the string's bytes, so the string must outlive it; matches keeps its pattern
// and text in named locals for this reason.
ByteSpan bytes_of(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Tests one row value against one candidate in two steps: the first switch settles the cases that
// involve NULL, the second compares what is left. False rejects the candidate; an error means the
// engine has no way to evaluate the operator.
Result<bool> matches(const Value& tested, const Value& candidate, const RowCheck& check, bool case_sensitive_like) {
  const bool tested_null = tested.is_null();
  const bool candidate_null = candidate.is_null();
  switch (check.op) {
    case ConstraintOp::IsNull: return tested_null;
    case ConstraintOp::IsNotNull: return !tested_null;
    case ConstraintOp::Is:
      // NULL IS NULL holds and NULL IS 5 does not; two non-NULL values go on to the ordinary
      // equality below.
      if (tested_null || candidate_null) return tested_null && candidate_null;
      break;
    case ConstraintOp::IsNot:
      if (tested_null || candidate_null) return tested_null != candidate_null;
      break;
    case ConstraintOp::Match:
      // Only the module can answer a MATCH, and the column it names reads
      // NULL: answering "no match" would hide the query the module never saw.
      break;
    default:
      // An SQL comparison with NULL is not true, so it counts as no match. This covers Regexp too,
      // which reaches the failure at the end only with two non-NULL values.
      if (tested_null || candidate_null) return false;
  }
  const auto order = [&] { return compare::compare_values(tested, candidate, check.collation); };
  switch (check.op) {
    case ConstraintOp::Eq:
    case ConstraintOp::Is: return order() == 0;
    case ConstraintOp::Ne:
    case ConstraintOp::IsNot: return order() != 0;
    case ConstraintOp::Gt: return order() > 0;
    case ConstraintOp::Ge: return order() >= 0;
    case ConstraintOp::Lt: return order() < 0;
    case ConstraintOp::Le: return order() <= 0;
    case ConstraintOp::Like: {
      const std::string pattern = pattern_text(candidate), text = pattern_text(tested);
      // The constraint's value is the pattern and the row's value the text. Both are byte spans,
      // so swapping them would compile and give wrong matches.
      return pattern::like_folding(bytes_of(pattern), bytes_of(text), std::nullopt, !case_sensitive_like);
    }
    case ConstraintOp::Glob: {
      const std::string pattern = pattern_text(candidate), text = pattern_text(tested);
      return pattern::glob(bytes_of(pattern), bytes_of(text));
    }
    default: break;
  }
  // Match and Regexp end here.
  return fail(misuse_error("the module did not apply a " + std::string(op_name(check.op)) +
                           " constraint and the engine cannot"));
}

// An IN list's values expanded into filter calls, at their argument position.
struct Expansion {
  // Zero-based index into the filter request's arguments, where each value of the list is placed
  // in turn.
  std::size_t argument = 0;
  std::vector<Value> values;
  // Index of the IN constraint among the offered ones, used to link the expansion to its check.
  std::size_t constraint = 0;
  std::optional<std::size_t> check;  // the engine's check of it, which tests the value of the call
};

// Integers equal by value, reals when numerically equal (NaN equals
// nothing), text and blobs by their bytes; an integer never equals a real.
bool same_value(const Value& a, const Value& b) {
  if (a.storage_class() != b.storage_class()) return false;
  switch (a.storage_class()) {
    case StorageClass::Null: return false;
    case StorageClass::Integer: return a.as_integer() == b.as_integer();
    case StorageClass::Real: return a.as_real() == b.as_real();
    case StorageClass::Text:
    case StorageClass::Blob: return std::ranges::equal(a.span(), b.span());
  }
  return false;
}

// Keeps the first of equal values in list order, so (3, 5, 3) gives 3, 5. Without this a row with
// 3 would be delivered by two filter calls. Each value is compared with all those kept, so the
// cost grows with the square of the list.
std::vector<Value> distinct_values(const std::vector<Value>& values) {
  std::vector<Value> out;
  for (const Value& v : values)
    if (std::ranges::none_of(out, [&](const Value& seen) { return same_value(seen, v); })) out.push_back(v);
  return out;
}

// Entry i of the result is entry i of `offered`; the scan relies on this when it reads usage[i]
// for offered[i].
std::vector<IndexConstraint> triples(const std::vector<Offered>& offered) {
  std::vector<IndexConstraint> out;
  for (const Offered& o : offered) out.push_back({o.column, o.op, o.usable});
  return out;
}

bool uses_in_list(const IndexQuery& answer, const std::vector<Offered>& offered) {
  // An argument of 0 means the constraint is not passed to filter.
  for (std::size_t i = 0; i < offered.size() && i < answer.usage.size(); ++i)
    if (offered[i].in_list && answer.usage[i].argument != 0) return true;
  return false;
}

// An IN list's values, NULLs left out; a subquery element gives every value of its first column.
Result<std::vector<Value>> in_list_values(DatabaseState& db, const sql::BoundExprList& list,
                                          exec::physical::params::Params& params) {
  std::vector<Value> out;
  for (const sql::BoundExpr& element : list) {
    const auto* sub = element.as<sql::BoundExpr::Subquery>();
    if (sub && sub->block) {
      // The subquery is planned and run to its end here, before the table is scanned, and its rows
      // are held in memory.
      const sql::PhysicalPlan plan = sql::plan::plan_select_with(*sub->block, {});
      QV_TRY(exec::physical::run::RunOutput rows, exec::physical::run::run(plan, db, params));
      for (const tree::OwnedRow& row : rows.rows) {
        if (row.empty() || row[0].view().is_null()) continue;
        // The view points into `rows`, which ends with this block, so the value needs its own
        // storage.
        QV_TRY(Value v, exec::expr::value_of(row[0].view()).into_owned());
        out.push_back(std::move(v));
      }
      continue;
    }
    QV_TRY(Value v, exec::constant::literal_value_in(element, params, db));
    QV_TRY(Value owned, std::move(v).into_owned());
    // Equality with NULL is never true, so dropping it loses no row. A list of NULLs alone becomes
    // empty, and the scan then returns nothing.
    if (!owned.is_null()) out.push_back(std::move(owned));
  }
  return out;
}

}  // namespace

// Gives one entry per constraint of the path, in the same order. Unusable constraints stay in the
// list without values: the module still sees them, but their expressions are not evaluated.
Result<std::vector<Offered>> offered_of(DatabaseState& db, const sql::AccessPath::VirtualScan& path,
                                        exec::physical::params::Params& params) {
  std::vector<Offered> offered;
  for (const sql::VirtualConstraint& c : path.constraints) {
    Offered o;
    o.column = c.column;
    o.op = c.op;
    o.usable = c.usable;
    o.in_list = !c.list.empty();
    if (o.usable) {
      if (o.in_list) {
        QV_TRY(o.values, in_list_values(db, c.list, params));
      } else {
        QV_TRY(Value v, exec::constant::literal_value_in(c.value, params, db));
        QV_TRY(Value owned, std::move(v).into_owned());
        // A constraint that is no list holds exactly one value, and unlike in a list a NULL is
        // kept, since IS and IS NOT can match on it.
        o.values.push_back(std::move(owned));
      }
    }
    offered.push_back(std::move(o));
  }
  return offered;
}

// Every check must pass, and a check passes when one of its candidates matches. A check whose
// position lies outside the row rejects it.
Result<bool> row_passes(std::span<const Value> row, std::span<const RowCheck> checks, bool case_sensitive_like) {
  for (const RowCheck& check : checks) {
    if (check.position >= row.size()) return false;
    bool any = false;
    for (const Value& candidate : check.candidates) {
      QV_TRY(bool hit, matches(row[check.position], candidate, check, case_sensitive_like));
      if (hit) {
        any = true;
        break;
      }
    }
    // IsNull and IsNotNull test the row value alone.
    if (check.candidates.empty() && (check.op == ConstraintOp::IsNull || check.op == ConstraintOp::IsNotNull)) {
      QV_TRY(any, matches(row[check.position], Value::null(), check, case_sensitive_like));
    }
    if (!any) return false;
  }
  return true;
}

// A connected table stays owned by the state's modules. Otherwise an eponymous module of that name
// is connected afresh and owned by `temporary`, which the caller must keep alive as long as it
// uses the pointer. Success with a null pointer means the name is neither; `database` matters only
// to the first lookup.
Result<::qv::vtab::VirtualTable*> find_table(DatabaseState& db, std::uint64_t database, std::string_view name,
                                             std::unique_ptr<::qv::vtab::VirtualTable>& temporary) {
  Modules& modules = db.modules();
  if (auto it = modules.tables.find(key_of(database, name)); it != modules.tables.end())
    return it->second.table.get();
  std::shared_ptr<const ::qv::vtab::Module> module = modules.registry.eponymous(name);
  if (!module) return static_cast<::qv::vtab::VirtualTable*>(nullptr);
  sql::vtab::ModuleArguments arguments;
  arguments.module = std::string(name);
  arguments.database = "main";
  arguments.table = std::string(name);
  QV_TRY(temporary, module->connect(arguments, false));
  return temporary.get();
}

namespace {

Result<void> scan_table_unmapped(DatabaseState& db, std::uint64_t database, ::qv::vtab::VirtualTable& table,
                                 std::vector<Offered> offered,
                                 const std::vector<::qv::vtab::IndexOrderTerm>& order, const ScanShape& shape,
                                 const RowConsumer& consume);

}  // namespace

// Passes everything on and converts the failure, if any; this includes errors raised by the
// consumer, as they come back through the same result.
Result<void> scan_table(DatabaseState& db, std::uint64_t database, ::qv::vtab::VirtualTable& table,
                        std::vector<Offered> offered,
                        const std::vector<::qv::vtab::IndexOrderTerm>& order, const ScanShape& shape,
                        const RowConsumer& consume) {
  return as_statement_result(scan_table_unmapped(db, database, table, std::move(offered), order, shape, consume));
}

namespace {

Result<void> scan_table_unmapped(DatabaseState& db, std::uint64_t database, ::qv::vtab::VirtualTable& table,
                                 std::vector<Offered> offered,
                                 const std::vector<::qv::vtab::IndexOrderTerm>& order, const ScanShape& shape,
                                 const RowConsumer& consume) {
  IndexQuery question(triples(offered), order);
  QV_TRY_VOID(table.best_index(question));
  // An answer that delivers the order cannot take an IN list one value at a
  // time: the module is asked again without the order.
  if (uses_in_list(question, offered) && question.order_by_consumed && !order.empty()) {
    // With x IN (3, 5) ORDER BY y, each of the two filter calls could be sorted by y, but the rows
    // of one after the other would not be. The new question replaces the first, so everything
    // below reads the second answer.
    question = IndexQuery(triples(offered), {});
    QV_TRY_VOID(table.best_index(question));
  }
  // Each IN list the module takes runs one filter call per distinct value.
  std::vector<Expansion> expansions;
  if (uses_in_list(question, offered)) {
    const std::vector<std::size_t> arguments = question.argument_order();
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (!offered[i].in_list || question.usage[i].argument == 0) continue;
      // argument_order lists constraint indexes by argument position. With {2, 0}, constraint 0 is
      // found at position 1, so its values go to request.arguments[1].
      const auto at = std::ranges::find(arguments, i);
      if (at == arguments.end()) continue;
      expansions.push_back(
          {static_cast<std::size_t>(at - arguments.begin()), distinct_values(offered[i].values), i, std::nullopt});
    }
  }
  ::qv::vtab::FilterRequest request;
  request.index_number = question.index_number;
  request.index_string = question.index_string;
  for (std::size_t i : question.argument_order()) {
    if (i >= offered.size() || offered[i].values.empty()) {
      // A NULL holds the place, so that later arguments keep their positions.
      request.arguments.push_back(Value::null());
      continue;
    }
    // For an expanded IN list this is only a first filling; each filter call below overwrites it.
    request.arguments.push_back(offered[i].values.front());
  }
  // An IN over no values matches no row. Returning here also protects the loop below, which reads
  // values[0] of each expansion.
  for (const Expansion& e : expansions)
    if (e.values.empty()) return {};
  const std::size_t width = table.declaration().columns.size();
  // Columns to fetch from the cursor: those the caller wants, and further down those a check
  // reads. The others are never asked for.
  std::vector<bool> needed(width, false);
  for (std::size_t c : shape.columns)
    if (c < width) needed[c] = true;
  bool rowid_needed = shape.rowid;
  std::vector<RowCheck> checks;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const Offered& o = offered[i];
    if (!o.usable) continue;
    // The module promised to apply this one itself. A constraint it uses without that promise is
    // tested again on each row.
    if (i < question.usage.size() && question.usage[i].omit && question.constraints[i].usable) continue;
    RowCheck check;
    check.candidates = o.values;
    // The candidates are the list's values and one match is enough, so IN is tested as equality.
    check.op = o.in_list ? ConstraintOp::Eq : o.op;
    if (o.column < 0) {
      // A negative column means the rowid, which sits one past the last column: with three columns
      // the row has four entries and the rowid is at position 3.
      check.position = width;
      rowid_needed = true;
    } else {
      check.position = static_cast<std::size_t>(o.column);
      check.collation = table.column_collation(check.position);
      if (check.position < width) needed[check.position] = true;
    }
    for (Expansion& e : expansions)
      if (e.constraint == i) e.check = checks.size();
    checks.push_back(std::move(check));
  }
  // Such a check could pass no row, so the cursor need not be opened. This also catches empty IN
  // lists the module did not take, which have no expansion.
  for (const RowCheck& check : checks)
    if (check.candidates.empty() && check.op != ConstraintOp::IsNull && check.op != ConstraintOp::IsNotNull)
      return {};
  const bool case_sensitive = db.case_sensitive_like();
  QV_TRY(std::unique_ptr<::qv::vtab::VirtualCursor> cursor, table.open());
  // One filter call; false once the consumer asked to stop.
  auto run_once = [&](::qv::vtab::ModuleHost& host) -> Result<bool> {
    QV_TRY_VOID(cursor->filter(host, request));
    std::vector<Value> row(width + 1);
    std::uint64_t read = 0;
    while (!cursor->eof()) {
      // A module may give rows without end: a cancel lands within a few thousand.
      if ((++read & kRowsBetweenChecks) == 0) QV_TRY_VOID(budget::check());
      for (std::size_t c = 0; c < width; ++c) {
        if (!needed[c]) continue;
        QV_TRY(row[c], cursor->column(host, c));
      }
      if (rowid_needed) {
        QV_TRY(std::int64_t rowid, cursor->rowid());
        row[width] = Value::integer(rowid);
      }
      QV_TRY(bool pass, row_passes(row, checks, case_sensitive));
      if (pass) {
        tree::OwnedRow out;
        out.reserve(shape.columns.size() + 1 + shape.functions.size());
        // The consumer gets values by position: the columns in the shape's order, then the rowid
        // if asked for, then the function results. A column the table does not have reads NULL.
        for (std::size_t c : shape.columns) out.push_back(c < width ? tree::OwnedDatum::from(row[c]) : tree::OwnedDatum::null());
        if (shape.rowid) out.push_back(tree::OwnedDatum::from(row[width]));
        for (const auto& [name, arguments] : shape.functions) {
          // Computed only for rows that passed, and before next, while the cursor still stands on
          // the row.
          QV_TRY(Value v, cursor->auxiliary(host, name, arguments));
          out.push_back(tree::OwnedDatum::from(v));
        }
        QV_TRY(bool more, consume(std::move(out)));
        if (!more) return false;
      }
      QV_TRY_VOID(cursor->next());
    }
    return true;
  };
  return with_read_host(db, database, [&](::qv::vtab::ModuleHost& host) -> Result<void> {
    // Every combination of one value per expansion, the last varying fastest.
    std::vector<std::size_t> at(expansions.size(), 0);
    while (true) {
      for (std::size_t e = 0; e < expansions.size(); ++e) {
        request.arguments[expansions[e].argument] = expansions[e].values[at[e]];
        // The check is narrowed to the value of this call. With the whole list (3, 5) as
        // candidates, a module that returns too many rows could deliver a row with 5 in both
        // calls.
        if (expansions[e].check) checks[*expansions[e].check].candidates = {expansions[e].values[at[e]]};
      }
      QV_TRY(bool more, run_once(host));
      // A consumer's stop ends the remaining combinations too, and counts as success.
      if (!more) return {};
      std::size_t e = expansions.size();
      while (e > 0) {
        --e;
        // Counts like an odometer: lists of two and three values run as (0,0), (0,1), (0,2),
        // (1,0), (1,1), (1,2), six calls. When the first position wraps around, all combinations
        // are done.
        if (++at[e] < expansions[e].values.size()) break;
        at[e] = 0;
        if (e == 0) return {};
      }
      // Without expansions the counting loop above does not run, so the single filter call ends
      // here.
      if (expansions.empty()) return {};
    }
  });
}

}  // namespace
}  // namespace qv::engine::vtab
