/*
 * Builds DbError values from a code and a text; two of the builders also copy the message into the
 * context's detail, the third sets the message alone.
 */
#include "exec/errors.h"

#include "sql/refusal_phrases.h"

namespace qv::exec::errors {

DbError unhandled(std::string_view phrase) {
  std::string text = sql::unhandled_shape_message(phrase);
  DbError error = DbError::with_text(code::kMisuse, text);
  ErrorContext& context = error.context_mut();
  // Moved only here, once with_text has used it.
  context.detail = std::move(text);
  context.feature = std::string(phrase);
  return error;
}

DbError engine_error(std::string text) {
  DbError error = DbError::with_text(code::kError, text);
  error.context_mut().detail = std::move(text);
  return error;
}

DbError internal(std::string sentence) { return DbError::with_text(code::kInternal, std::move(sentence)); }

}  // namespace qv::exec::errors
