#pragma once
// Errors of the retrieval index: a message, and for a step that wraps a lower
// failure the message "{step}: {cause}" with the cause's result code.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "vfs/error.h"

namespace qv::retrieval {

// An error whose message is the given text (SQLITE_ERROR).
DbError error(std::string message);
// Stored data that cannot be what it claims (SQLITE_CORRUPT): not UTF-8, a
// count that does not fit, a record that cannot be grown.
DbError invalid_data(std::string message);
// The data ended before a field was complete (SQLITE_IOERR_SHORT_READ).
DbError end_of_data(std::string message);
// The text of an error as a reader sees it: its message, else its detail.
std::string text_of(const DbError& e);
// "{context}: {cause}", keeping the cause's code.
DbError wrap(std::string_view context, const DbError& cause);
DbError from_vfs(const VfsError& e);

template <class T>
Result<T> wrapped(std::string_view context, Result<T> r) {
  if (!r) return fail(wrap(context, r.error()));
  return r;
}

}  // namespace qv::retrieval
