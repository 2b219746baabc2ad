#pragma once
// The per-database catalogue of what SQL can name beyond the built-in
// functions: virtual-table modules by name, functions the application
// registered by name and argument count with their flags, the extension files
// that may be loaded, and the connection's policy. Names compare ASCII
// case-insensitively; other letters must match as written.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "ext/vtab/module.h"
#include "scalar/user_function_body.h"
#include "sql/debug_format.h"
#include "sql/function_registry.h"

namespace qv::registry {

struct Policy {
  bool trusted_schema = true;   // functions without the innocuous flag may run in schema objects
  bool defensive = false;       // shadow tables may not be written
  bool writable_schema = false; // held and shown only
  bool load_extension = false;  // extension files may be loaded at all
  friend bool operator==(const Policy&, const Policy&) = default;
};

// The flag word of sql::ExternalFunction: kDirectOnly, kInnocuous, kDeterministic.
using FunctionFlags = std::uint32_t;
// The flags of a name nothing was filed for: innocuous and deterministic.
inline constexpr FunctionFlags kDefaultFlags = sql::ExternalFunction::kInnocuous | sql::ExternalFunction::kDeterministic;

// A scalar or an aggregate body; the alternative is the kind.
using FunctionBody = std::variant<expr::tree::ScalarBody, expr::tree::AggregateBody>;

struct UserFunction {
  FunctionBody body;
  std::string name;              // as registered
  std::int32_t argument_count = -1;  // -1: any
  FunctionFlags flags = kDefaultFlags;

  // A function another subsystem supplies: direct-only, not innocuous, not deterministic.
  static UserFunction external(std::string name, std::int32_t argument_count, FunctionBody body);
};

class Registry {
 public:
  Registry() = default;
  // Every built-in module this layer has, no functions, the default policy.
  static Registry with_builtins();

  void register_module(std::shared_ptr<const vtab::Module> module);
  std::shared_ptr<const vtab::Module> module(std::string_view name) const;
  std::shared_ptr<const vtab::Module> eponymous(std::string_view name) const;
  std::vector<std::string> module_names() const;
  // Changes with every module registered, to a value no other registry's
  // modules had (a copy keeps it): what is worked out from the modules can be
  // kept until it changes.
  std::uint64_t modules_stamp() const { return modules_stamp_; }

  void register_function(UserFunction function);
  bool unregister_function(std::string_view name, std::int32_t argument_count);
  std::shared_ptr<const UserFunction> function(std::string_view name, std::int32_t argument_count) const;
  std::vector<std::shared_ptr<const UserFunction>> functions() const;
  // The same for the functions: changes with every one registered or
  // removed, to a value no other registry's functions had (0 while none
  // ever was).
  std::uint64_t functions_stamp() const { return functions_stamp_; }
  FunctionFlags function_flags(std::string_view name) const;
  void set_function_flags(std::string_view name, FunctionFlags flags);

  Result<void> authorize_function(std::string_view name, bool in_schema) const;
  Result<void> authorize_extension(std::string_view path) const;
  void allow_extension(std::string_view path);
  Result<void> authorize_shadow_write(std::string_view name) const;

  const Policy& policy() const { return policy_; }
  Policy& policy_mut() { return policy_; }

 private:
  std::vector<std::string> allow_list_;
  std::map<std::string, std::shared_ptr<const vtab::Module>> modules_;
  std::uint64_t modules_stamp_ = 0;
  std::map<std::string, FunctionFlags> flags_;
  std::map<std::pair<std::string, std::int32_t>, std::shared_ptr<const UserFunction>> functions_;
  std::uint64_t functions_stamp_ = 0;
  Policy policy_;

  friend Result<void> debug_render(const Registry& registry, sql::DebugFormatter& f);
};

// The name as the registry files it: decoded as UTF-8 (U+FFFD for invalid
// sequences) and ASCII lower-cased.
std::string folded_name(std::string_view name);

Result<void> debug_render(const Policy& policy, sql::DebugFormatter& f);
Result<void> debug_render(const Registry& registry, sql::DebugFormatter& f);

}  // namespace qv::registry
