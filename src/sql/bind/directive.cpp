// Directive binding: every statement kind but SELECT, INSERT, UPDATE and
// DELETE, and the steps the directives share (database of a name, database of
// a CREATE, schema names, reserved names).
#include <algorithm>
#include <string>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

ParseError not_implemented() { return ParseError::unsupported("this statement is not implemented yet", Span{}); }

}  // namespace

// Picks the binder by statement kind. There is no default case, so a compiler that warns about
// unhandled enum values points out a new kind. The kinds listed last are not directives and end in
// the error below.
ParseResult<BoundDirective> Binding::bind_directive(const ParsedStatement& statement) {
  using Kind = ParsedStatement::Kind;
  switch (statement.kind()) {
    case Kind::CreateTable: {
      const auto& create = *statement.as<ParsedStatement::CreateTable>();
      if (const auto* columns = std::get_if<TableBody::Columns>(&create.body.value)) {
        return bind_create_table(create, *columns);
      }
      return bind_create_table_as(create, std::get<TableBody::AsSelect>(create.body.value).select);
    }
    case Kind::CreateIndex: return bind_create_index(*statement.as<ParsedStatement::CreateIndex>());
    case Kind::CreateView: return bind_create_view(*statement.as<ParsedStatement::CreateView>());
    case Kind::CreateTrigger: return bind_create_trigger(*statement.as<ParsedStatement::CreateTrigger>());
    case Kind::CreateVirtualTable:
      return bind_create_virtual_table(*statement.as<ParsedStatement::CreateVirtualTable>());
    case Kind::Drop: return bind_drop(*statement.as<ParsedStatement::Drop>());
    case Kind::AlterTable: return bind_alter_table(*statement.as<ParsedStatement::AlterTable>());
    case Kind::Begin:
    case Kind::Commit:
    case Kind::Rollback:
    case Kind::Savepoint:
    case Kind::Release: return bind_transaction(statement);
    case Kind::Pragma: return bind_pragma(*statement.as<ParsedStatement::Pragma>());
    case Kind::Attach: return bind_attach(*statement.as<ParsedStatement::Attach>());
    case Kind::Detach: return bind_detach(*statement.as<ParsedStatement::Detach>());
    case Kind::Vacuum: return bind_vacuum(*statement.as<ParsedStatement::Vacuum>());
    case Kind::Analyze: return bind_analyze(*statement.as<ParsedStatement::Analyze>());
    case Kind::Reindex: return bind_reindex(*statement.as<ParsedStatement::Reindex>());
    case Kind::Empty:
    case Kind::Select:
    case Kind::Insert:
    case Kind::Update:
    case Kind::Delete:
    case Kind::Explain: break;
  }
  return parse_fail(not_implemented());
}

std::string Binding::name_text(NameId id) const { return lossy_utf8(ast_->text(id)); }

// A missing qualifier gives index 0. An unknown one fails, with the span of the name if the AST
// has it.
ParseResult<std::uint64_t> Binding::resolve_database(std::optional<NameId> schema) const {
  if (!schema) return 0;
  if (const auto index = catalog_->database_index(ast_->folded(*schema))) return *index;
  const Name* name = ast_->name(*schema);
  return parse_fail(ParseError::message("unknown database " + name_text(*schema), name ? name->span : Span{}));
}

// An empty optional means "not temporary", and the caller then resolves the qualifier itself.
// `CREATE TEMP TABLE temp.t` is accepted and `CREATE TEMP TABLE main.t` refused, while a TEMP
// trigger may carry no qualifier at all, not even temp.
ParseResult<std::optional<std::uint64_t>> Binding::resolve_create_database(bool temporary,
                                                                           std::optional<NameId> schema,
                                                                           bool trigger) const {
  if (!temporary) return std::optional<std::uint64_t>{};
  if (schema) {
    if (trigger) return parse_fail(ParseError::message("temporary trigger may not have qualified name", Span{}));
    if (ast_->folded(*schema) != "temp") {
      return parse_fail(ParseError::message("temporary table name must be unqualified", Span{}));
    }
  }
  const auto temp = catalog_->database_index("temp");
  if (!temp) return parse_fail(ParseError::message("no temporary database", Span{}));
  return std::optional<std::uint64_t>{*temp};
}

// A bare word parses as a column without a qualifier, so both `aux` and `'aux'` give the text aux.
// A dotted name or any other expression is refused, and so is an id outside the AST.
ParseResult<std::string> Binding::schema_name_text(ExprId id) const {
  if (id.index < ast_->exprs().size()) {
    const Expr& expr = ast_->expr(id);
    if (const auto* literal = expr.as<Literal>(); literal && literal->kind == Literal::Kind::String) {
      return lossy_utf8(literal->bytes);
    }
    if (const auto* column = expr.as<Expr::Column>(); column && !column->table && !column->database) {
      return name_text(column->column);
    }
  }
  return parse_fail(ParseError::unsupported("a schema name that is not a word or a string", Span{}));
}

// Expects folded text; a name passed as written could miss the lowercase prefix.
bool Binding::is_reserved_name(std::string_view folded) { return folded.starts_with("sqlite_"); }

ParseError Binding::reserved_name_error(std::string_view written) {
  return ParseError::message("object name reserved for internal use: " + std::string(written), Span{});
}

// Gives the byte offset of the object's name in `sql`, which must be the text that `ast_` was
// parsed from. Returns 0 when the AST has no such name.
std::uint32_t Binding::name_offset(std::optional<NameId> schema, NameId name) const {
  const Name* written = ast_->name(name);
  if (written == nullptr) return 0;
  if (!schema || *schema != name) return written->span.start;
  // An interned name keeps the span where it was first seen, which is the
  // qualifier here (main.main): the object name follows the dot.
  const std::string_view text = sql;
  // In `CREATE TABLE main.main(x)` the stored span covers bytes 13 to 17, the end excluded. Byte
  // 17 is the dot, so the object name starts at 18.
  std::size_t at = written->span.end;
  // Whitespace and both comment styles may stand on either side of the dot. A comment that is
  // never closed runs to the end of the text, which also ends the loop.
  auto skip_space = [&] {
    while (at < text.size()) {
      const char c = text[at];
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++at;
      } else if (text.substr(at, 2) == "--") {
        const std::size_t eol = text.find('\n', at);
        at = eol == std::string_view::npos ? text.size() : eol + 1;
      } else if (text.substr(at, 2) == "/*") {
        const std::size_t close = text.find("*/", at + 2);
        at = close == std::string_view::npos ? text.size() : close + 2;
      } else {
        break;
      }
    }
  };
  skip_space();
  // Without a dot after the first occurrence, that occurrence is not the qualifier being looked
  // for, and its own start is the best answer left.
  if (at >= text.size() || text[at] != '.') return written->span.start;
  ++at;
  skip_space();
  return static_cast<std::uint32_t>(std::min(at, text.size()));
}

}  // namespace qv::sql
