// The parameter readers on arbitrary bytes: each answers values or a fault
// whose position lies inside the text, never a crash; values read are written
// back with the rows' writer and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/wire.h"

namespace {

using namespace qv::driver;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string array_of(const std::vector<value::Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    wire::value_into(out, values[i]);
  }
  return out + "]";
}

void check_fault(const error::Error& e, std::size_t length) {
  check(!e.message.empty());
  if (e.offset) check(*e.offset <= length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome<std::vector<value::Value>> one = wire::params_from_json(text);
  if (one) {
    Outcome<std::vector<value::Value>> again = wire::params_from_json(array_of(*one));
    check(again && *again == *one);
  } else {
    check_fault(one.error(), size);
  }
  Outcome<std::vector<std::vector<value::Value>>> rows = wire::param_rows_from_json(text);
  if (rows) {
    std::string written = "[";
    for (std::size_t i = 0; i < rows->size(); ++i) written += (i ? "," : "") + array_of((*rows)[i]);
    written += "]";
    Outcome<std::vector<std::vector<value::Value>>> again = wire::param_rows_from_json(written);
    check(again && *again == *rows);
  } else {
    check_fault(rows.error(), size);
  }
  return 0;
}
