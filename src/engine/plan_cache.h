#pragma once
// The compiled form of one statement and the cache that keeps it by the
// exact bytes of its text. Everything a compiled statement depends on beyond
// its plan key and its text (the catalog snapshot, the settings the binder
// read, the limits) empties the whole cache when it changes.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/kept_key_query.h"
#include "exec/batch.h"
#include "exec/plan/compiled.h"
#include "exec/write/cached_insert.h"
#include "exec/write/prepared_delete.h"
#include "exec/write/prepared_update.h"
#include "exec/plan/stages.h"
#include "sql/ast.h"
#include "sql/binder_scratch.h"
#include "sql/bound/bound_statement.h"
#include "sql/lift/lift.h"
#include "sql/parser.h"
#include "sql/plan/physical_plan.h"
#include "value/value.h"

namespace qv::engine {

struct CompiledStatement {
  enum class Kind : std::uint8_t {
    Nothing = 0, Directive = 1, QueryPlan = 2, Program = 3, SchemaInsert = 5, Select = 8, Insert = 9, Update = 10,
    Delete = 11,
  };
  Kind kind = Kind::Nothing;
  std::string text;  // the statement's own text
  // When `plan` is set, the bound select went into it (its `select`) and the
  // one left here is emptied; every other statement keeps its tree here.
  sql::BoundStatement bound;
  sql::ParameterMap parameters;
  std::optional<sql::PhysicalPlan> plan;  // a SELECT's
  std::optional<exec::physical::stages::Prepared> prepared;
  // A SELECT's compiled form, built at its first run and run again by later
  // ones while it may be; the one part of the statement that changes after
  // compilation (statements run one at a time).
  mutable exec::compiled::Slot point_cell;
  // An INSERT's, an UPDATE's and a DELETE's compiled write, and the key
  // query of an UPDATE or DELETE, kept the same way.
  mutable exec::dml::insert::cached::CacheCell insert_cell;
  mutable exec::dml::update::PreparedSlot update_slot;
  mutable exec::dml::deletion::PreparedSlot delete_slot;
  mutable KeyQuerySlot key_query;
  // EXPLAIN QUERY PLAN's rows (id, parent, notused, detail) or EXPLAIN's
  // (addr, opcode, p1, p2, p3, p4, p5, comment).
  exec::RowSet plan_rows;
  std::uint64_t catalog_word = 0;  // the snapshot it was bound against
  // A text of literals prepared as the compiled form it shares with every
  // text of its shape (the one of its lifted text, literals made parameters):
  // that form, run with these values. The text itself has no parameters.
  std::shared_ptr<const CompiledStatement> lifted_from;
  std::vector<Value> lifted_values;
};

// Compiled statements by plan key (the session that prepared them and the
// planner switches they were planned under), then by the exact bytes of
// their text. A key holding `statement_limit` statements is emptied whole
// before it takes another; there is no use order.
class PlanCache {
 public:
  static constexpr std::uint64_t kDefaultStatementLimit = 1000;
  // The switch that makes the cache step aside: every prepare compiles.
  static constexpr std::uint32_t kBypassLever = 0x20;

  PlanCache() = default;
  // Never copied: the entry found last points into this cache's own map.
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  static std::uint64_t plan_key(std::uint64_t session, std::uint32_t levers) { return (session << 32) | levers; }

