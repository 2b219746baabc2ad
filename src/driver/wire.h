#pragma once
// Parameters in and result rows out as JSON text. The reader knows only what
// parameters need (an array of values, or an array of such arrays), keeps
// 64-bit integers and non-finite reals exact and names the byte of a fault.

#include <string>
#include <string_view>
#include <vector>

#include "driver/database.h"
#include "driver/rows.h"

namespace qv::driver::wire {

// {"columns":[..],"types":[..],"rows":[[..]],"total":N,"more":B,"affected":N|null,"elapsed_us":N,"tag":".."}
std::string rows_to_json(const rows::Rows& rows);
// [v, ...]
Outcome<std::vector<value::Value>> params_from_json(std::string_view text);
// [[v, ...], ...]; the rows may differ in length.
Outcome<std::vector<std::vector<value::Value>>> param_rows_from_json(std::string_view text);

// A value as rows_to_json writes it.
void value_into(std::string& out, const value::Value& value);

}  // namespace qv::driver::wire
