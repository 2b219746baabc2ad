#pragma once
// The CREATE continuations other than CREATE TABLE, entered from
// Parser::parse_create once the kind keywords have been read.

#include "sql/parser/frame.h"

namespace qv::sql::grammar {

// After [UNIQUE] INDEX.
ParseResult<ParsedStatement> parse_create_index(Parser& p, bool unique);
// After VIEW.
ParseResult<ParsedStatement> parse_create_view(Parser& p, bool temporary);
// After TRIGGER.
ParseResult<ParsedStatement> parse_create_trigger(Parser& p, bool temporary);
// After VIRTUAL TABLE.
ParseResult<ParsedStatement> parse_create_virtual_table(Parser& p);

}  // namespace qv::sql::grammar