  std::shared_ptr<const CompiledStatement> find(std::uint64_t key, std::string_view text) const {
    const Texts::value_type* held = entry(key, text);
    return held ? held->second : nullptr;
  }
  // Whether the text, compiled under these limits, is held, whatever the
  // catalog it was bound against: it is then one whole statement, which
  // parsed from its first byte to its last.
  bool holds(std::uint64_t key, std::string_view text, std::span<const std::int64_t> limits) const {
    return compiled_under_ && std::ranges::equal(limits, compiled_under_limits_) && entry(key, text) != nullptr;
  }
  void keep(std::uint64_t key, std::shared_ptr<const CompiledStatement> compiled) {
    if (statement_limit_ == 0) return;
    last_found_ = nullptr;
    Texts& texts = statements_[key];
    if (texts.size() >= statement_limit_) texts.clear();
    texts.insert_or_assign(compiled->text, std::move(compiled));
  }
  void clear() {
    last_found_ = nullptr;
    statements_.clear();
  }
  // Empties the cache unless its statements were compiled under these
  // setting flags and limits, however the settings were changed.
  void empty_unless_compiled_under(std::uint32_t flags, std::span<const std::int64_t> limits) {
    if (compiled_under_ && flags == compiled_under_flags_ && std::ranges::equal(limits, compiled_under_limits_))
      return;
    clear();
    compiled_under_ = true;
    compiled_under_flags_ = flags;
    compiled_under_limits_.assign(limits.begin(), limits.end());
  }
  // A limit of 0 keeps nothing and empties the cache.
  void set_statement_limit(std::uint64_t limit) {
    statement_limit_ = limit;
    if (limit == 0) clear();
  }
  std::uint64_t statement_limit() const { return statement_limit_; }
  // The statements held, over every key.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& [key, texts] : statements_) n += texts.size();
    return n;
  }
  // The texts of the statements held, in no order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [key, texts] : statements_)
      for (const auto& [text, compiled] : texts) out.push_back(text);
    return out;
  }
  // Compilations since the cache was made, cached or not, failed or not.
  void count_compile() {
    if (compile_count_ != UINT64_MAX) ++compile_count_;
  }
  std::uint64_t compile_count() const { return compile_count_; }
  // The binder's lists as the last statement bound left them, for the next
  // statement to reuse instead of allocating them again; none at first.
  std::optional<sql::BinderScratch> take_scratch() { return std::exchange(scratch_, std::nullopt); }
  void recycle_parse(sql::BinderScratch scratch) { scratch_ = std::move(scratch); }
  // The parser's tree of the last statement compiled, emptied, for the next
  // to parse into instead of allocating its lists again; none at first, nor
  // after a statement whose tree grew past kKeptAstBytes.
  static constexpr std::uint64_t kKeptAstBytes = 64 * 1024;
  std::optional<sql::Ast> take_ast() { return std::exchange(ast_, std::nullopt); }
  void recycle_ast(sql::Ast ast) {
    if (ast.bytes() > kKeptAstBytes) return;
    ast.clear();
    ast_ = std::move(ast);
  }
  bool holds_scratch() const { return scratch_.has_value(); }
  // The head (up to and with VALUES) of the last INSERT of literals a script
  // ran through its lifted form: the next one that starts with the same
  // bytes is not read there again. Text only, whatever the schema.
  std::string_view lifted_head() const { return lifted_head_; }
  void remember_lifted_head(std::string_view head) {
    if (head != lifted_head_) lifted_head_.assign(head);
  }
  // The last lifting of a script's first INSERT, kept for its buffers: the
  // next one refills it instead of allocating them again. Empty while a
  // lifted statement runs, so a statement it runs that lifts makes its own.
  sql::lift::FirstStatement take_lifting() { return std::exchange(lifting_, sql::lift::FirstStatement{}); }
  void recycle_lifting(sql::lift::FirstStatement kept) { lifting_ = std::move(kept); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Texts = std::unordered_map<std::string, std::shared_ptr<const CompiledStatement>, TextHash, std::equal_to<>>;

  // The entry found last is held aside: a text run again and again (a
  // script's statements of one shape) is matched by its bytes, not hashed.
  const Texts::value_type* entry(std::uint64_t key, std::string_view text) const {
    if (last_found_ && key == last_found_key_ && last_found_->first == text) return last_found_;
    const auto outer = statements_.find(key);
    if (outer == statements_.end()) return nullptr;
    const auto it = outer->second.find(text);
    if (it == outer->second.end()) return nullptr;
    last_found_ = &*it;
    last_found_key_ = key;
    return last_found_;
  }

  std::unordered_map<std::uint64_t, Texts> statements_;
  // The entry find answered last and its key; none after any change of the map.
  mutable const Texts::value_type* last_found_ = nullptr;
  mutable std::uint64_t last_found_key_ = 0;
  std::uint64_t statement_limit_ = kDefaultStatementLimit;
  std::uint64_t compile_count_ = 0;
  std::optional<sql::BinderScratch> scratch_;
  std::optional<sql::Ast> ast_;
  std::string lifted_head_;
  sql::lift::FirstStatement lifting_;
  bool compiled_under_ = false;
  std::uint32_t compiled_under_flags_ = 0;
  std::vector<std::int64_t> compiled_under_limits_;
};

}  // namespace qv::engine
