/*
 * Builds index errors as a result code plus text, and extends the text as an error climbs: wrap
 * reads the cause through text_of and puts its own context in front, so wrapping twice gives
 * "outer: inner: cause".
 */
#include "retrieval/error.h"

namespace qv::retrieval {

DbError error(std::string message) { return DbError::with_text(code::kError, std::move(message)); }

DbError invalid_data(std::string message) { return DbError::with_text(code::kCorrupt, std::move(message)); }

DbError end_of_data(std::string message) { return DbError::with_text(code::kIoerrShortRead, std::move(message)); }

std::string text_of(const DbError& e) {
  if (const ErrorContext* c = e.context_ptr()) {
    if (c->message) return *c->message;
    if (c->detail) return *c->detail;
  }
  // Reached without a context, or with one that has neither text.
  return std::string(e.message());
}

DbError wrap(std::string_view context, const DbError& cause) {
  std::string text(context);
  text += ": ";
  text += text_of(cause);
  return DbError::with_text(cause.extended_code, std::move(text));
}

DbError from_vfs(const VfsError& e) { return DbError::with_text(e.code, e.message); }

}  // namespace qv::retrieval
