#pragma once
// The authorizer of .auth on: allows every request and records one line for
// each in the shell's log, which the runner prints after the statement.

#include <memory>
#include <string>
#include <vector>

#include "sql/authorizer.h"

namespace qv::cli {

// "authorizer: READ \"t\" \"a\" \"main\" NULL" and the like.
std::string authorizer_line(const sql::AuthRequest& request);

class TraceAuthorizer final : public sql::Authorizer {
 public:
  explicit TraceAuthorizer(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  sql::AuthVerdict authorize(const sql::AuthRequest& request) override;
  // Statements compiled under a trace are compiled again, so every run is traced.
  bool cacheable() const override { return false; }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

}  // namespace qv::cli
