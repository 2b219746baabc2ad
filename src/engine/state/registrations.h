#pragma once
// Registrations: what the application adds to SQL on one database: its
// functions (a scalar's or an aggregate's body under a folded name and an
// argument count), its collations and the authorizer the binder asks.
// Statements may also call the functions of the database's module registry
// (embed, embed_tokens, rerank), each unless the application registered one
// of the same name and argument count: the lookups take that registry.
// Statements bind against all of it, so every change goes through
// engine/functions.h, which empties the state's plan cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scalar/user_function_body.h"
#include "sql/authorizer.h"
#include "sql/bind_rules.h"
#include "sql/function_registry.h"
#include "value/collation.h"

namespace qv::registry {
class Registry;
struct UserFunction;
}

namespace qv::engine {

// A function the application registered: its name folded to ASCII lower
// case, its argument count (-1: any), its flag word (sql::ExternalFunction's
// bits) and its body, a scalar's or an aggregate's.
struct UserFunction {
  std::string name;
  std::int32_t arity = -1;
  std::uint32_t flags = 0;
  expr::tree::ScalarBody scalar;
  expr::tree::AggregateBody aggregate;
};

class Registrations {
 public:
  // A function of the same name and argument count is replaced.
  void add_function(UserFunction function);
  // Whether a function of that name and argument count was there to remove.
  bool remove_function(std::string_view name, std::int32_t arity);
  // The functions as the binder sees them: the application's in
  // registration order, then the registry's that none of them replaces.
  // Worked out again only when the application's functions or the
  // registry's have changed since the last call.
  const std::vector<sql::ExternalFunction>& function_names(const registry::Registry& registry) const;
  // The function of that name with exactly `args` arguments, else one that
  // takes any number; one with neither body when there is none.
  UserFunction find_function(const registry::Registry& registry, std::string_view name, std::int32_t args,
                             bool aggregate) const;

  // A collation under the name (any case); one registered before under the
  // same name is replaced.
  Result<void> create_collation(std::string_view name, CollationComparator comparator);
  // The registered collations, each under its upper-cased name, in registration order.
  const std::vector<sql::RegisteredCollation>& collations() const { return collations_; }

  // The authorizer the binder asks; none allows everything.
  void set_authorizer(std::shared_ptr<sql::Authorizer> authorizer) { authorizer_ = std::move(authorizer); }
  sql::Authorizer& authorizer() const;
  // Whether compiled statements may be kept in the plan cache.
  bool statements_cacheable() const { return !authorizer_ || authorizer_->cacheable(); }

  // The functions and collations of another database, for a copy of its
  // schema; the authorizer stays.
  void adopt_functions_and_collations(const Registrations& other);

 private:
  // The binder's view of the functions, as function_names last worked it
  // out from functions_ and the registry's functions of that stamp; none
  // once functions_ changes.
  struct FunctionNames {
    std::uint64_t registry_stamp = 0;
    std::vector<sql::ExternalFunction> names;
  };
  void forget_function_names() { function_names_.reset(); }

  std::vector<UserFunction> functions_;
  mutable std::optional<FunctionNames> function_names_;
  std::vector<sql::RegisteredCollation> collations_;
  std::shared_ptr<sql::Authorizer> authorizer_;
};

}  // namespace qv::engine
