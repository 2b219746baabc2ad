#pragma once
// One named verification check of a migration, and its one-line text.

#include <string>

namespace qv::remote {

struct MigrationCheck {
  std::string name;
  bool passed = false;
  std::string detail;
  friend bool operator==(const MigrationCheck&, const MigrationCheck&) = default;
};

inline MigrationCheck passed_check(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail)};
}
inline MigrationCheck failed_check(std::string name, std::string detail) {
  return {std::move(name), false, std::move(detail)};
}

// "pass" or "FAIL", a space, the name, a space, the detail.
std::string format_check(const MigrationCheck& check);

}  // namespace qv::remote
