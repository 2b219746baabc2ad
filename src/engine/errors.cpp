/*
 * Makes and adjusts the engine's errors: each function takes or creates a DbError by value, fills
 * in parts of its context and returns it, so calls can be nested.
 */
#include "engine/errors.h"

namespace qv::engine {

DbError misuse_error(std::string sentence) {
  DbError error = DbError::with_text(code::kMisuse, sentence);
  // The sentence is moved only after with_text has used it; the other order would leave the
  // message empty.
  error.context_mut().detail = std::move(sentence);
  return error;
}

DbError internal_error(std::string sentence) {
  DbError error = DbError::with_text(code::kInternal, sentence);
  error.context_mut().detail = std::move(sentence);
  return error;
}

DbError with_message(DbError error, std::string message) {
  error.context_mut().message = std::move(message);
  return error;
}

DbError with_detail(DbError error, std::string detail) {
  error.context_mut().detail = std::move(detail);
  return error;
}

DbError with_feature(std::string_view what) {
  DbError error = engine_error(std::string(what) + " is not supported yet");
  error.context_mut().feature = std::string(what);
  return error;
}

DbError bind_failure(sql::ParseError error) {
  // The binder names the authorizer's denial as an unsupported construct.
  if (const auto* refused = error.as<sql::ParseError::Unsupported>(); refused && refused->feature == "not authorized")
    return DbError::with_text(code::kAuth, "not authorized");
  // Other parse errors, including other unsupported constructs, are converted as they are.
  return std::move(error).to_db_error();
}

}  // namespace qv::engine
