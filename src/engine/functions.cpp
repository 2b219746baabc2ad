// What the application adds to SQL on a database: functions, collations and
// the authorizer. Statements bind against them, so every change empties the
// plan cache. After the application's functions come those of the
// database's module registry (embed, embed_tokens, rerank), each unless the
// application registered one of the same name and argument count.

#include "engine/functions.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/state/registrations.h"
#include "engine/vtab/modules.h"
#include "ext/registry/registry.h"
#include "sql/bound/schema_info.h"

namespace qv::engine {
namespace {

// Changes only a to z, so bytes outside ASCII stay as they are whatever the locale.
std::string upper_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One function statements may call, the application's or the registry's.
struct FunctionView {
  // Borrowed: for a registry function it points at a string that dies when the visit ends, so a
  // visitor that keeps the name must copy it.
  std::string_view name;  // folded
  // A negative arity accepts any number of arguments, but only when no exact match exists.
  std::int32_t arity = -1;
  std::uint32_t flags = 0;
  // Either pointer may be null or point at an empty body, and both mean that the function is not
  // of that kind.
  const expr::tree::ScalarBody* scalar = nullptr;
  const expr::tree::AggregateBody* aggregate = nullptr;
};

// Both body pointers are set here even though one body is normally empty. The view must not
// outlive the function it looks at.
FunctionView view_of(const UserFunction& f) { return {f.name, f.arity, f.flags, &f.scalar, &f.aggregate}; }

// Every function statements may call: the application's, then those of the
// database's module registry that none of them replaces.
template <class Visit>
void each_function(const std::vector<UserFunction>& own, const registry::Registry& registry, Visit visit) {
  // The application's functions are visited first, and find_function relies on this when it keeps
  // the first one that takes any number of arguments.
  for (const UserFunction& f : own) visit(view_of(f));
  for (const std::shared_ptr<const registry::UserFunction>& f : registry.functions()) {
    const std::string folded = sql::fold_name(f->name);
    // Both name and count must match: the application's f with two arguments leaves the registry's
    // f with one argument callable. The comparison needs the application's names to be stored
    // folded.
    const bool replaced = std::ranges::any_of(
        own, [&](const UserFunction& g) { return g.name == folded && g.arity == f->argument_count; });
    if (replaced) continue;
    FunctionView view{folded, f->argument_count, f->flags};
    // get_if gives null for the alternative the body does not hold, so the kind can be told from
    // the pointers.
    view.scalar = std::get_if<expr::tree::ScalarBody>(&f->body);
    view.aggregate = std::get_if<expr::tree::AggregateBody>(&f->body);
    visit(view);
  }
}

// Tests the body as well as the pointer, because view_of always sets the pointer.
bool is_aggregate(const FunctionView& f) { return f.aggregate && *f.aggregate; }

}  // namespace

// Expects a folded name. Name and arity together are the key, whatever the kind: an aggregate
// replaces a scalar with the same key, while another arity is kept beside it. The cached names
// must be forgotten here, since function_names compares only the registry's stamp and would not
// notice this change.
void Registrations::add_function(UserFunction function) {
  forget_function_names();
  std::erase_if(functions_, [&](const UserFunction& f) { return f.name == function.name && f.arity == function.arity; });
  functions_.push_back(std::move(function));
}

// Folds the name itself, unlike add_function, and tells whether anything was removed. Only the
// application's functions are affected; a registry function that the removed one replaced becomes
// visible again.
bool Registrations::remove_function(std::string_view name, std::int32_t arity) {
  forget_function_names();
  const std::string folded = sql::fold_name(name);
  return std::erase_if(functions_, [&](const UserFunction& f) { return f.name == folded && f.arity == arity; }) != 0;
}

// Builds the list once and reuses it until the registry's stamp moves or a change here forgets it.
// The returned reference points into that cache, so a caller must not hold it across a rebuild.
const std::vector<sql::ExternalFunction>& Registrations::function_names(const registry::Registry& registry) const {
  const std::uint64_t stamp = registry.functions_stamp();
  if (function_names_ && function_names_->registry_stamp == stamp) return function_names_->names;
  std::vector<sql::ExternalFunction> names;
  each_function(functions_, registry, [&](const FunctionView& f) {
    names.push_back(sql::ExternalFunction{std::string(f.name), f.arity, is_aggregate(f), f.flags});
  });
  function_names_.emplace(FunctionNames{stamp, std::move(names)});
  return function_names_->names;
}

// Looks for a function of the wanted kind, scalar or aggregate, preferring an exact argument count
// to one that takes any number. With two arguments, a registry f of arity 2 therefore wins over
// the application's f of arity -1, although the latter is visited first.
UserFunction Registrations::find_function(const registry::Registry& registry, std::string_view name,
                                          std::int32_t args, bool aggregate) const {
  const std::string folded = sql::fold_name(name);
  std::optional<FunctionView> exact;
  std::optional<FunctionView> any;
  each_function(functions_, registry, [&](const FunctionView& f) {
    if (exact || f.name != folded || is_aggregate(f) != aggregate) return;
    if (f.arity == args) exact = f;
    if (f.arity < 0 && !any) any = f;
  });
  const std::optional<FunctionView>& found = exact ? exact : any;
  // Not found is no error here: the result has empty bodies, which callers test for.
  if (!found) return UserFunction{};
  // The name is the folded one asked for: a registry function's view names
  // a folded copy that lived only while it was visited.
  return UserFunction{folded, found->arity, found->flags,
                      found->scalar ? *found->scalar : nullptr, found->aggregate ? *found->aggregate : nullptr};
}

Result<void> Registrations::create_collation(std::string_view name, CollationComparator comparator) {
  // Registering comes first, so a refused collation leaves the list and any earlier entry of that
  // name untouched.
  QV_TRY(Collation collation, collation::register_custom(name, std::move(comparator)));
  std::string upper = upper_ascii(name);
  // Names are compared in upper case, so "Mine" and "MINE" are one entry and the later
  // registration replaces the earlier.
  std::erase_if(collations_, [&](const sql::RegisteredCollation& c) { return c.name == upper; });
  collations_.push_back(sql::RegisteredCollation{std::move(upper), collation});
  return {};
}

// Falls back to the default authorizer when none is set, so callers need no null check.
sql::Authorizer& Registrations::authorizer() const {
  return authorizer_ ? *authorizer_ : sql::default_authorizer();
}

// Replaces both lists outright instead of merging them, and leaves the authorizer as it was.
void Registrations::adopt_functions_and_collations(const Registrations& other) {
  forget_function_names();
  functions_ = other.functions_;
  collations_ = other.collations_;
}

// ---- the state's registrations: each change empties the plan cache

void create_scalar_function(DatabaseState& db, std::string_view name, std::int32_t arity, std::uint32_t flags,
                            expr::tree::ScalarBody body) {
  // Exactly one of the two bodies is passed and the other is null; this is what later marks the
  // function as scalar or aggregate.
  db.registrations().add_function(UserFunction{sql::fold_name(name), arity, flags, std::move(body), nullptr});
  db.plans().clear();
}

void create_aggregate_function(DatabaseState& db, std::string_view name, std::int32_t arity, std::uint32_t flags,
                               expr::tree::AggregateBody body) {
  db.registrations().add_function(UserFunction{sql::fold_name(name), arity, flags, nullptr, std::move(body)});
  db.plans().clear();
}

bool remove_function(DatabaseState& db, std::string_view name, std::int32_t arity) {
  // When nothing was removed, the cached plans are still right and are kept.
  if (!db.registrations().remove_function(name, arity)) return false;
  db.plans().clear();
  return true;
}

Result<void> create_collation(DatabaseState& db, std::string_view name, CollationComparator comparator) {
  // A failure returns before the plans are cleared, since nothing they bind to has changed.
  QV_TRY_VOID(db.registrations().create_collation(name, std::move(comparator)));
  db.plans().clear();
  return {};
}

void set_authorizer(DatabaseState& db, std::shared_ptr<sql::Authorizer> authorizer) {
  db.registrations().set_authorizer(std::move(authorizer));
  db.plans().clear();
}

void adopt_registrations_of(DatabaseState& db, const DatabaseState& other) {
  db.registrations().adopt_functions_and_collations(other.registrations());
}

const std::vector<sql::ExternalFunction>& DatabaseState::function_names() const {
  return registrations_.function_names(modules_->registry);
}

// Gives an empty body when no scalar fits, even if an aggregate of that name exists.
expr::tree::ScalarBody DatabaseState::user_scalar(std::string_view name, std::int32_t args) {
  return registrations_.find_function(modules_->registry, name, args, false).scalar;
}

// An unknown function counts as not deterministic; the body is tested first because the lookup
// does not fail.
bool DatabaseState::user_scalar_is_deterministic(std::string_view name, std::int32_t args) {
  const UserFunction f = registrations_.find_function(modules_->registry, name, args, false);
  return f.scalar && (f.flags & sql::ExternalFunction::kDeterministic) != 0;
}

// The counterpart of user_scalar: only aggregates are considered, and an empty body means none
// fits.
expr::tree::AggregateBody DatabaseState::user_aggregate(std::string_view name, std::int32_t args) {
  return registrations_.find_function(modules_->registry, name, args, true).aggregate;
}

}  // namespace qv::engine
