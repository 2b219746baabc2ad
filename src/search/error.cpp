/*
 * Builds the search table's errors and puts the module's prefix before their text.
 */
#include "search/error.h"

namespace qv::search {

DbError error(std::int32_t code, std::string sentence) { return DbError::detailed(code, std::move(sentence)); }

DbError error_with_message(std::int32_t code, std::string sentence) {
  DbError e(code);
  // Copied into the message first, because the next line moves the string away.
  e.context_mut().message = sentence;
  e.context_mut().detail = std::move(sentence);
  return e;
}

std::string sentence(std::string_view text) { return "quorvandel_search: " + std::string(text); }

}  // namespace qv::search
