// The Node module's lookup of the host's N-API through a resolver: a host
// lacking any one of the 27 functions gets exports left untouched; a complete
// host gets the six functions, in order, under their names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver-capi/node_api_table.h"

namespace qv::capi::node {
namespace {

// Log of the N-API calls made through the fakes, in order; both tests clear it before they look
// anything up.
std::vector<std::string> calls;
// The one name that resolve reports as absent; null means the host has every function.
const char* missing_name = nullptr;
int fake_function_value;

// Records the name by the length it was given, so a wrong length shows up in the log, and returns
// a non-null value so that fake_set_named_property can tell it from null.
Status fake_create_function(napi_env, const char* name, std::size_t length, napi_callback callback, void*,
                            napi_value* out) {
  calls.push_back("create " + std::string(name, length) + (callback ? "" : " without callback"));
  *out = reinterpret_cast<napi_value>(&fake_function_value);
  return 0;
}

Status fake_set_named_property(napi_env, napi_value, const char* name, napi_value value) {
  calls.push_back(std::string("set ") + name + (value ? "" : " to null"));
  return 0;
}

// Fills every other slot of the table. Only its address should matter: a call through it adds a
// line that neither test expects.
Status never_called() {
  calls.push_back("an unexpected N-API call");
  return 1;
}

void* resolve(const char* name) {
  if (missing_name && std::strcmp(name, missing_name) == 0) return nullptr;
  if (std::strcmp(name, "napi_create_function") == 0) return reinterpret_cast<void*>(fake_create_function);
  if (std::strcmp(name, "napi_set_named_property") == 0) return reinterpret_cast<void*>(fake_set_named_property);
  return reinterpret_cast<void*>(never_called);
}

TEST(NodeModuleLookup, AHostLackingAnyOneFunctionLeavesTheExportsUnchanged) {
  // Addresses of unrelated statics serve as env and exports, since the fakes never look inside
  // them.
  auto* env = reinterpret_cast<napi_env>(&fake_function_value);
  auto* exports = reinterpret_cast<napi_value>(&missing_name);
  for (const char* name : kNapiNames) {
    SCOPED_TRACE(name);
    calls.clear();
    missing_name = name;
    const NapiTable table = look_up_table(resolve);
    // Checked for each missing name, not just napi_create_function: one gap leaves the whole table
    // unusable.
    EXPECT_EQ(table.create_function, nullptr);
    EXPECT_EQ(register_module(table, env, exports), exports);
    EXPECT_TRUE(calls.empty());
  }
  missing_name = nullptr;
}

TEST(NodeModuleLookup, ACompleteHostGetsTheSixFunctionsInOrder) {
  calls.clear();
  missing_name = nullptr;
  static const NapiTable table = look_up_table(resolve);
  auto* exports = reinterpret_cast<napi_value>(&missing_name);
  EXPECT_EQ(register_module(table, reinterpret_cast<napi_env>(&fake_function_value), exports), exports);
  // Each function is set right after it is created, so the log alternates: create open, set open,
  // create connect and so on, twelve entries in all.
  std::vector<std::string> want;
  for (const char* name : {"open", "connect", "query", "batch", "disconnect", "close"}) {
    want.push_back(std::string("create ") + name);
    want.push_back(std::string("set ") + name);
  }
  EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace qv::capi::node
