/*
 * Files modules and functions under folded names and answers lookups and permission questions from
 * those maps. Functions are keyed by name and argument count, while their flags sit in a separate
 * map keyed by name alone, which the schema check reads. Registering a module or function, or
 * removing a function, also moves that map's stamp, so a cached result can be tested for staleness
 * by comparing one number. The authorize methods change nothing: they return success or an error
 * whose text starts with the refused name.
 */
#include "ext/registry/registry.h"

#include <atomic>
#include <cstdint>

#include "base/ascii.h"
#include "ext/fts5/table.h"
#include "ext/fts5/vocab.h"
#include "ext/vtab/chunk.h"
#include "ext/vtab/ivfflat.h"
#include "ext/vtab/json_walk.h"
#include "ext/vtab/rtree.h"
#include "ext/vtab/series.h"
#include "scalar/json/utf8.h"

namespace qv::registry {

// Every map key and lookup here must pass through this function, or an entry filed as "MyFunc"
// would not be found as "myfunc". Repair comes first, so names that differ only in invalid bytes
// can end up under one key.
std::string folded_name(std::string_view name) {
  std::string out = json::utf8::repair(name);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

UserFunction UserFunction::external(std::string name, std::int32_t argument_count, FunctionBody body) {
  return UserFunction{std::move(body), std::move(name), argument_count, sql::ExternalFunction::kDirectOnly};
}

// Goes through register_module like any later registration, so the result has a non-zero modules
// stamp while its functions stamp is still 0. Registering another module under one of these names
// replaces the built-in.
Registry Registry::with_builtins() {
  Registry r;
  r.register_module(std::make_shared<vtab::JsonWalkModule>("json_each", false));
  r.register_module(std::make_shared<vtab::JsonWalkModule>("json_tree", true));
  r.register_module(std::make_shared<vtab::SeriesModule>());
  r.register_module(std::make_shared<vtab::ChunkTextModule>());
  r.register_module(std::make_shared<vtab::RTreeModule>("rtree", false));
  r.register_module(std::make_shared<vtab::RTreeModule>("rtree_i32", true));
  r.register_module(std::make_shared<vtab::RTreeModule>("geopoly", false, true));
  r.register_module(std::make_shared<vtab::IvfFlatModule>());
  r.register_module(std::make_shared<vtab::fts5::Fts5Module>());
  r.register_module(std::make_shared<vtab::fts5::Fts3Module>("fts3"));
  r.register_module(std::make_shared<vtab::fts5::Fts3Module>("fts4"));
  r.register_module(std::make_shared<vtab::fts5::Fts5VocabModule>());
  return r;
}

namespace {

// A stamp no registry has had yet.
std::uint64_t fresh_stamp() {
  // One counter serves all registries, which keeps stamps distinct between them. fetch_add returns
  // the old value, so the first stamp is 1 and 0 stays free to mean "never changed". Relaxed order
  // is enough because only uniqueness matters, not the order of other memory.
  static std::atomic<std::uint64_t> last_stamp{0};
  return last_stamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The key is built before the pointer is moved into the map, since name() needs the module. A
// module already filed under that name is replaced.
void Registry::register_module(std::shared_ptr<const vtab::Module> module) {
  std::string key = folded_name(module->name());
  modules_.insert_or_assign(std::move(key), std::move(module));
  modules_stamp_ = fresh_stamp();
}

std::shared_ptr<const vtab::Module> Registry::module(std::string_view name) const {
  const auto it = modules_.find(folded_name(name));
  return it == modules_.end() ? nullptr : it->second;
}

// Null both for an unknown name and for a known module that is not eponymous; a caller that must
// tell them apart asks module() as well.
std::shared_ptr<const vtab::Module> Registry::eponymous(std::string_view name) const {
  std::shared_ptr<const vtab::Module> found = module(name);
  return found && found->eponymous() ? found : nullptr;
}

// The folded keys in map order, not the spelling the modules report.
std::vector<std::string> Registry::module_names() const {
  std::vector<std::string> names;
  for (const auto& [name, module] : modules_) names.push_back(name);
  return names;
}

void Registry::register_function(UserFunction function) {
  std::string key = folded_name(function.name);
  // The key is copied here because the next insertion moves it. Flags go by name alone, so the
  // latest registration sets them for every argument count of that name.
  flags_.insert_or_assign(key, function.flags);
  // Read before the call below: its arguments are evaluated in no fixed order, so the function
  // could already be moved from.
  const std::int32_t count = function.argument_count;
  functions_.insert_or_assign(std::pair(std::move(key), count),
                              std::make_shared<const UserFunction>(std::move(function)));
  functions_stamp_ = fresh_stamp();
}

// The count must match the registered one: -1 removes only the any-count entry, not every
// overload. The stamp stays put when nothing was removed, so caches remain valid.
bool Registry::unregister_function(std::string_view name, std::int32_t argument_count) {
  if (functions_.erase(std::pair(folded_name(name), argument_count)) == 0) return false;
  functions_stamp_ = fresh_stamp();
  return true;
}

// An exact count wins over an any-count entry. With f filed under 2 and -1, a call with 2
// arguments gets the first and a call with 3 gets the second. A negative count goes straight to
// the any-count entry.
std::shared_ptr<const UserFunction> Registry::function(std::string_view name, std::int32_t argument_count) const {
  std::string key = folded_name(name);
  if (argument_count >= 0) {
    if (const auto it = functions_.find(std::pair(key, argument_count)); it != functions_.end()) return it->second;
  }
  if (const auto it = functions_.find(std::pair(std::move(key), -1)); it != functions_.end()) return it->second;
  return nullptr;
}

std::vector<std::shared_ptr<const UserFunction>> Registry::functions() const {
  std::vector<std::shared_ptr<const UserFunction>> out;
  for (const auto& [key, function] : functions_) out.push_back(function);
  return out;
}

// A name without filed flags counts as innocuous, which is what lets it pass authorize_function
// inside a schema even when the schema is not trusted.
FunctionFlags Registry::function_flags(std::string_view name) const {
  const auto it = flags_.find(folded_name(name));
  return it == flags_.end() ? kDefaultFlags : it->second;
}

void Registry::set_function_flags(std::string_view name, FunctionFlags flags) {
  flags_.insert_or_assign(folded_name(name), flags);
}

namespace {

DbError refusal(std::string_view name, std::string_view reason) {
  std::string text = json::utf8::repair(name);
  text += ' ';
  text += reason;
  return DbError::with_text(code::kError, std::move(text));
}

}  // namespace

// The order of the tests matters: direct-only is checked before the trusted-schema policy and the
// innocuous flag, so neither can lift it. A function made by UserFunction::external is therefore
// refused in every schema object.
Result<void> Registry::authorize_function(std::string_view name, bool in_schema) const {
  if (!in_schema) return {};
  const FunctionFlags flags = function_flags(name);
  if ((flags & sql::ExternalFunction::kDirectOnly) != 0) {
    return fail(refusal(name, "may only be used from top-level SQL"));
  }
  if (policy_.trusted_schema || (flags & sql::ExternalFunction::kInnocuous) != 0) return {};
  return fail(refusal(name, "is not allowed in a schema"));
}

// The policy switch is tested first, so a listed path is still refused while loading is off. Paths
// compare exactly, without the folding used for names.
Result<void> Registry::authorize_extension(std::string_view path) const {
  if (!policy_.load_extension) return fail(refusal(path, "cannot be loaded: extension loading is off"));
  for (const std::string& allowed : allow_list_) {
    if (allowed == path) return {};
  }
  return fail(refusal(path, "cannot be loaded: it is not on the allow-list"));
}

void Registry::allow_extension(std::string_view path) {
  for (const std::string& allowed : allow_list_) {
    if (allowed == path) return;
  }
  allow_list_.emplace_back(path);
}

// Only the policy decides; the name serves the message and is not checked to be a shadow table.
Result<void> Registry::authorize_shadow_write(std::string_view name) const {
  if (policy_.defensive) return fail(refusal(name, "is a shadow table and the connection is defensive"));
  return {};
}

Result<void> debug_render(const Policy& policy, sql::DebugFormatter& f) {
  return sql::DebugRecord(f, "Policy")
      .field("trusted_schema", policy.trusted_schema)
      .field("defensive", policy.defensive)
      .field("writable_schema", policy.writable_schema)
      .field("load_extension", policy.load_extension)
      .finish();
}

Result<void> debug_render(const Registry& registry, sql::DebugFormatter& f) {
  // The views borrow the map's keys, which outlive this call.
  std::vector<std::string_view> names;
  for (const auto& [name, module] : registry.modules_) names.emplace_back(name);
  return sql::DebugRecord(f, "Registry").field("modules", names).field("policy", registry.policy_).finish();
}

}  // namespace qv::registry
