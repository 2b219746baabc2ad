// Module and function lookup, flags and the refusals of the loading policy.

#include <gtest/gtest.h>

#include "ext/registry/registry.h"
#include "sql/debug_print.h"

namespace qv::registry {
namespace {

using sql::ExternalFunction;

// Registers modules and functions in a Registry, looks them up again and asks the policy for
// permission, comparing refusals by their text. scalar builds a function that returns a fixed
// answer and call runs whatever a lookup produced, so the number tells which registration was
// found. Named does the same job for modules, where the pointers are compared instead. Each test
// has its own registry, but inside a test the order counts: later registrations, flag changes and
// policy edits act on what came before.
UserFunction scalar(std::string name, std::int32_t count, FunctionFlags flags, std::int64_t answer) {
  UserFunction f;
  f.body = expr::tree::make_scalar_body([answer](std::span<const Value>) -> Result<Value> { return Value::integer(answer); });
  f.name = std::move(name);
  f.argument_count = count;
  f.flags = flags;
  return f;
}

// Passes no arguments whatever argument_count says, which works because the bodies made by scalar
// ignore them. The lookup must have succeeded, since a null pointer would be dereferenced here,
// and std::get throws if the body is not a ScalarBody.
std::int64_t call(const std::shared_ptr<const UserFunction>& f) {
  return (*std::get<expr::tree::ScalarBody>(f->body))({})->as_integer();
}

TEST(Registry, BuiltinsAreFoundByAnyAsciiCase) {
  const Registry r = Registry::with_builtins();
  for (std::string_view name : {"json_each", "JSON_EACH", "Json_Tree", "generate_SERIES"}) {
    EXPECT_NE(r.module(name), nullptr) << name;
  }
  EXPECT_NE(r.eponymous("json_each"), nullptr);
  EXPECT_EQ(r.module("nope"), nullptr);
  // The comparison includes the order, so a new builtin has to be added here at its sorted place.
  EXPECT_EQ(r.module_names(),
            (std::vector<std::string>{"chunk_text", "fts3", "fts4", "fts5", "fts5vocab", "generate_series", "geopoly",
                                      "ivfflat", "json_each", "json_tree", "rtree", "rtree_i32"}));
  for (std::string_view name : {"json_each", "json_tree", "generate_series", "chunk_text"}) {
    EXPECT_NE(r.eponymous(name), nullptr) << name;
  }
  // Being eponymous and being creatable are separate properties: json_each is only the first,
  // rtree only the second, and generate_series is both.
  for (std::string_view name : {"rtree", "rtree_i32", "geopoly", "ivfflat", "FTS5", "Fts4", "fts3", "fts5vocab"}) {
    EXPECT_EQ(r.eponymous(name), nullptr) << name;
    EXPECT_TRUE(r.module(name)->creatable()) << name;
  }
  EXPECT_FALSE(r.module("json_each")->creatable());
  EXPECT_FALSE(r.module("chunk_text")->creatable());
  EXPECT_TRUE(r.module("generate_series")->creatable());
  EXPECT_EQ(r.policy(), (Policy{true, false, false, false}));
}

// A module with nothing but a name and an eponymous flag. Its connect fails, so it can be
// registered and looked up but cannot open a table.
class Named final : public vtab::Module {
 public:
  explicit Named(std::string name, bool eponymous = false) : name_(std::move(name)), eponymous_(eponymous) {}
  std::string_view name() const override { return name_; }
  bool eponymous() const override { return eponymous_; }
  Result<std::unique_ptr<vtab::VirtualTable>> connect(const vtab::ModuleArguments&, bool) const override {
    return fail(DbError(code::kError));
  }

