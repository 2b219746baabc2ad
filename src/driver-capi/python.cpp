// The entry points of Python hosts: whole results as one list, and rows of
// parameters read from a list or tuple. Every object is made, read and
// released through the host's own functions, handed over once as tables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "driver-capi/handles.h"
#include "driver-capi/shield.h"
#include "driver/utf8.h"

using namespace qv;
using namespace qv::capi;
using DValue = qv::driver::value::Value;

namespace qv::capi::python {
namespace {

using Object = void*;

// The host's functions and objects, in the order of the table's 11 entries. The first nine are
// functions; the last two are objects, held as plain pointers. Creating functions must return a
// new reference, since every result goes into an Owned, which releases it or passes it on.
struct PyApi {
  Object (*list_new)(std::int64_t);
  // Takes over the item's reference even when it fails: Owned gives its reference up before the
  // call and does not release it afterwards.
  std::int32_t (*list_set)(Object, std::int64_t, Object);
  Object (*int_from_i64)(std::int64_t);
  Object (*float_from_f64)(double);
  Object (*text_from_utf8)(const char*, std::int64_t);
  Object (*bytes_from)(const char*, std::int64_t);
  void (*incref)(Object);
  void (*decref)(Object);
  void (*raise_error)(Object, const char*);
  Object none_object;
  Object error_type;
};

// Reading functions and exact types, in the order of the table's first 20 entries. Entry 20 is not
// kept; it only serves the layout check in quorvandel_py_init_params.
struct PyParamsApi {
  std::int64_t (*list_size)(Object);
  Object (*list_item)(Object, std::int64_t);
  std::int64_t (*tuple_size)(Object);
  Object (*tuple_item)(Object, std::int64_t);
  std::int64_t (*int_to_i64)(Object);
  double (*float_to_f64)(Object);
  const char* (*text_to_utf8)(Object, std::int64_t*);
  std::int32_t (*bytes_to_buffer)(Object, char**, std::int64_t*);
  void (*raise_bad_argument)();
  // Non-null while the host has an error set. It tells a real -1 from a failed integer conversion.
  Object (*error_pending)();
  Object list_type, tuple_type, int_type, bool_type, float_type, text_type, bytes_type, none_type;
  std::int32_t (*lock_interpreter)();
  void (*unlock_interpreter)(std::int32_t);
};

// Reads one slot as a function pointer. Nothing checks that To matches the real signature, so each
// index and type in the two init functions must agree with the order in which the host fills its
// table.
template <typename To>
To entry(void* const* table, std::size_t i) {
  return reinterpret_cast<To>(table[i]);
}

// One flag for each table, because a host may hand over either without the other.
std::once_flag py_once, params_once;
// Empty until its init function succeeds, then never assigned again, so references taken from it
// stay valid.
std::optional<PyApi> py_api;
std::optional<PyParamsApi> params_api;

// Reads the type from the second pointer-sized word of the object, where CPython's usual header
// keeps it after the reference count. The reference is borrowed. quorvandel_py_init_params tests
// this layout before the parameter table is stored.
Object type_of(Object o) { return static_cast<Object*>(o)[1]; }

// One reference the library owns while it builds a result.
class Owned {
 public:
  // Takes over the reference without adding one; null is accepted and stands for a failed call,
  // which callers test through get(). Copying is ruled out because two owners would release the
  // same reference twice.
  Owned(const PyApi& api, Object object) : api_(api), object_(object) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (object_) api_.decref(object_);
  }
  Object get() const { return object_; }
  // Leaves null behind, so the destructor does nothing for a reference that has been passed on.
  Object release() { return std::exchange(object_, nullptr); }
  // Hands the reference to the list at that index; false when the host failed.
  bool set_into(const Owned& list, std::int64_t index) { return api_.list_set(list.get(), index, release()) == 0; }

