#pragma once
// The Node host's N-API, found by name in the loaded process instead of
// linked: the few types the module uses and the table of the 27 functions.

#include <array>
#include <cstddef>
#include <cstdint>

extern "C" {
typedef struct napi_env__* napi_env;
typedef struct napi_value__* napi_value;
typedef struct napi_callback_info__* napi_callback_info;
typedef struct napi_handle_scope__* napi_handle_scope;
typedef napi_value (*napi_callback)(napi_env env, napi_callback_info info);
typedef void (*napi_cleanup_hook)(void* arg);
}

namespace qv::capi::node {

using Status = int;  // napi_status: 0 is napi_ok
enum class JsType : int { Undefined, Null, Boolean, Number, String, Symbol, Object, Function, External, Bigint };
inline constexpr int kUint8Elements = 1;  // napi_uint8_array

inline constexpr std::size_t kNapiFunctionCount = 27;
inline constexpr std::array<const char*, kNapiFunctionCount> kNapiNames = {
    "napi_create_function",       "napi_set_named_property",     "napi_set_property",
    "napi_get_cb_info",           "napi_create_object",          "napi_create_array_with_length",
    "napi_set_element",           "napi_get_element",            "napi_get_array_length",
    "napi_is_array",              "napi_create_string_utf8",     "napi_create_double",
    "napi_create_bigint_int64",   "napi_get_null",               "napi_get_undefined",
    "napi_create_buffer_copy",    "napi_typeof",                 "napi_get_value_double",
    "napi_get_value_bool",        "napi_get_value_string_utf8",  "napi_get_value_bigint_int64",
    "napi_is_typedarray",         "napi_get_typedarray_info",    "napi_throw_error",
    "napi_add_env_cleanup_hook",  "napi_open_handle_scope",      "napi_close_handle_scope",
};

struct NapiTable {
  Status (*create_function)(napi_env, const char*, std::size_t, napi_callback, void*, napi_value*);
  Status (*set_named_property)(napi_env, napi_value, const char*, napi_value);
  Status (*set_property)(napi_env, napi_value, napi_value, napi_value);
  Status (*get_cb_info)(napi_env, napi_callback_info, std::size_t*, napi_value*, napi_value*, void**);
  Status (*create_object)(napi_env, napi_value*);
  Status (*create_array_with_length)(napi_env, std::size_t, napi_value*);
  Status (*set_element)(napi_env, napi_value, std::uint32_t, napi_value);
  Status (*get_element)(napi_env, napi_value, std::uint32_t, napi_value*);
  Status (*get_array_length)(napi_env, napi_value, std::uint32_t*);
  Status (*is_array)(napi_env, napi_value, bool*);
  Status (*create_string_utf8)(napi_env, const char*, std::size_t, napi_value*);
  Status (*create_double)(napi_env, double, napi_value*);
  Status (*create_bigint_int64)(napi_env, std::int64_t, napi_value*);
  Status (*get_null)(napi_env, napi_value*);
  Status (*get_undefined)(napi_env, napi_value*);
  Status (*create_buffer_copy)(napi_env, std::size_t, const void*, void**, napi_value*);
  Status (*type_of)(napi_env, napi_value, JsType*);
  Status (*get_value_double)(napi_env, napi_value, double*);
  Status (*get_value_bool)(napi_env, napi_value, bool*);
  Status (*get_value_string_utf8)(napi_env, napi_value, char*, std::size_t, std::size_t*);
  Status (*get_value_bigint_int64)(napi_env, napi_value, std::int64_t*, bool*);
  Status (*is_typedarray)(napi_env, napi_value, bool*);
  Status (*get_typedarray_info)(napi_env, napi_value, int*, std::size_t*, void**, napi_value*, std::size_t*);
  Status (*throw_error)(napi_env, const char*, const char*);
  Status (*add_env_cleanup_hook)(napi_env, napi_cleanup_hook, void*);
  Status (*open_handle_scope)(napi_env, napi_handle_scope*);
  Status (*close_handle_scope)(napi_env, napi_handle_scope);
};
static_assert(sizeof(NapiTable) == kNapiFunctionCount * sizeof(void*));

// Finds a function of the host by name, or null.
using Resolver = void* (*)(const char* name);

// The table looked up in order; it stops at the first name not found and then
// stays empty (no create_function), leaving the module inert.
NapiTable look_up_table(Resolver resolve);

// Registers the six functions on the exports with that table (nothing when
// it is empty) and returns the exports. The table must outlive the module.
napi_value register_module(const NapiTable& table, napi_env env, napi_value exports);

}  // namespace qv::capi::node
