#pragma once
// Parsing a stored CREATE text, with the catalog's wording for a text that
// does not parse and for a text of the wrong kind.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sql/parser.h"

namespace qv::load {

// The first statement of `text` under the default limits. A parse failure is
// "cannot parse the <what> stored in the schema: <message>" (ERROR, or TOOBIG
// for "string or blob too big") with the parse error's offset, and its
// construct as the feature text when the parser found one unsupported.
Result<sql::StatementParse> parse_stored_sql(std::string_view text, std::string_view what);

// An error whose message and detail are both `text`.
DbError schema_error(std::int32_t code, std::string text);

}  // namespace qv::load