 private:
  const PyApi& api_;
  Object object_;
};

// Python integers are made from signed 64-bit values here, so a larger count stops at the maximum:
// 2^63 becomes 2^63 - 1 instead of turning negative.
std::int64_t clamp(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                  : static_cast<std::int64_t>(n);
}

// Gives a new reference for each kind of value, or null when the host failed to make the object.
Object object_of(const PyApi& api, const DValue& v) {
  switch (v.kind()) {
    case DValue::Kind::Null:
      // None is shared, so it needs a reference of its own here: the caller's Owned will give one
      // away, as it does for a fresh object.
      api.incref(api.none_object);
      return api.none_object;
    case DValue::Kind::Integer: return api.int_from_i64(v.as_integer());
    case DValue::Kind::Real: return api.float_from_f64(v.as_real());
    case DValue::Kind::Text: return api.text_from_utf8(v.bytes().data(), static_cast<std::int64_t>(v.bytes().size()));
    case DValue::Kind::Blob: return api.bytes_from(v.bytes().data(), static_cast<std::int64_t>(v.bytes().size()));
  }
  return nullptr;
}

// A list of texts; null when the host failed.
Object text_list(const PyApi& api, const driver::rows::Rows& rows, bool names) {
  // The list is created at full length and then filled by index. On an early return its Owned
  // drops it together with the items already placed.
  Owned list(api, api.list_new(static_cast<std::int64_t>(rows.columns.size())));
  if (!list.get()) return nullptr;
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    // A column is a pair: the name first, the type second.
    const std::string& t = names ? rows.columns[i].first : rows.columns[i].second;
    Owned item(api, api.text_from_utf8(t.data(), static_cast<std::int64_t>(t.size())));
    if (!item.get() || !item.set_into(list, static_cast<std::int64_t>(i))) return nullptr;
  }
  return list.release();
}

// Builds a list of lists. Each inner list is filled completely before it is handed to the outer
// one, and a failure at any cell releases both.
Object rows_list(const PyApi& api, const driver::rows::Rows& rows) {
  Owned list(api, api.list_new(static_cast<std::int64_t>(rows.rows.size())));
  if (!list.get()) return nullptr;
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    const driver::rows::Row& row = rows.rows[r];
    Owned one(api, api.list_new(static_cast<std::int64_t>(row.size())));
    if (!one.get()) return nullptr;
    for (std::size_t c = 0; c < row.size(); ++c) {
      Owned item(api, object_of(api, row[c]));
      if (!item.get() || !item.set_into(one, static_cast<std::int64_t>(c))) return nullptr;
    }
    // After this call the outer list owns the row, and the destructor of `one` has nothing left to
    // release.
    if (!one.set_into(list, static_cast<std::int64_t>(r))) return nullptr;
  }
  return list.release();
}

