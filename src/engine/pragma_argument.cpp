/*
 * Presence is judged by the argument's kind alone, not by its text, which is extracted first and
 * folded after.
 */
#include "engine/pragma_argument.h"

#include "sql/bound/schema_info.h"
#include "sql/declaration/declare.h"

namespace qv::engine {

std::string folded_argument(const sql::PragmaArgument& argument) {
  return sql::fold_name(sql::declare::argument_text(argument));
}

bool has_argument(const sql::PragmaArgument& argument) {
  return argument.kind() != sql::PragmaArgument::Kind::None;
}

}  // namespace qv::engine
