#pragma once
// The SQL functions embed(text), embed_tokens(text) and rerank(query,
// passage) over the process's model handles, and the registration of the
// search module with them.

#include <span>

#include "base/result.h"
#include "ext/registry/registry.h"
#include "value/value.h"

namespace qv::search {

namespace embed {
Result<Value> embed(std::span<const Value> args);
Result<Value> embed_tokens(std::span<const Value> args);
// Registers embed_tokens, then embed.
void register_functions(registry::Registry& registry);
}  // namespace embed

namespace rerank {
Result<Value> rerank(std::span<const Value> args);
void register_functions(registry::Registry& registry);
}  // namespace rerank

// The module quorvandel_search and the three functions, into a database's registry.
void register_search(registry::Registry& registry);

}  // namespace qv::search
