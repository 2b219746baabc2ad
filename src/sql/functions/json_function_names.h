#pragma once
// The SQL names of the JSON scalar functions (and of the -> and ->>
// operators) with their codes: the one table the binder resolves names
// through and the JSON differential test reads its calls with, so that a
// function added here is both bound and tested. Header-only, like the codes.

#include <array>
#include <string_view>

#include "sql/functions/json_function.h"

namespace qv::sql {

struct JsonFunctionName {
  std::string_view name;
  JsonFunction code;
};

inline constexpr std::array<JsonFunctionName, 28> kJsonFunctionNames = {{
    {"json", JsonFunction::Json},
    {"jsonb", JsonFunction::Jsonb},
    {"json_array", JsonFunction::Array},
    {"jsonb_array", JsonFunction::ArrayB},
    {"json_array_length", JsonFunction::ArrayLength},
    {"json_error_position", JsonFunction::ErrorPosition},
    {"json_extract", JsonFunction::Extract},
    {"jsonb_extract", JsonFunction::ExtractB},
    {"->", JsonFunction::Arrow},
    {"->>", JsonFunction::ArrowShift},
    {"json_insert", JsonFunction::Insert},
    {"jsonb_insert", JsonFunction::InsertB},
    {"json_object", JsonFunction::Object},
    {"jsonb_object", JsonFunction::ObjectB},
    {"json_patch", JsonFunction::Patch},
    {"jsonb_patch", JsonFunction::PatchB},
    {"json_pretty", JsonFunction::Pretty},
    {"json_remove", JsonFunction::Remove},
    {"jsonb_remove", JsonFunction::RemoveB},
    {"json_replace", JsonFunction::Replace},
    {"jsonb_replace", JsonFunction::ReplaceB},
    {"json_set", JsonFunction::Set},
    {"jsonb_set", JsonFunction::SetB},
    {"json_type", JsonFunction::Type},
    {"json_valid", JsonFunction::Valid},
    {"json_quote", JsonFunction::Quote},
    {"json_array_insert", JsonFunction::ArrayInsert},
    {"jsonb_array_insert", JsonFunction::ArrayInsertB},
}};

}  // namespace qv::sql
