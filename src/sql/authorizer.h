#pragma once
// The connection's authorizer as the binder sees it: what it asks about (a
// column read, a SELECT, a function call) and the three answers.

#include <cstdint>
#include <string>
#include <variant>

namespace qv::sql {

enum class AuthVerdict : std::uint8_t { Allow = 0, Deny = 1, Ignore = 2 };

struct AuthRequest {
  struct Read {
    std::string database;
    std::string table;
    std::string column;
  };
  struct Select {};
  struct Function {
    std::string name;
  };
  std::variant<Read, Select, Function> value;
};

// The connection's authorizer; the binder asks it about every column read,
// every SELECT and every function call.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual AuthVerdict authorize(const AuthRequest& request) = 0;
  // Whether statements compiled under this authorizer may be cached; the
  // statement compiler asks, never the binder.
  virtual bool cacheable() const = 0;
};

// The stateless authorizer of a connection that installed none: allows everything.
Authorizer& default_authorizer();

}  // namespace qv::sql
