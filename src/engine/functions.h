#pragma once
// What the application adds to SQL on a database: functions, collations and
// the authorizer (held by the state's Registrations, state/registrations.h).
// Statements bind against them, so each change made here empties the plan
// cache.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "scalar/user_function_body.h"
#include "sql/authorizer.h"
#include "value/collation.h"

namespace qv::engine {

class DatabaseState;

// flags: sql::ExternalFunction's kDirectOnly, kInnocuous, kDeterministic.
// A function of the same name and argument count is replaced.
void create_scalar_function(DatabaseState& db, std::string_view name, std::int32_t arity, std::uint32_t flags,
                            expr::tree::ScalarBody body);
void create_aggregate_function(DatabaseState& db, std::string_view name, std::int32_t arity, std::uint32_t flags,
                               expr::tree::AggregateBody body);
// Whether a function of that name and argument count was there to remove.
bool remove_function(DatabaseState& db, std::string_view name, std::int32_t arity);
Result<void> create_collation(DatabaseState& db, std::string_view name, CollationComparator comparator);
void set_authorizer(DatabaseState& db, std::shared_ptr<sql::Authorizer> authorizer);
// The functions and collations of another state (the authorizer stays), for
// a new state that copies its schema before any statement binds there.
void adopt_registrations_of(DatabaseState& db, const DatabaseState& other);

}  // namespace qv::engine
