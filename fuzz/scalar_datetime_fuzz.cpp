// Arbitrary date-time texts and modifiers through every date and time
// function: evaluation never faults, a valid value stays within the calendar's
// range, and the fixed forms have their fixed shapes. Input: NUL-separated
// arguments (time value, then modifiers), used as text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scalar/datetime_functions.h"

namespace {

using namespace qv;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr double kNow = 2460379.791666667;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Value> args;
  std::size_t start = 0;
  while (start <= input.size() && args.size() < 8) {
    const std::size_t nul = input.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
    args.push_back(Value::borrowed_text(input.substr(start, end - start)));
    start = end + 1;
  }
  const std::optional<datetime::TimeValue> v = datetime::evaluate_time(args, kNow);
  if (v) check(v->julian_ms >= 0 && v->julian_ms <= datetime::kMaxJulianMs);
  for (std::uint8_t code = 0; code < sql::kDateTimeFunctionCount; ++code) {
    const auto function = static_cast<sql::DateTimeFunction>(code);
    const Value out = datetime::call(function, args, kNow);
    if (function != sql::DateTimeFunction::StrfTime && function != sql::DateTimeFunction::TimeDiff) {
      check(out.is_null() == !v.has_value());
    }
    if (out.is_null()) continue;
    if (function == sql::DateTimeFunction::Date) check(out.bytes().size() == 10 || out.bytes().size() == 11);
    if (function == sql::DateTimeFunction::TimeDiff) check(out.bytes().size() >= 24);
  }
  return 0;
}
