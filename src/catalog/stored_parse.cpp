/*
 * Turns a parser failure on stored schema text into a database error: parse_stored_sql words the
 * message, schema_error puts it in both message and detail, and the offset and any unsupported
 * construct are then set on that error.
 */
#include "catalog/stored_parse.h"

#include "base/limits.h"

namespace qv::load {

DbError schema_error(std::int32_t code, std::string text) {
  DbError error = DbError::with_text(code, text);
  // The move comes last because with_text above still reads the text.
  error.context_mut().detail = std::move(text);
  return error;
}

Result<sql::StatementParse> parse_stored_sql(std::string_view text, std::string_view what) {
  const Limits limits = Limits::defaults();
  auto parsed = sql::parser::parse_next_statement(text, 0, limits);
  if (parsed) return std::move(*parsed);
  const sql::ParseError& parse_error = parsed.error();
  const auto* limit = parse_error.as<sql::ParseError::LimitExceeded>();
  // The pointer is null for a failure that is no exceeded limit, so it is tested first; other
  // exceeded limits stay plain errors.
  const std::int32_t code =
      limit != nullptr && limit->what == sql::limit_text::kTooBig ? code::kTooBig : code::kError;
  std::string message = "cannot parse the ";
  message += what;
  message += " stored in the schema: ";
  message += parse_error.message();
  DbError error = schema_error(code, std::move(message));
  if (const auto at = parse_error.offset()) error = std::move(error).with_sql_offset(*at);
  if (const auto* unsupported = parse_error.as<sql::ParseError::Unsupported>()) {
    error.context_mut().feature = std::string(unsupported->feature);
  } else if (const auto* detail = parse_error.as<sql::ParseError::UnsupportedDetail>()) {
    error.context_mut().feature = std::string(detail->feature);
  }
  return fail(std::move(error));
}

}  // namespace qv::load