 private:
  std::string name_;
  bool eponymous_;
};

TEST(Registry, ModulesFileUnderTheirFoldedNameAndReplace) {
  Registry r;
  auto first = std::make_shared<Named>("MiXed");
  r.register_module(first);
  EXPECT_EQ(r.module("mixed"), first);
  EXPECT_EQ(r.module("MIXED"), first);
  EXPECT_EQ(r.module_names(), std::vector<std::string>{"mixed"});
  EXPECT_EQ(r.eponymous("mixed"), nullptr);  // not eponymous
  // Differs from the first in its eponymous flag too, so the eponymous lookup below shows that it
  // follows the replacement.
  auto second = std::make_shared<Named>("mixed", true);
  r.register_module(second);
  EXPECT_EQ(r.module("Mixed"), second);
  EXPECT_EQ(r.eponymous("mixed"), second);
  // Letters beyond ASCII match as written; invalid UTF-8 is looked up decoded.
  r.register_module(std::make_shared<Named>("\xC3\x89t\xC3\xA9"));
  EXPECT_NE(r.module("\xC3\x89T\xC3\xA9"), nullptr);
  EXPECT_EQ(r.module("\xC3\xA9t\xC3\xA9"), nullptr);
  // The registered name ends in U+FFFD, the replacement character. The lone byte FF in the lookup
  // decodes to that same character, and BAD folds to bad.
  r.register_module(std::make_shared<Named>("bad\xEF\xBF\xBD"));
  EXPECT_NE(r.module("BAD\xFF"), nullptr);
}

TEST(Registry, FunctionsFallBackToAnyCountAndKeepFlagsPerName) {
  Registry r;
  r.register_function(scalar("F", 1, kDefaultFlags, 1));
  r.register_function(scalar("f", -1, ExternalFunction::kInnocuous, 2));
  EXPECT_EQ(call(r.function("f", 1)), 1);
  // No entry takes exactly two arguments, so the any-count entry answers.
  EXPECT_EQ(call(r.function("F", 2)), 2);
  EXPECT_EQ(call(r.function("f", -1)), 2);  // a negative count asks for the any-count entry only
  EXPECT_EQ(r.function("g", 0), nullptr);
  EXPECT_EQ(r.function_flags("f"), ExternalFunction::kInnocuous);  // the later registration's
  EXPECT_EQ(r.functions().size(), 2u);
  EXPECT_TRUE(r.unregister_function("F", 1));
  // The one-argument entry is already gone, and the any-count entry is not removed in its place.
  EXPECT_FALSE(r.unregister_function("f", 1));
  EXPECT_EQ(call(r.function("f", 1)), 2);
  EXPECT_EQ(r.function_flags("f"), ExternalFunction::kInnocuous);
  EXPECT_EQ(r.function_flags("unknown"), kDefaultFlags);
  // Flags can be set for a name that has no function, and that name folds as well.
  r.set_function_flags("Unknown", 0);
  EXPECT_EQ(r.function_flags("unknown"), 0u);
  const UserFunction embed = UserFunction::external("embed", 1, expr::tree::ScalarBody{});
  EXPECT_EQ(embed.flags, ExternalFunction::kDirectOnly);
}

TEST(Registry, RefusalsOfThePolicy) {
  Registry r = Registry::with_builtins();
  r.set_function_flags("plain", 0);
  r.set_function_flags("safe", ExternalFunction::kInnocuous);
  r.set_function_flags("direct", ExternalFunction::kDirectOnly | ExternalFunction::kInnocuous);
  struct Case {
    std::string_view name;
    bool trusted;
    bool in_schema;
    std::string_view refusal;  // empty: allowed
  };
  // The direct-only flag is tested before trust: with both grounds present, the last case gives
  // the top-level message. Being innocuous does not lift it. The refusal repeats the name as the
  // caller wrote it, not folded.
  const Case cases[] = {
      {"Plain", true, false, ""},
      {"Plain", true, true, ""},
      {"Plain", false, true, "Plain is not allowed in a schema"},
      {"safe", false, true, ""},
      {"direct", true, false, ""},
      {"DIRECT", true, true, "DIRECT may only be used from top-level SQL"},
      {"direct", false, true, "direct may only be used from top-level SQL"},
  };
  for (const Case& c : cases) {
    r.policy_mut().trusted_schema = c.trusted;
    auto got = r.authorize_function(c.name, c.in_schema);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code(), PrimaryCode::Error);
      EXPECT_EQ(got.error().message(), c.refusal);
    }
  }
  r.allow_extension("/lib/x.so");
  r.allow_extension("/lib/x.so");
  auto off = r.authorize_extension("/lib/x.so");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "/lib/x.so cannot be loaded: extension loading is off");
  // A listed path is refused while loading is off and passes once it is on, without being listed
  // again. Unlike names, paths keep their case, so X.so is not x.so.
  r.policy_mut().load_extension = true;
  EXPECT_TRUE(r.authorize_extension("/lib/x.so"));
  auto other = r.authorize_extension("/lib/X.so");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "/lib/X.so cannot be loaded: it is not on the allow-list");
  EXPECT_TRUE(r.authorize_shadow_write("t_node"));
  r.policy_mut().defensive = true;
  auto shadow = r.authorize_shadow_write("t_node");
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error().message(), "t_node is a shadow table and the connection is defensive");
}

TEST(Registry, RendersItsModulesAndPolicy) {
  Registry r;
  r.register_module(std::make_shared<Named>("B"));
  r.register_module(std::make_shared<Named>("a"));
  EXPECT_EQ(sql::debug_string(r),
            "Registry { modules: [\"a\", \"b\"], policy: Policy { trusted_schema: true, defensive: false, "
            "writable_schema: false, load_extension: false } }");
}

}  // namespace
}  // namespace qv::registry
