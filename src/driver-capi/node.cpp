// The Node module: six JavaScript functions over the C interface's database
// and connection handles, which cross into JavaScript as numbers and are
// honoured only on the thread that made them.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver-capi/handles.h"
#include "driver-capi/node_api_table.h"
#include "driver-capi/shield.h"
#include "driver/connection.h"

using namespace qv;
using namespace qv::capi;
using DValue = qv::driver::value::Value;

namespace qv::capi::node {
namespace {

// Null until register_module has a full table; the callbacks return at once while it is null. It
// is shared by all threads and points at the table, so the table must outlive every call.
const NapiTable* api = nullptr;

constexpr const char* kThreadMessage =
    "that handle is not open on this thread: a database and its sessions are used only on the thread that opened them";
// Rows built under one handle scope in query_result.
constexpr std::size_t kChunkRows = 1000;

// The handles this thread made through the module; the lists go with the
// thread, the handles stay.
struct NodeThreadState {
  // Numbers from JavaScript are compared with these lists before they are used as pointers.
  std::vector<quorvandel_db*> databases;
  std::vector<quorvandel_conn*> sessions;
  // Set at the thread's first successful open, so that cleanup is hooked in once.
  bool cleanup_hook_installed = false;
};
thread_local NodeThreadState thread_state;

// The allocator can give a new handle the address of one that was freed while still listed, so an
// equal entry is removed first and the list holds no address twice.
template <typename H>
void add_to(std::vector<H*>& list, H* handle) {
  std::erase(list, handle);
  list.push_back(handle);
}

template <typename H>
bool listed(const std::vector<H*>& list, const H* handle) {
  return handle && std::find(list.begin(), list.end(), handle) != list.end();
}

// An N-API handle scope for one part of a call.
class Scope {
 public:
  // A scope that failed to open is remembered in ok_, and the destructor then has nothing to
  // close.
  explicit Scope(napi_env env) : env_(env) { ok_ = api->open_handle_scope(env, &scope_) == 0; }
  ~Scope() {
    if (ok_) api->close_handle_scope(env_, scope_);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  bool ok() const { return ok_; }

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
  bool ok_ = false;
};

napi_value undefined(napi_env env) {
  napi_value v = nullptr;
  api->get_undefined(env, &v);
  return v;
}

// Leaves a JavaScript exception pending, which the script sees once the callback returns, so
// callers return this result straight away. Both texts go through c_text because the host reads
// them as C strings and would stop at a NUL inside.
napi_value throw_js(napi_env env, std::string_view code, std::string_view message) {
  const std::string c = c_text(code), m = c_text(message);
  api->throw_error(env, c.c_str(), m.c_str());
  return undefined(env);
}

napi_value throw_module(napi_env env, std::string_view message) { return throw_js(env, "invalid_state", message); }

// Only 1 to 15 are turned into a Status. Anything else gives the internal code, including a
// negative status: -1 arrives here as 4294967295.
std::string_view code_of(std::uint32_t status) {
  if (status >= 1 && status <= 15) return driver::status_name(static_cast<driver::Status>(status));
  return "internal";
}

// A failed C interface call: its status name and its record's message.
napi_value throw_failure(napi_env env, std::int32_t status, quorvandel_error* record) {
  std::string message = "the call failed with status " + std::to_string(status);
  // The text belongs to the record, so it is copied into message before the record is freed.
  // Without a text the message with the status number stands.
  if (const char* text = quorvandel_error_message(record)) message = text;
  quorvandel_error_free(record);
  return throw_js(env, code_of(static_cast<std::uint32_t>(status)), message);
}

struct Args {
  napi_value v[4] = {};
};

bool read_args(napi_env env, napi_callback_info info, Args& args) {
  // The host fills slots the caller left out with undefined and drops arguments past the fourth,
  // so a callback can read all four slots whatever it was given.
  std::size_t count = 4;
  return api->get_cb_info(env, info, &count, args.v, nullptr, nullptr) == 0;
}

// A failed type query reads as undefined, which the callers treat like a missing argument.
JsType type_of(napi_env env, napi_value v) {
  JsType t = JsType::Undefined;
  if (api->type_of(env, v, &t) != 0) return JsType::Undefined;
  return t;
}

// Turns a JavaScript number back into an address; 0 stands for a value that cannot be one, and
// listed refuses it. A fraction is cut off. Values of 2^64 and above, infinity included, become
// the largest address, because converting an out-of-range double to an integer is undefined
// behaviour.
std::uintptr_t address_of(napi_env env, napi_value v) {
  double d = 0;
  if (type_of(env, v) != JsType::Number || api->get_value_double(env, v, &d) != 0) return 0;
  if (std::isnan(d) || d < 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uintptr_t>::max();
  return static_cast<std::uintptr_t>(d);
}

template <typename H>
H* handle_in(napi_env env, napi_value v, const std::vector<H*>& list) {
  // The pointer is only compared here, not followed. A number that is not in this thread's list,
  // such as one from another thread, gives null.
  H* handle = reinterpret_cast<H*>(address_of(env, v));
  return listed(list, handle) ? handle : nullptr;
}

// A double holds whole numbers exactly up to 2^53, so an address below that comes back unchanged
// through address_of.
napi_value number_for(napi_env env, const void* handle) {
  napi_value v = nullptr;
  api->create_double(env, static_cast<double>(reinterpret_cast<std::uintptr_t>(handle)), &v);
  return v;
}

// Asks for the length first and copies in a second call. The extra byte takes the NUL the host
// writes at the end, and the resize drops it again; a NUL inside the text is kept. Other types are
// refused, not converted to strings.
std::optional<std::string> read_string(napi_env env, napi_value v) {
  if (type_of(env, v) != JsType::String) return std::nullopt;
  std::size_t length = 0;
  if (api->get_value_string_utf8(env, v, nullptr, 0, &length) != 0) return std::nullopt;
  std::string text(length + 1, '\0');
  std::size_t copied = 0;
  if (api->get_value_string_utf8(env, v, text.data(), text.size(), &copied) != 0) return std::nullopt;
  text.resize(copied);
  return text;
}

// Magnitudes below 2^53 leave as numbers and larger ones as BigInt, since a double would round
// some of those: 9007199254740991 is a number, 9007199254740992 a BigInt. The one exception,
// -2^63, is a power of two and so exact as a double. Null means the host failed.
napi_value integer_value(napi_env env, std::int64_t v) {
  // The magnitude in wrapping arithmetic: -2^63 stays negative, so a number.
  const auto magnitude = static_cast<std::int64_t>(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
  napi_value out = nullptr;
  const Status s = magnitude < (std::int64_t{1} << 53) ? api->create_double(env, static_cast<double>(v), &out)
                                                       : api->create_bigint_int64(env, v, &out);
  return s == 0 ? out : nullptr;
}

// Counts above the largest signed 64-bit value are capped there, as the cast would otherwise make
// them negative.
napi_value counter_value(napi_env env, std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return integer_value(env, static_cast<std::int64_t>(std::min(v, kMax)));
}

// A null return means the host failed; an SQL NULL gives a real handle to JavaScript's null. Texts
// and blobs are passed with their length, so a NUL inside does not end them, and both are copied,
// so the rows can be freed afterwards.
napi_value js_value(napi_env env, const DValue& value) {
  napi_value out = nullptr;
  Status s = 0;
  switch (value.kind()) {
    case DValue::Kind::Null: s = api->get_null(env, &out); break;
    case DValue::Kind::Integer: return integer_value(env, value.as_integer());
    case DValue::Kind::Real: s = api->create_double(env, value.as_real(), &out); break;
    case DValue::Kind::Text: s = api->create_string_utf8(env, value.bytes().data(), value.bytes().size(), &out); break;
    case DValue::Kind::Blob: {
      void* copy = nullptr;
      s = api->create_buffer_copy(env, value.bytes().size(), value.bytes().data(), &copy, &out);
      break;
    }
  }
  return s == 0 ? out : nullptr;
}

// Called only for values that are not finite, so the sign is enough to tell the infinities apart.
std::string number_text(double d) { return std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf"; }

// A query parameter, or the message refusing it.
std::variant<DValue, std::string> parameter(napi_env env, napi_value v) {
  // The value's JavaScript type picks the SQL type, and nothing is coerced. The string alternative
  // of the result carries a refusal, which js_query throws.
  switch (type_of(env, v)) {
    case JsType::Undefined:
    case JsType::Null: return DValue::null();
    case JsType::Boolean: {
      bool b = false;
      api->get_value_bool(env, v, &b);
      return DValue::integer(b ? 1 : 0);
    }
    case JsType::Number: {
      // NaN as the starting value makes a failed read end in the refusal below and not bind a
      // made-up number.
      double d = std::numeric_limits<double>::quiet_NaN();
      if (api->get_value_double(env, v, &d) != 0) d = std::numeric_limits<double>::quiet_NaN();
      if (!std::isfinite(d)) return "a parameter cannot be " + number_text(d) + ": SQL has no spelling for it";
      // JavaScript has one number type, so the value decides: 3 and 3.0 bind as integer 3, while
      // 3.5 and 2^53 bind as reals. From 2^53 on, neighbouring integers share a double, so the
      // script's integer may already be rounded. Negative zero stays real because an integer would
      // lose its sign.
      constexpr double kLargestExact = 9007199254740991.0;
      if (d == std::trunc(d) && std::fabs(d) <= kLargestExact && !(d == 0 && std::signbit(d)))
        return DValue::integer(static_cast<std::int64_t>(d));
      return DValue::real(d);
    }
    case JsType::String: {
      std::optional<std::string> text = read_string(env, v);
      if (!text) return std::string("a string parameter could not be read");
      return DValue::from_bytes_as_text(std::move(*text));
    }
    case JsType::Bigint: {
      std::int64_t i = 0;
      // A BigInt outside the signed range, such as 2^63, is cut to 64 bits by the host and
      // reported here as not lossless.
      bool lossless = false;
      if (api->get_value_bigint_int64(env, v, &i, &lossless) != 0 || !lossless)
        return std::string("a bigint parameter does not fit in 64 bits");
      return DValue::integer(i);
    }
    case JsType::Object: {
      bool typed = false;
      if (api->is_typedarray(env, v, &typed) != 0 || !typed)
        return std::string("an object parameter must be a Uint8Array");
      int kind = -1;
      std::size_t length = 0;
      void* data = nullptr;
      if (api->get_typedarray_info(env, v, &kind, &length, &data, nullptr, nullptr) != 0 || kind != kUint8Elements)
        return std::string("a typed array parameter must be a Uint8Array");
      // The bytes are copied, so the script can change the array later without touching the
      // parameter. A null data pointer counts as length 0.
      return DValue::blob(std::string(static_cast<const char*>(data), data ? length : 0));
    }
    default: return std::string("a parameter must be null, a boolean, a number, a bigint, a string or a Uint8Array");
  }
}

// Runs when the host tears the environment down. The lists are emptied before anything is freed,
// and sessions go before the databases they were opened on. A refused close only has its record
// freed, and the loop goes on with the next database.
void cleanup(void*) {
  std::vector<quorvandel_conn*> sessions = std::exchange(thread_state.sessions, {});
  std::vector<quorvandel_db*> databases = std::exchange(thread_state.databases, {});
  for (quorvandel_conn* s : sessions) quorvandel_conn_free(s);
  for (quorvandel_db* d : databases) {
    quorvandel_error* refused = nullptr;
    if (quorvandel_close(d, &refused) != 0) quorvandel_error_free(refused);
  }
}

napi_value js_open(napi_env env, napi_callback_info info) {
  Args a;
  if (!api || !read_args(env, info, a)) return nullptr;
  std::optional<std::string> path = read_string(env, a.v[0]);
  if (!path) return throw_module(env, "open takes the database's path as a string");
  // The path is passed on as a C string, which would end at the NUL and name a different file.
  if (path->find('\0') != std::string::npos) return throw_module(env, "a database path cannot hold a NUL");
  std::uint32_t flags = QUORVANDEL_OPEN_CREATE;
  if (type_of(env, a.v[1]) == JsType::Number) {
    double d = 0;
    api->get_value_double(env, a.v[1], &d);
    // Clamped before the cast, which is undefined for a double out of range: -1 gives 0 and
    // 5000000000 gives 4294967295. NaN is tested apart because clamp would let it through. An
    // argument that is not a number keeps the create flag.
    flags = std::isnan(d) ? 0 : static_cast<std::uint32_t>(std::clamp(d, 0.0, 4294967295.0));
  }
  quorvandel_db* db = nullptr;
  quorvandel_error* error = nullptr;
  if (const std::int32_t s = quorvandel_open(path->c_str(), flags, &db, &error); s != 0)
    return throw_failure(env, s, error);
  // One hook is enough, as cleanup frees whatever the lists hold when it runs. Connecting needs no
  // hook of its own, since a session can only come from a database opened here.
  if (!thread_state.cleanup_hook_installed) {
    thread_state.cleanup_hook_installed = true;
    api->add_env_cleanup_hook(env, cleanup, nullptr);
  }
  add_to(thread_state.databases, db);
  return number_for(env, db);
}

napi_value js_connect(napi_env env, napi_callback_info info) {
  Args a;
  if (!api || !read_args(env, info, a)) return nullptr;
  quorvandel_db* db = handle_in(env, a.v[0], thread_state.databases);
  if (!db) return throw_module(env, kThreadMessage);
  quorvandel_conn* conn = nullptr;
  quorvandel_error* error = nullptr;
  if (const std::int32_t s = quorvandel_connect(db, &conn, &error); s != 0) return throw_failure(env, s, error);
  // Listed only after the connect succeeded; query, batch and disconnect find the session through
  // this list.
  add_to(thread_state.sessions, conn);
  return number_for(env, conn);
}

// The result object of a query; null when the host fails while it is built.
napi_value query_result(napi_env env, const driver::rows::Rows& rows, bool arrays, quorvandel_conn* conn) {
  napi_value columns = nullptr, list = nullptr, result = nullptr;
  if (api->create_array_with_length(env, rows.columns.size(), &columns) != 0) return nullptr;
  // The name handles belong to the callback's own scope, outside the chunk scopes below, so every
  // row can use them as property keys without making the strings again.
  std::vector<napi_value> names;
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    napi_value name = nullptr;
    const std::string& text = rows.columns[i].first;
    if (api->create_string_utf8(env, text.data(), text.size(), &name) != 0 ||
        api->set_element(env, columns, static_cast<std::uint32_t>(i), name) != 0)
      return nullptr;
    names.push_back(name);
  }
  if (api->create_array_with_length(env, rows.rows.size(), &list) != 0) return nullptr;
  // Every row and cell creates a host handle, and closing the scope after each chunk keeps their
  // number from growing with the whole result. The rows survive because list, made in the outer
  // scope, already refers to them. For 2500 rows there are three scopes, of 1000, 1000 and 500
  // rows.
  for (std::size_t start = 0; start < rows.rows.size(); start += kChunkRows) {
    Scope scope(env);
    if (!scope.ok()) return nullptr;
    for (std::size_t r = start; r < std::min(rows.rows.size(), start + kChunkRows); ++r) {
      const driver::rows::Row& values = rows.rows[r];
      napi_value row = nullptr;
      if ((arrays ? api->create_array_with_length(env, values.size(), &row) : api->create_object(env, &row)) != 0)
        return nullptr;
      for (std::size_t c = 0; c < values.size(); ++c) {
        // An object row has no key for a value past the last column. Columns of the same name
        // share one key, so the later value wins: a = 1 and a = 2 give only a = 2, while array
        // rows keep both.
        if (!arrays && c >= names.size()) break;
        napi_value v = js_value(env, values[c]);
        if (!v) return nullptr;
        const Status s = arrays ? api->set_element(env, row, static_cast<std::uint32_t>(c), v)
                                : api->set_property(env, row, names[c], v);
        if (s != 0) return nullptr;
      }
      if (api->set_element(env, list, static_cast<std::uint32_t>(r), row) != 0) return nullptr;
    }
  }
  if (api->create_object(env, &result) != 0 || api->set_named_property(env, result, "columns", columns) != 0 ||
      api->set_named_property(env, result, "rows", list) != 0)
    return nullptr;
  // A counter the host cannot create is left off the result, whereas a failure with the columns or
  // rows gives up the result as a whole.
  const auto set_counter = [&](const char* name, napi_value v) {
    if (v) api->set_named_property(env, result, name, v);
  };
  set_counter("changes", counter_value(env, rows.affected.value_or(0)));
  set_counter("lastInsertRowid", integer_value(env, quorvandel_last_insert_rowid(conn)));
  set_counter("total", counter_value(env, rows.total));
  return result;
}

napi_value js_query(napi_env env, napi_callback_info info) {
  Args a;
  if (!api || !read_args(env, info, a)) return nullptr;
  quorvandel_conn* conn = handle_in(env, a.v[0], thread_state.sessions);
  if (!conn) return throw_module(env, kThreadMessage);
  std::optional<std::string> sql = read_string(env, a.v[1]);
  if (!sql) return throw_module(env, "query takes the statement as a string");
  bool arrays = false;
  // Only a true boolean asks for array rows; 1 or a string leaves them as objects.
  if (type_of(env, a.v[3]) != JsType::Boolean || api->get_value_bool(env, a.v[3], &arrays) != 0) arrays = false;
  std::vector<DValue> params;
  if (const JsType t = type_of(env, a.v[2]); t != JsType::Undefined && t != JsType::Null) {
    bool is_array = false;
    std::uint32_t length = 0;
    if (api->is_array(env, a.v[2], &is_array) != 0 || !is_array ||
        api->get_array_length(env, a.v[2], &length) != 0)
      return throw_module(env, "params must be an array");
    // The values are collected in order before anything runs, so one refused parameter means the
    // statement is not executed.
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value item = nullptr;
      if (api->get_element(env, a.v[2], i, &item) != 0) return nullptr;
      auto read = parameter(env, item);
      if (auto* refused = std::get_if<std::string>(&read)) return throw_module(env, *refused);
      params.push_back(std::move(std::get<DValue>(read)));
    }
  }
  // Reading the parameters can run a getter in the script's array, and that may disconnect this
  // session or close its database. The registry is therefore asked again before conn is followed,
  // and the database is looked up from the state.
  quorvandel_db* db = lookup_handle(conn) ? database_of(conn->state) : nullptr;
  if (!db) return throw_module(env, "query was given a session that is not open");
  driver::Connection connection = connection_of(conn->state, db);
  // Every parameter the statement declares takes a value, and no value is
  // left over, as better-sqlite3 asks (an unbound one would read NULL unseen).
  if (driver::Outcome<driver::Statement> prepared = connection.prepare(*sql);
      prepared && prepared->parameter_count() != params.size())
    return throw_module(env, std::to_string(params.size()) + " values were bound to a statement that declares " +
                                 std::to_string(prepared->parameter_count()) + " parameters.");
  // The count check above passes over a statement that fails to prepare, so the error query
  // returns for it is thrown here.
  driver::Outcome<driver::rows::Rows> got = connection.query(*sql, params, driver::kEveryRow);
  if (!got) return throw_js(env, code_of(static_cast<std::uint32_t>(got.error().status)), got.error().message);
  napi_value result = query_result(env, *got, arrays, conn);
  return result ? result : undefined(env);
}

// Both counters are capped at the signed maximum before the subtraction. 12 after 5 gives 7, and a
// counter that went down gives a negative result: 5 after 12 is -7.
std::int64_t saturating_difference(std::uint64_t after, std::uint64_t before) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto a = static_cast<std::int64_t>(std::min<std::uint64_t>(after, kMax));
  const auto b = static_cast<std::int64_t>(std::min<std::uint64_t>(before, kMax));
  std::int64_t out = 0;
  return __builtin_sub_overflow(a, b, &out) ? (b < 0 ? kMax : kMin) : out;
}

// Runs the statements inside the session's open transaction if there is one, else inside a
// transaction of its own, and tells the script which it was. A failure in a joined transaction is
// thrown without a rollback, so the earlier work stays with whoever began it.
napi_value js_batch(napi_env env, napi_callback_info info) {
  Args a;
  if (!api || !read_args(env, info, a)) return nullptr;
  quorvandel_conn* conn = handle_in(env, a.v[0], thread_state.sessions);
  if (!conn) return throw_module(env, kThreadMessage);
  std::optional<std::string> sql = read_string(env, a.v[1]);
  // The statements go on as a C string, so those after a NUL would be skipped without an error.
  if (!sql || sql->find('\0') != std::string::npos) return throw_module(env, "batch takes the statements as a string");
  // Read before the first statement, so that the difference at the end covers this call alone.
  const std::uint64_t before = quorvandel_total_changes(conn);
  quorvandel_error* error = nullptr;
  const char* outcome = "joined";
  if (quorvandel_in_transaction(conn)) {
    if (const std::int32_t s = quorvandel_execute_batch(conn, sql->c_str(), &error); s != 0)
      return throw_failure(env, s, error);
  } else {
    outcome = "committed";
    if (const std::int32_t s = quorvandel_execute_batch(conn, "BEGIN", &error); s != 0)
      return throw_failure(env, s, error);
    // The error of a failed rollback is dropped, so the script gets the error that caused it. That
    // also covers a batch which had already ended the transaction itself.
    const auto roll_back = [&] {
      quorvandel_error* dropped = nullptr;
      if (quorvandel_execute_batch(conn, "ROLLBACK", &dropped) != 0) quorvandel_error_free(dropped);
    };
    if (const std::int32_t s = quorvandel_execute_batch(conn, sql->c_str(), &error); s != 0) {
      roll_back();
      return throw_failure(env, s, error);
    }
    // A refused COMMIT leaves the transaction open for every connection of
    // the database: it is rolled back, and the COMMIT's error thrown.
    if (const std::int32_t s = quorvandel_execute_batch(conn, "COMMIT", &error); s != 0) {
      // Asked first because a failed COMMIT may have ended the transaction already.
      if (quorvandel_in_transaction(conn)) roll_back();
      return throw_failure(env, s, error);
    }
  }
  // The statements have run by now: if the host cannot build the result, the script gets undefined
  // and nothing is undone.
  napi_value result = nullptr, changes = integer_value(env, saturating_difference(quorvandel_total_changes(conn), before));
  napi_value transaction = nullptr;
  if (!changes || api->create_object(env, &result) != 0 ||
      api->create_string_utf8(env, outcome, std::char_traits<char>::length(outcome), &transaction) != 0 ||
      api->set_named_property(env, result, "changes", changes) != 0 ||
      api->set_named_property(env, result, "transaction", transaction) != 0)
    return undefined(env);
  return result;
}

napi_value js_disconnect(napi_env env, napi_callback_info info) {
  Args a;
  if (!api || !read_args(env, info, a)) return nullptr;
  quorvandel_conn* conn = handle_in(env, a.v[0], thread_state.sessions);
  if (!conn) return throw_module(env, kThreadMessage);
  // Off the list before the free, so the number is dead at once and a second disconnect with it
  // throws the thread message.
  std::erase(thread_state.sessions, conn);
  quorvandel_conn_free(conn);
  return undefined(env);
}

napi_value js_close(napi_env env, napi_callback_info info) {
  Args a;
  if (!api || !read_args(env, info, a)) return nullptr;
  quorvandel_db* db = handle_in(env, a.v[0], thread_state.databases);
  if (!db) return throw_module(env, kThreadMessage);
  quorvandel_error* error = nullptr;
  // The database leaves the list only when the close succeeded. After a refusal its number still
  // works, and the script can close it again later.
  if (const std::int32_t s = quorvandel_close(db, &error); s != 0) return throw_failure(env, s, error);
  std::erase(thread_state.databases, db);
  return undefined(env);
}

// No exception leaves a callback into the host.
template <napi_value (*Body)(napi_env, napi_callback_info)>
napi_value guarded(napi_env env, napi_callback_info info) {
  try {
    return Body(env, info);
  } catch (...) {
    // throw_js copies its texts and can itself run out of memory, hence the second try; null then
    // returns to the host without a new exception.
    try {
      return throw_js(env, "internal", "out of memory");
    } catch (...) {
      return nullptr;
    }
  }
}

struct Function {
  const char* name;
  napi_callback callback;
};
constexpr Function kFunctions[] = {
    {"open", guarded<js_open>},   {"connect", guarded<js_connect>},       {"query", guarded<js_query>},
    {"batch", guarded<js_batch>}, {"disconnect", guarded<js_disconnect>}, {"close", guarded<js_close>},
};

// Searches the symbols already loaded into the process, where Node exports its N-API functions, so
// the module need not be linked against them.
void* host_symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

}  // namespace

// All or nothing: a single name that is not found gives an empty table, whose null create_function
// makes register_module add no functions.
NapiTable look_up_table(Resolver resolve) {
  std::array<void*, kNapiFunctionCount> found{};
  for (std::size_t i = 0; i < kNapiFunctionCount; ++i) {
    found[i] = resolve(kNapiNames[i]);
    if (!found[i]) return NapiTable{};
  }
  NapiTable table{};
  // The pointers are copied by position, so kNapiNames must follow the member order of NapiTable,
  // and the table must be no larger than the array.
  std::memcpy(&table, found.data(), sizeof table);
  return table;
}

napi_value register_module(const NapiTable& table, napi_env env, napi_value exports) {
  if (!table.create_function) return exports;
  // Set before any function reaches the script, as every callback tests it. Only the address is
  // kept, not a copy of the table.
  api = &table;
  for (const Function& f : kFunctions) {
    napi_value fn = nullptr;
    // A function the host cannot create is left off the exports, and the others are still added.
    if (table.create_function(env, f.name, std::char_traits<char>::length(f.name), f.callback, nullptr, &fn) == 0)
      table.set_named_property(env, exports, f.name, fn);
  }
  return exports;
}

}  // namespace qv::capi::node

// Node calls this for each environment that loads the module, worker threads included. The static
// table is filled once, on the first call, and shared by all of them.
extern "C" QUORVANDEL_API napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  static const qv::capi::node::NapiTable table = qv::capi::node::look_up_table(qv::capi::node::host_symbol);
  return qv::capi::node::register_module(table, env, exports);
}
