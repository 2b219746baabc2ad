#pragma once
// The compiled form of one statement and the cache that keeps it by the
// exact bytes of its text. Everything a compiled statement depends on beyond
// its text (the catalog snapshot, the settings the binder read) empties the
// whole cache when it changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/batch.h"
#include "exec/physical/stages.h"
#include "sql/bound/bound_statement.h"
#include "sql/parser.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine {

struct CompiledStatement {
  enum class Kind : std::uint8_t {
    Nothing = 0, Directive = 1, QueryPlan = 2, Select = 8, Insert = 9, Update = 10, Delete = 11,
  };
  Kind kind = Kind::Nothing;
  std::string text;  // the statement's own text
  sql::BoundStatement bound;
  sql::ParameterMap parameters;
  std::optional<sql::PhysicalPlan> plan;  // a SELECT's
  std::optional<exec::physical::stages::Prepared> prepared;
  exec::RowSet plan_rows;  // EXPLAIN QUERY PLAN's: id, parent, notused, detail
  std::uint64_t catalog_word = 0;  // the snapshot it was bound against
};

class PlanCache {
 public:
  std::shared_ptr<const CompiledStatement> find(const std::string& text) const {
    const auto it = entries_.find(text);
    return it == entries_.end() ? nullptr : it->second;
  }
  void keep(std::shared_ptr<const CompiledStatement> compiled) {
    if (entries_.size() >= kLimit) entries_.clear();
    entries_.insert_or_assign(compiled->text, std::move(compiled));
  }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  // The texts of the statements held, in no order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [text, compiled] : entries_) out.push_back(text);
    return out;
  }

 private:
  static constexpr std::size_t kLimit = 256;
  std::unordered_map<std::string, std::shared_ptr<const CompiledStatement>> entries_;
};

}  // namespace qv::engine