// One row of values from a list or tuple, by the items' exact types.
std::optional<std::vector<DValue>> read_row(const PyParamsApi& api, Object row) {
  // The type is compared by identity, so a subclass such as a named tuple is refused. This also
  // settles which pair of size and item functions fits the object.
  const bool is_list = type_of(row) == api.list_type;
  if (!is_list && type_of(row) != api.tuple_type) return std::nullopt;
  const std::int64_t size = is_list ? api.list_size(row) : api.tuple_size(row);
  // Must come before the reserve, where a negative size would turn into a huge unsigned one.
  if (size < 0) return std::nullopt;
  std::vector<DValue> out;
  out.reserve(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) {
    // The item is used as a borrowed reference: it is not released on any path, and the row keeps
    // it alive.
    Object item = is_list ? api.list_item(row, i) : api.tuple_item(row, i);
    if (!item) return std::nullopt;
    const Object type = type_of(item);
    if (type == api.none_type) {
      out.push_back(DValue::null());
    } else if (type == api.int_type || type == api.bool_type) {
      // Booleans take this path too, so True is stored as the integer 1.
      const std::int64_t v = api.int_to_i64(item);
      // -1 is both a valid value and the host's sign of failure. A parameter of -1 passes because
      // no error is pending; 2**63 does not fit, leaves an error pending and refuses the row.
      if (v == -1 && api.error_pending()) return std::nullopt;
      out.push_back(DValue::integer(v));
    } else if (type == api.float_type) {
      // A NaN is stored as NULL, as SQLite stores it.
      const double real = api.float_to_f64(item);
      out.push_back(std::isnan(real) ? DValue::null() : DValue::real(real));
    } else if (type == api.text_type) {
      // Starts at -1 so that a call which leaves the length unset is refused below.
      std::int64_t n = -1;
      const char* p = api.text_to_utf8(item, &n);
      if (!p || n < 0) return std::nullopt;
      // Copies the bytes, since the buffer belongs to the host's object. The explicit length keeps
      // embedded NUL characters.
      std::string bytes(p, static_cast<std::size_t>(n));
      if (!driver::is_utf8(bytes)) return std::nullopt;
      out.push_back(DValue::text(std::move(bytes)));
    } else if (type == api.bytes_type) {
      char* p = nullptr;
      std::int64_t n = -1;
      if (api.bytes_to_buffer(item, &p, &n) != 0 || !p || n < 0) return std::nullopt;
      out.push_back(DValue::blob(std::string(p, static_cast<std::size_t>(n))));
    } else {
      // Any other type refuses the whole row; no conversion is tried.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace
}  // namespace qv::capi::python

using namespace qv::capi::python;

extern "C" {

int32_t quorvandel_py_init(void* const* table, uint64_t count) {
  return quietly<int32_t>(12, [&]() -> int32_t {
    // The count is checked before any entry is read, because the loop below relies on 11 of them.
    if (count != 11 || !table) return 12;
    for (std::size_t i = 0; i < 11; ++i)
      if (!table[i]) return 12;
    // Only the first accepted table is stored. Later calls skip this block and go straight to the
    // comparison below.
    std::call_once(py_once, [&] {
      py_api = PyApi{entry<Object (*)(std::int64_t)>(table, 0),
                     entry<std::int32_t (*)(Object, std::int64_t, Object)>(table, 1),
                     entry<Object (*)(std::int64_t)>(table, 2),
                     entry<Object (*)(double)>(table, 3),
                     entry<Object (*)(const char*, std::int64_t)>(table, 4),
                     entry<Object (*)(const char*, std::int64_t)>(table, 5),
                     entry<void (*)(Object)>(table, 6),
                     entry<void (*)(Object)>(table, 7),
                     entry<void (*)(Object, const char*)>(table, 8),
                     table[9],
                     table[10]};
    });
    // A repeated call with the same list function answers 0; one with a different function answers
    // 12 and leaves the stored table as it was. Only entry 0 is compared.
    return reinterpret_cast<void*>(py_api->list_new) == table[0] ? 0 : 12;
  });
}

int32_t quorvandel_py_init_params(void* const* table, uint64_t count) {
  return quietly<int32_t>(12, [&]() -> int32_t {
    if (count != 21 || !table) return 12;
    for (std::size_t i = 0; i < 21; ++i)
      if (!table[i]) return 12;
    // Entry 20 must be an object whose type is entry 17, the none type. This proves that type_of
    // reads the right word on this host; if it did not, every type test in read_row would be
    // wrong.
    if (type_of(table[20]) != table[17]) return 12;
    std::call_once(params_once, [&] {
      params_api = PyParamsApi{entry<std::int64_t (*)(Object)>(table, 0),
                               entry<Object (*)(Object, std::int64_t)>(table, 1),
                               entry<std::int64_t (*)(Object)>(table, 2),
                               entry<Object (*)(Object, std::int64_t)>(table, 3),
                               entry<std::int64_t (*)(Object)>(table, 4),
                               entry<double (*)(Object)>(table, 5),
                               entry<const char* (*)(Object, std::int64_t*)>(table, 6),
                               entry<std::int32_t (*)(Object, char**, std::int64_t*)>(table, 7),
                               entry<void (*)()>(table, 8),
                               entry<Object (*)()>(table, 9),
                               table[10], table[11], table[12], table[13], table[14], table[15], table[16], table[17],
                               entry<std::int32_t (*)()>(table, 18),
                               entry<void (*)(std::int32_t)>(table, 19)};
    });
    return reinterpret_cast<void*>(params_api->list_size) == table[0] ? 0 : 12;
  });
}

// Returns a new list of eight parts. Each part is made and checked before the next, so on a
// failure the Owned objects release whatever exists by then.
void* quorvandel_rows_py(quorvandel_rows* rows) {
  return quietly<void*>(nullptr, [&]() -> void* {
    // Without the table there is no function to raise an error with, so the caller gets a bare
    // null.
    if (!py_api) return nullptr;
    const PyApi& api = *py_api;
    if (!lookup_handle(rows)) {
      api.raise_error(api.error_type, "quorvandel_rows_py was given a result that is not live");
      return nullptr;
    }
    const driver::rows::Rows& r = rows->rows;
    Owned names(api, text_list(api, r, true));
    if (!names.get()) return nullptr;
    Owned types(api, text_list(api, r, false));
    if (!types.get()) return nullptr;
    Owned held(api, rows_list(api, r));
    if (!held.get()) return nullptr;
    // None means the result carries no affected count, which differs from a count of 0.
    Object affected_object = nullptr;
    if (r.affected) {
      affected_object = api.int_from_i64(clamp(*r.affected));
    } else {
      api.incref(api.none_object);
      affected_object = api.none_object;
    }
    Owned affected(api, affected_object);
    if (!affected.get()) return nullptr;
    Owned total(api, api.int_from_i64(clamp(r.total)));
    if (!total.get()) return nullptr;
    Owned more(api, api.int_from_i64(r.more ? 1 : 0));
    if (!more.get()) return nullptr;
    // A negative duration becomes 0 before the cast, which would otherwise make it enormous. The
    // division drops the remainder: 1999 gives 1.
    const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(r.elapsed.count(), 0)) / 1000;
    Owned elapsed(api, api.int_from_i64(clamp(micros)));
    if (!elapsed.get()) return nullptr;
    Owned tag(api, api.text_from_utf8(r.tag.data(), static_cast<std::int64_t>(r.tag.size())));
    if (!tag.get()) return nullptr;
    Owned result(api, api.list_new(8));
    if (!result.get()) return nullptr;
    // This order is the layout the host sees: names 0, types 1, rows 2, total 3, more 4, affected
    // 5, elapsed 6, tag 7. It differs from the order in which the parts are made.
    Owned* parts[] = {&names, &types, &held, &total, &more, &affected, &elapsed, &tag};
    for (std::int64_t i = 0; i < 8; ++i)
      if (!parts[i]->set_into(result, i)) return nullptr;
    return result.release();
  });
}

quorvandel_params* quorvandel_py_params(void* sequence) {
  return quietly<quorvandel_params*>(nullptr, [&]() -> quorvandel_params* {
    // This null comes back with no host error raised, unlike the refusals below.
    if (!sequence || !params_api) return nullptr;
    const PyParamsApi& api = *params_api;
    const bool is_list = type_of(sequence) == api.list_type;
    // Raises the host's error and returns null. The partly filled handle, once made, is deleted by
    // its unique_ptr.
    const auto refuse = [&]() -> quorvandel_params* {
      api.raise_bad_argument();
      return nullptr;
    };
    if (!is_list && type_of(sequence) != api.tuple_type) return refuse();
    const std::int64_t size = is_list ? api.list_size(sequence) : api.tuple_size(sequence);
    if (size < 0) return refuse();
    auto handle = std::make_unique<quorvandel_params>();
    // Kept as a plain pointer with no reference added here, so the caller must keep the sequence
    // alive as long as the handle may use it.
    handle->sequence = sequence;
    handle->rows.reserve(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
      Object row = is_list ? api.list_item(sequence, i) : api.tuple_item(sequence, i);
      if (!row) return refuse();
      std::optional<std::vector<DValue>> values = read_row(api, row);
      // One bad row refuses the whole sequence; no shorter set of rows is ever returned.
      if (!values) return refuse();
      handle->rows.push_back(std::move(*values));
    }
    // Ownership passes to the caller, who gives the handle to either
    // quorvandel_stmt_execute_params or quorvandel_params_free, not both.
    return handle.release();
  });
}

int32_t quorvandel_stmt_execute_params(quorvandel_stmt* stmt, quorvandel_params* params, uint64_t* affected,
                                       quorvandel_error** error) {
  return shielded(error, [&] {
    constexpr std::string_view kName = "quorvandel_stmt_execute_params";
    if (!params) return invalid(kName, error);
    const std::unique_ptr<quorvandel_params> taken(params);  // consumed whatever happens
    // The statement is looked up before its state is read. Since the parameters are already owned
    // above, they are freed even when the statement turns out to be invalid.
    quorvandel_db* db = lookup_handle(stmt) ? database_of(stmt->state) : nullptr;
    if (!db) return invalid(kName, error);
    // The engine runs these rows one at a time, so it never gives them back
    // unrun and the sequence is never read a second time.
    return run_param_rows(stmt, db, taken->rows, affected, error, true);
  });
}

// For parameters that were never executed. Null does nothing.
void quorvandel_params_free(quorvandel_params* params) { delete params; }

}  // extern "C"
