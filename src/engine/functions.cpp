// What the application adds to SQL on a database: functions, collations and
// the authorizer. Statements bind against them, so every change empties the
// plan cache. After the application's functions come those of the module
// registry every open builds (embed, embed_tokens, rerank), each unless the
// application registered one of the same name and argument count.

#include <algorithm>
#include <variant>

#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "sql/bound/schema_info.h"

namespace qv::engine {
namespace {

std::string upper_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The functions of the registry every open builds, as the engine keeps them.
const std::vector<UserFunction>& registry_functions() {
  static const std::vector<UserFunction> functions = [] {
    std::vector<UserFunction> out;
    for (const auto& f : vtab::builtin_registry().functions()) {
      UserFunction function{sql::fold_name(f->name), f->argument_count, f->flags, nullptr, nullptr};
      if (const auto* scalar = std::get_if<expr::tree::ScalarBody>(&f->body)) function.scalar = *scalar;
      if (const auto* aggregate = std::get_if<expr::tree::AggregateBody>(&f->body)) function.aggregate = *aggregate;
      out.push_back(std::move(function));
    }
    return out;
  }();
  return functions;
}

// Every function statements may call: the application's, then the
// registry's that none of them replaces.
template <class Visit>
void each_function(const std::vector<UserFunction>& own, Visit visit) {
  for (const UserFunction& f : own) visit(f);
  for (const UserFunction& f : registry_functions()) {
    const bool replaced =
        std::ranges::any_of(own, [&](const UserFunction& g) { return g.name == f.name && g.arity == f.arity; });
    if (!replaced) visit(f);
  }
}

}  // namespace

void ImportedDatabase::add_function(UserFunction function) {
  std::erase_if(functions_, [&](const UserFunction& f) { return f.name == function.name && f.arity == function.arity; });
  functions_.push_back(std::move(function));
  plans_->clear();
}

void ImportedDatabase::create_scalar_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                              expr::tree::ScalarBody body) {
  add_function(UserFunction{sql::fold_name(name), arity, flags, std::move(body), nullptr});
}

void ImportedDatabase::create_aggregate_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                                 expr::tree::AggregateBody body) {
  add_function(UserFunction{sql::fold_name(name), arity, flags, nullptr, std::move(body)});
}

bool ImportedDatabase::remove_function(std::string_view name, std::int32_t arity) {
  const std::string folded = sql::fold_name(name);
  const std::size_t removed =
      std::erase_if(functions_, [&](const UserFunction& f) { return f.name == folded && f.arity == arity; });
  if (removed == 0) return false;
  plans_->clear();
  return true;
}

std::vector<sql::ExternalFunction> ImportedDatabase::function_names() const {
  std::vector<sql::ExternalFunction> out;
  out.reserve(functions_.size() + registry_functions().size());
  each_function(functions_, [&](const UserFunction& f) {
    out.push_back(sql::ExternalFunction{f.name, f.arity, f.aggregate != nullptr, f.flags});
  });
  return out;
}

// The registration with exactly `args` arguments, else one that takes any number.
const UserFunction* ImportedDatabase::find_function(std::string_view name, std::int32_t args, bool aggregate) const {
  const std::string folded = sql::fold_name(name);
  const UserFunction* exact = nullptr;
  const UserFunction* any = nullptr;
  each_function(functions_, [&](const UserFunction& f) {
    if (exact || f.name != folded || (f.aggregate != nullptr) != aggregate) return;
    if (f.arity == args) exact = &f;
    if (f.arity < 0 && !any) any = &f;
  });
  return exact ? exact : any;
}

expr::tree::ScalarBody ImportedDatabase::user_scalar(std::string_view name, std::int32_t args) {
  const UserFunction* f = find_function(name, args, false);
  return f ? f->scalar : nullptr;
}

bool ImportedDatabase::user_scalar_is_deterministic(std::string_view name, std::int32_t args) {
  const UserFunction* f = find_function(name, args, false);
  return f && (f->flags & sql::ExternalFunction::kDeterministic) != 0;
}

expr::tree::AggregateBody ImportedDatabase::user_aggregate(std::string_view name, std::int32_t args) {
  const UserFunction* f = find_function(name, args, true);
  return f ? f->aggregate : nullptr;
}

Result<void> ImportedDatabase::create_collation(std::string_view name, CollationComparator comparator) {
  QV_TRY(Collation collation, collation::register_custom(name, std::move(comparator)));
  std::string upper = upper_ascii(name);
  std::erase_if(collations_, [&](const sql::RegisteredCollation& c) { return c.name == upper; });
  collations_.push_back(sql::RegisteredCollation{std::move(upper), collation});
  plans_->clear();
  return {};
}

void ImportedDatabase::set_authorizer(std::shared_ptr<sql::Authorizer> authorizer) {
  authorizer_ = std::move(authorizer);
  plans_->clear();
}

sql::Authorizer& ImportedDatabase::authorizer() const {
  return authorizer_ ? *authorizer_ : sql::default_authorizer();
}

}  // namespace qv::engine
