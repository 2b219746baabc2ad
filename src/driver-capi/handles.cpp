/*
 * Ties the C interface's handles to the process-wide registry and builds the error records, column
 * texts and driver connections its calls need. A handle is recorded by its address, with its tag
 * as the kind. Failures go through one path, which fills an error record, registers it as a handle
 * of its own and returns the status.
 */
#include "driver-capi/handles.h"

#include <cstring>

#include "driver-capi/handle_registry.h"
#include "driver/utf8.h"

namespace qv::capi {
namespace {

std::uintptr_t address_of(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

void register_handle(const void* handle, HandleTag tag) {
  handle_registry().put(address_of(handle), static_cast<HandleRegistry::Kind>(tag));
}

void unregister_handle(const void* handle) { handle_registry().erase(address_of(handle)); }

// Kind 0 equals none of the tags, so holds fails while the entry stays in its slot.
void retire_handle(const void* handle) { handle_registry().retag(address_of(handle), 0); }

std::string c_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\0') c = '?';
  return out;
}

std::shared_ptr<const ColumnTexts> column_texts(const std::vector<std::pair<std::string, std::string>>& columns) {
  auto texts = std::make_shared<ColumnTexts>();
  texts->source = columns;
  for (const auto& [name, type] : columns) {
    texts->names.push_back(c_text(name));
    texts->types.push_back(c_text(type));
  }
  return texts;
}

// The spare handle was retired, not erased, so its entry must go before the block is freed and the
// address can be used again.
RowsSpare::~RowsSpare() {
  if (handle) unregister_handle(handle.get());
}

// The state can outlive its database handle, so the registry is asked before the pointer is
// followed.
db::ConnState::~ConnState() {
  if (quorvandel_db* db = lookup_handle(database); db && db->open_connections > 0) --db->open_connections;
}

void set_error_out(quorvandel_error** out, const driver::error::Error& error, bool keep_detail) {
  if (!out) return;
  auto handle = std::make_unique<quorvandel_error>();
  handle->message = c_text(error.message);
  if (error.feature) handle->feature = c_text(*error.feature);
  if (keep_detail && error.detail) handle->detail = c_text(*error.detail);
  handle->status = static_cast<std::uint32_t>(error.status);
  // The record's offset is a signed 32-bit number: 2147483647 is kept, while 2147483648 or no
  // offset gives -1.
  handle->offset = error.offset && *error.offset < (1u << 31) ? static_cast<std::int32_t>(*error.offset) : -1;
  *out = made(std::move(handle));
}

driver::error::Error invalid_handle_error(std::string_view function) {
  return driver::error::Error::of(driver::Status::InvalidState,
                                  std::string(function) + " was given a handle that is null or already freed.");
}

std::int32_t invalid(std::string_view function, quorvandel_error** out) {
  return failed(out, invalid_handle_error(function), false);
}

std::int32_t failed(quorvandel_error** out, const driver::error::Error& error, bool keep_detail) {
  set_error_out(out, error, keep_detail);
  return static_cast<std::int32_t>(error.status);
}

bool is_utf8_text(const char* text) { return text && driver::is_utf8(std::string_view(text, std::strlen(text))); }

quorvandel_db* database_of(const std::shared_ptr<db::ConnState>& state) {
  return state ? lookup_handle(state->database) : nullptr;
}

driver::Connection connection_of(const std::shared_ptr<db::ConnState>& state, quorvandel_db* db) {
  // db is read only when the state has no engine of its own, and must not be null then.
  return (state->own ? *state->own : db->database).connect(state->session);
}

}  // namespace qv::capi
