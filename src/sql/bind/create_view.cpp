// CREATE VIEW and CREATE TRIGGER: the database the object goes to, its name,
// parameters and references into other databases, and whether the trigger's
// timing suits its table. Neither the view's query nor the trigger's body is
// bound here.
#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

// The span is empty, so an error built here carries only its text and points at no place in the
// SQL.
ParseError message(std::string text) { return ParseError::message(std::move(text), Span{}); }

bool same_database_name(std::string_view a, std::string_view b) { return fold_name(a) == fold_name(b); }

}  // namespace

// Walks the flat lists of FROM terms and expressions that the AST keeps instead of descending
// through the query, so a qualifier inside a nested subquery or a WITH body counts like one at the
// top. Unqualified names pass. For a view v going to main, `SELECT * FROM aux.t` fails with "view
// v cannot reference objects in database aux".
ParseResult<void> Binding::check_view_database(const Ast& ast, std::string_view view, std::string_view database) {
  auto refuse = [&](NameId qualifier) {
    return parse_fail(message("view " + std::string(view) + " cannot reference objects in database " +
                              lossy_utf8(ast.text(qualifier))));
  };
  for (const FromTerm& term : ast.from_terms()) {
    const auto* table = std::get_if<FromSource::Table>(&term.source.value);
    if (table != nullptr && table->database && !same_database_name(ast.text(*table->database), database)) {
      return refuse(*table->database);
    }
  }
  // The right side of `x IN aux.t` names a table without being a FROM term, so the loop above does
  // not see it.
  for (const Expr& expr : ast.exprs()) {
    const auto* in = expr.as<Expr::In>();
    if (in == nullptr) continue;
    const auto* table = std::get_if<InRhs::Table>(&in->rhs.value);
    if (table != nullptr && table->database && !same_database_name(ast.text(*table->database), database)) {
      return refuse(*table->database);
    }
  }
  return {};
}

// The name is claimed first, because the claim decides whether the view already exists. With IF
// NOT EXISTS on an existing name the checks on the query are skipped, yet a directive is still
// returned, with `exists` set.
ParseResult<BoundDirective> Binding::bind_create_view(const ParsedStatement::CreateView& view) {
  QV_TRY(auto claimed, claim_table_name(view.temporary, view.database, view.name, view.if_not_exists));
  if (!claimed.exists) {
    for (const Expr& expr : ast().exprs()) {
      if (expr.kind() == Expr::Kind::Parameter) return parse_fail(message("parameters are not allowed in views"));
    }
    // A view in temp may refer to other databases. Both spellings count, TEMP and an explicit temp
    // qualifier, hence the second test on the claimed database.
    if (!view.temporary && fold_name(claimed.database_name) != "temp") {
      QV_TRY_VOID(check_view_database(ast(), claimed.written, claimed.database_name));
    }
  }
  schema_cookie_of(claimed.database);
  BoundDirective::CreateView out;
  out.name = claimed.written;
  out.database = claimed.database;
  out.name_offset = name_offset(view.database, view.name);
  out.if_not_exists = view.if_not_exists;
  out.exists = claimed.exists;
  return BoundDirective{std::move(out)};
}

ParseResult<BoundDirective> Binding::bind_create_trigger(const ParsedStatement::CreateTrigger& trigger) {
  // An empty result means the trigger is not TEMP, not that the lookup failed; the database then
  // comes from the qualifier, or is index 0 when there is none.
  QV_TRY(auto temp_database, resolve_create_database(trigger.temporary, trigger.database, true));
  std::uint64_t database = 0;
  if (temp_database) {
    database = *temp_database;
  } else {
    QV_TRY(database, resolve_database(trigger.database));
  }
  const std::string database_name(catalog().database_name(database));
  const std::string written = name_text(trigger.name);

  // The ON table: in the qualifier's database, else the trigger's, else (TEMP) anywhere.
  std::optional<std::string> table_database;
  if (trigger.table_database) {
    QV_TRY(auto position, resolve_database(trigger.table_database));
    // Only a TEMP trigger may sit in one database and watch a table in another. `CREATE TRIGGER
    // main.r ... ON aux.t` is refused here, while `ON main.t` passes.
    if (!trigger.temporary && position != database) {
      return parse_fail(message("trigger " + written + " cannot reference objects in database " +
                                name_text(*trigger.table_database)));
    }
    table_database = std::string(catalog().database_name(position));
  } else if (!trigger.temporary) {
    table_database = database_name;
  }
  const TableInfo* table = catalog().find_table(table_database, ast().folded(trigger.table));
  if (table == nullptr) {
    std::string shown = name_text(trigger.table);
    if (trigger.table_database) shown = name_text(*trigger.table_database) + "." + shown;
    return parse_fail(message("no such table: " + shown));
  }

  const std::string_view folded = ast().folded(trigger.name);
  if (is_reserved_name(folded)) return parse_fail(reserved_name_error(written));
  BoundDirective::CreateTrigger out;
  // An existing trigger does not end the binding: the timing and target checks below still run, so
  // IF NOT EXISTS does not hide a BEFORE trigger on a view.
  if (catalog().find_trigger(database_name, folded)) {
    if (!trigger.if_not_exists) return parse_fail(message("trigger " + written + " already exists"));
    out.exists = true;
  }

  // Timing and target kind must match exactly: INSTEAD OF goes with views only, and BEFORE or
  // AFTER with tables only.
  switch (table->kind) {
    case TableKind::Table:
      if (trigger.time == TriggerTime::InsteadOf) {
        return parse_fail(message("cannot create INSTEAD OF trigger on table: " + table->name));
      }
      break;
    case TableKind::View:
      if (trigger.time != TriggerTime::InsteadOf) {
        const char* when = trigger.time == TriggerTime::After ? "AFTER" : "BEFORE";
        return parse_fail(message(std::string("cannot create ") + when + " trigger on view: " + table->name));
      }
      break;
    case TableKind::Virtual:
    case TableKind::Subquery: return parse_fail(ParseError::unsupported("a trigger on that object", Span{}));
  }
  if (!trigger.temporary) QV_TRY_VOID(check_trigger_targets(ast(), trigger.body));

  schema_cookie_of(database);
  out.name = written;
  // This is the name as the catalog holds it, which can be spelled differently from the name in
  // the statement.
  out.table = table->name;
  out.database = database;
  out.name_offset = name_offset(trigger.database, trigger.name);
  return BoundDirective{std::move(out)};
}

}  // namespace qv::sql
