#include "remote/migration_check.h"

namespace qv::remote {

std::string format_check(const MigrationCheck& check) {
  return std::string(check.passed ? "pass" : "FAIL") + " " + check.name + " " + check.detail;
}

}  // namespace qv::remote
