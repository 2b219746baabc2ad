#pragma once
// The bytes a full-text function reads from a column value: a text's UTF-8
// bytes, a blob's bytes, nothing for NULL, numbers or a missing value.

#include <string>

#include "value/value.h"

namespace qv::vtab::fts5 {

std::string value_bytes(const Value* value);

}  // namespace qv::vtab::fts5
