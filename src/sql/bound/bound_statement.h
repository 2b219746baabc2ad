#pragma once
// One bound statement: a SELECT, an INSERT, an UPDATE, a DELETE, a directive
// (every other statement kind) or nothing. Each payload is owned through one
// heap allocation.

#include <cstdint>
#include <variant>

#include "sql/bound/bound.h"
#include "sql/bound/bound_directive.h"
#include "sql/bound/bound_insert.h"
#include "sql/bound/bound_update.h"

namespace qv::sql {

struct BoundStatement {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  enum class Kind : std::uint8_t { Select = 0, Insert = 1, Update = 2, Delete = 3, Directive = 4, Empty = 5 };

  std::variant<Box<BoundSelect>, Box<BoundInsert>, Box<BoundUpdate>, Box<BoundDelete>, Box<BoundDirective>, Empty>
      node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  const BoundSelect* select() const;
  const BoundInsert* insert() const;
  const BoundUpdate* update() const;
  const BoundDelete* del() const;
  const BoundDirective* directive() const;

  static BoundStatement of_select(BoundSelect select);
  static BoundStatement of_insert(BoundInsert insert);
  static BoundStatement of_update(BoundUpdate update);
  static BoundStatement of_delete(BoundDelete del);
  static BoundStatement of_directive(BoundDirective directive);
  static BoundStatement empty() { return BoundStatement{Empty{}}; }

  friend bool operator==(const BoundStatement&, const BoundStatement&) = default;
};

}  // namespace qv::sql
