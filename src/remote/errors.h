#pragma once
// The error builders the remote clients share, and the text of a failed system call.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qv::remote {

// Code 14 with the text as message and detail: a connection, read or write that failed.
DbError cantopen_error(std::string text);
// Code 11 with the text as detail only: a reply that breaks the protocol.
DbError corrupt_error(std::string text);
// Code 21 with the text as message and detail: a request this client refuses, or a server's refusal.
DbError misuse_error(std::string text);
// The given code with the text as detail only.
DbError remote_error(std::int32_t code, std::string text);

// "<the system's description> (os error <n>)".
std::string os_error_text(int error_number);

}  // namespace qv::remote
