#pragma once
// Checks any file system against the behaviour the page store and the engine
// rely on, and reports each check as passed, failed or skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/contract.h"

namespace qv {

struct CheckOutcome {
  enum class Kind : std::uint8_t { Pass, Fail, Skip };
  Kind kind = Kind::Pass;
  std::string reason;
};

struct CheckResult {
  std::string_view name;
  CheckOutcome outcome;
};

struct ConformanceReport {
  std::string vfs_name;
  std::vector<CheckResult> results;

  std::uint64_t passed() const;
  std::vector<const CheckResult*> failures() const;
  bool is_clean() const;
  std::string to_text() const;
};

namespace conformance {

// Runs every check in order against the file system, with scratch files in `directory`.
ConformanceReport run(Vfs& vfs, const DbPath& directory);
// How a check's answer is recorded: none is a pass, "skip:..." a skip, anything else a failure.
CheckOutcome outcome_of(const std::optional<std::string>& reason);

}  // namespace conformance

}  // namespace qv
