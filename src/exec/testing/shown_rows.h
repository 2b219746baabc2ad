#pragma once
// Rows as short texts for comparing in tests: each value by its kind and
// value ("N", "i3", "r1.500000", "tabc"), a comma after each; a list sorted,
// so that rows compare as multisets.

#include <algorithm>
#include <string>
#include <vector>

#include "exec/batch.h"

namespace qv::exec::testing {

inline std::string show(const OwnedRow& row) {
  std::string out;
  for (const OwnedDatum& d : row) {
    const Datum v = d.view();
    switch (v.kind()) {
      case DatumKind::Null: out += "N"; break;
      case DatumKind::Integer: out += "i" + std::to_string(v.as_integer()); break;
      case DatumKind::Real: out += "r" + std::to_string(v.as_real()); break;
      default: out += "t" + std::string(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
    }
    out += ",";
  }
  return out;
}

inline std::vector<std::string> shown(const RowSet& rows) {
  std::vector<std::string> out;
  for (const OwnedRow& r : rows) out.push_back(show(r));
  std::ranges::sort(out);
  return out;
}

}  // namespace qv::exec::testing
