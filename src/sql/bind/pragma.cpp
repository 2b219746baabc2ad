// The directives that define no schema object: transaction control, PRAGMA,
// ATTACH and DETACH. Names are copied and schema names resolved; whether a
// transaction, savepoint or pragma exists is decided when the directive runs.
#include "sql/bind/binding.h"

namespace qv::sql {

// Dispatches on the statement kind, and each case then takes the matching alternative without a
// null test. A new case must therefore pair its kind with the right type. Other kinds fail as
// unsupported.
ParseResult<BoundDirective> Binding::bind_transaction(const ParsedStatement& statement) {
  switch (statement.kind()) {
    case ParsedStatement::Kind::Begin: {
      const auto& begin = *statement.as<ParsedStatement::Begin>();
      BoundDirective::Begin out;
      // A plain BEGIN counts as deferred. The cast carries the number across, so both enums must
      // list their values in the same order.
      out.behaviour = static_cast<BeginBehaviour>(begin.behaviour.value_or(TransactionBehaviour::Deferred));
      return BoundDirective{out};
    }
    case ParsedStatement::Kind::Commit: return BoundDirective{BoundDirective::Commit{}};
    case ParsedStatement::Kind::Rollback: {
      BoundDirective::Rollback out;
      // `savepoint` stays unset for a plain ROLLBACK, which is how the directive tells it from
      // ROLLBACK TO a savepoint.
      if (const auto& savepoint = statement.as<ParsedStatement::Rollback>()->savepoint) {
        out.savepoint = name_text(*savepoint);
      }
      return BoundDirective{std::move(out)};
    }
    case ParsedStatement::Kind::Savepoint:
      return BoundDirective{BoundDirective::Savepoint{name_text(statement.as<ParsedStatement::Savepoint>()->name)}};
    case ParsedStatement::Kind::Release:
      return BoundDirective{BoundDirective::Release{name_text(statement.as<ParsedStatement::Release>()->name)}};
    default: return parse_fail(ParseError::unsupported("this statement is not implemented yet", Span{}));
  }
}

ParseResult<BoundDirective> Binding::bind_pragma(const ParsedStatement::Pragma& pragma) {
  BoundDirective::Pragma out;
  // A value is bound as an expression and can fail here, while a bare name is kept as text and
  // never looked up as a column.
  switch (pragma.value.kind()) {
    case PragmaValue::Kind::Value: {
      QV_TRY(auto value, bind_expr(std::get<PragmaValue::Value>(pragma.value.value).expr));
      out.argument = PragmaArgument{PragmaArgument::Expr{std::move(value)}};
      break;
    }
    case PragmaValue::Kind::Name:
      out.argument = PragmaArgument{PragmaArgument::Name{name_text(std::get<PragmaValue::Name>(pragma.value.value).name)}};
      break;
    case PragmaValue::Kind::None: out.argument = PragmaArgument{PragmaArgument::None{}}; break;
  }
  if (pragma.database) {
    QV_TRY(out.database, resolve_database(pragma.database));
  }
  out.name = std::string(ast().folded(pragma.name));
  return BoundDirective{std::move(out)};
}

ParseResult<BoundDirective> Binding::bind_attach(const ParsedStatement::Attach& attach) {
  BoundDirective::Attach out;
  if (attach.key) {
    const Expr* key = attach.key->index < ast().exprs().size() ? &ast().expr(*attach.key) : nullptr;
    const auto* literal = key ? key->as<Literal>() : nullptr;
    // A bare word parses as a column reference. Without a table or database qualifier it is taken
    // as the key's text, so `KEY abc` means the same as `KEY 'abc'`; a qualified name or any other
    // expression is refused.
    const auto* column = key ? key->as<Expr::Column>() : nullptr;
    if (literal != nullptr && literal->kind == Literal::Kind::String) {
      out.key = lossy_utf8(literal->bytes);
    } else if (column != nullptr && !column->table && !column->database) {
      out.key = name_text(column->column);
    } else {
      return parse_fail(ParseError::unsupported("an ATTACH KEY that is not a string literal", Span{}));
    }
  }
  // The file is stricter than the key: only a string literal will do, and a bare word is refused.
  // The id is range-checked before the lookup, and an id out of range ends in the same error.
  const Expr* file = attach.file.index < ast().exprs().size() ? &ast().expr(attach.file) : nullptr;
  const auto* literal = file ? file->as<Literal>() : nullptr;
  if (literal == nullptr || literal->kind != Literal::Kind::String) {
    return parse_fail(ParseError::unsupported("ATTACH with a file name that is not a literal", Span{}));
  }
  out.file = lossy_utf8(literal->bytes);
  // `bind_detach` reads its name through the same helper, so a schema can be detached under the
  // spelling it was attached with.
  QV_TRY(out.schema, schema_name_text(attach.schema));
  return BoundDirective{std::move(out)};
}

ParseResult<BoundDirective> Binding::bind_detach(const ParsedStatement::Detach& detach) {
  QV_TRY(auto schema, schema_name_text(detach.schema));
  return BoundDirective{BoundDirective::Detach{std::move(schema)}};
}

}  // namespace qv::sql
