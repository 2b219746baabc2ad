#pragma once
// The syntax-tree arena: owns every name and node of one statement. Nodes hold
// 32-bit ids into its lists; names are interned once per (text, quote) with
// their ASCII-folded form. `clear` empties it for the next statement but keeps
// every allocation and up to 64 small name buffers.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/ast_ids.h"
#include "sql/nodes.h"
#include "sql/token.h"

namespace qv::sql {

// One distinct name of a statement.
struct Name {
  std::string text;    // as the parser passed it (quotes removed)
  std::string folded;  // text with A-Z turned into a-z, every other byte unchanged
  Quote quote = Quote::Bare;
  Span span;           // where the name was first seen

  // The text as UTF-8; empty when it is not valid UTF-8.
  std::string_view as_str() const;
};

// A slot of the name index: one name index, or all names whose keys share one hash.
struct InternSlot {
  std::variant<std::uint32_t, std::vector<std::uint32_t>> value;
};

// The map from a name's hash to its slot; the hash is already well mixed.
struct InternHash {
  std::size_t operator()(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h); }
};

class Ast {
 public:
  static constexpr std::size_t kLinearNames = 16;      // below this many names a lookup scans
  static constexpr std::size_t kMaxSpare = 64;         // recycled name buffers kept
  static constexpr std::size_t kMaxSpareCapacity = 128;
  static constexpr std::uint64_t kExprBytes = 80;
  static constexpr std::uint64_t kSelectBytes = 144;
  static constexpr std::uint64_t kCoreBytes = 192;
  static constexpr std::uint64_t kFromTermBytes = 128;
  static constexpr std::uint64_t kWindowBytes = 120;
  static constexpr std::uint64_t kNameOverhead = 32;

  // An empty arena with fresh random hash keys.
  Ast();
  // An empty arena with the given hash keys (tests and reproducible runs).
  explicit Ast(std::array<std::uint64_t, 2> keys);

  // Copies are complete: the name index, its keys, `filed`, the spare buffers,
  // the depth bookkeeping and `bytes` included.
  Ast(const Ast&);
  Ast& operator=(const Ast&);
  Ast(Ast&&) noexcept = default;
  Ast& operator=(Ast&&) noexcept = default;
  ~Ast() = default;

  // Finds or adds the name (text, quote); a repeat keeps its first span.
  NameId intern_bytes(std::string_view text, Quote quote, std::uint32_t start, std::uint32_t end);
  // As intern_bytes on the buffer's bytes, then offers the buffer to `spare`.
  NameId intern(std::string buffer, Quote quote, std::uint32_t start, std::uint32_t end);
  NameId intern_bytes(std::string_view text, Quote quote, Span span) {
    return intern_bytes(text, quote, span.start, span.end);
  }

  // The name's text / folded text; empty when the id is out of range.
  std::string_view text(NameId id) const;
  std::string_view folded(NameId id) const;
  // The name record; null when out of range.
  const Name* name(NameId id) const { return id.index < names_.size() ? &names_[id.index] : nullptr; }

  // Stores the node with its span and depth (1 + the deepest counted child).
  ExprId add_expr(Expr expr, std::uint32_t start, std::uint32_t end);
  ExprId add_expr(Expr expr, Span span) { return add_expr(std::move(expr), span.start, span.end); }
  SelectId add_select(Select select);
  SelectCoreId add_core(SelectCore core);
  FromTermId add_from_term(FromTerm term);
  WindowId add_window(Window window);

  // Empties the arena for the next statement, keeping capacities (the
  // result-column and FROM lists of its cores too, for the next statement's).
  void clear();
  // An empty list, with the storage of one a cleared statement used when one is left.
  std::vector<ResultColumn> take_result_columns();
  std::vector<FromTermId> take_from_list();

  // Readers. Ids must be in range (ids the parser handed out always are).
  const Expr& expr(ExprId id) const { return exprs_[id.index]; }
  Expr& expr_mut(ExprId id) { return exprs_[id.index]; }
  Span expr_span(ExprId id) const { return id.index < expr_spans_.size() ? expr_spans_[id.index] : Span{}; }
  // Depth of an expression; 0 when out of range.
  std::uint32_t expr_depth(ExprId id) const { return id.index < expr_depths_.size() ? expr_depths_[id.index] : 0; }
  const Select& select(SelectId id) const { return selects_[id.index]; }
  Select& select_mut(SelectId id) { return selects_[id.index]; }
  const SelectCore& core(SelectCoreId id) const { return cores_[id.index]; }
  SelectCore& core_mut(SelectCoreId id) { return cores_[id.index]; }
  const FromTerm& from_term(FromTermId id) const { return from_terms_[id.index]; }
  FromTerm& from_term_mut(FromTermId id) { return from_terms_[id.index]; }
  const Window& window(WindowId id) const { return windows_[id.index]; }
  Window& window_mut(WindowId id) { return windows_[id.index]; }

  const std::vector<Name>& names() const { return names_; }
  const std::vector<Expr>& exprs() const { return exprs_; }
  const std::vector<Span>& expr_spans() const { return expr_spans_; }
  const std::vector<std::uint32_t>& expr_depths() const { return expr_depths_; }
  const std::vector<Select>& selects() const { return selects_; }
  const std::vector<SelectCore>& cores() const { return cores_; }
  const std::vector<FromTerm>& from_terms() const { return from_terms_; }
  const std::vector<Window>& windows() const { return windows_; }
  std::size_t name_count() const { return names_.size(); }
  std::uint32_t max_expr_depth() const { return max_expr_depth_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t filed() const { return filed_; }
  std::size_t spare_count() const { return spare_.size(); }
  const std::array<std::uint64_t, 2>& keys() const { return keys_; }
  const std::unordered_map<std::uint64_t, InternSlot, InternHash>& interned() const { return interned_; }
  const std::vector<std::string>& spare() const { return spare_; }

  // Arena equality: names, expressions, spans, depths, the other lists and
  // `bytes`; the name index, its keys, `filed` and the spare pool take no part.
  friend bool operator==(const Ast& a, const Ast& b);

 private:
  std::uint64_t hash_key(std::string_view text, Quote quote) const;
  void file_name(std::uint64_t hash, std::uint32_t index);
  std::string take_spare();
  void offer_spare(std::string&& buffer);
  void add_bytes(std::uint64_t n);

  using InternMap = std::unordered_map<std::uint64_t, InternSlot, InternHash>;
  // Nodes of the name index taken out by `clear`, refilled by later
  // statements instead of allocating; a copy of the arena starts without any.
  struct SpareNodes {
    static constexpr std::size_t kMax = 256;
    std::vector<InternMap::node_type> nodes;
    SpareNodes() = default;
    SpareNodes(const SpareNodes&) {}
    SpareNodes& operator=(const SpareNodes&) { return *this; }
    SpareNodes(SpareNodes&&) noexcept = default;
    SpareNodes& operator=(SpareNodes&&) noexcept = default;
  };

  // The lists of cleared cores kept for later statements; a copy of the
  // arena starts without any.
  struct SpareLists {
    static constexpr std::size_t kMax = 16;
    std::vector<std::vector<ResultColumn>> columns;
    std::vector<std::vector<FromTermId>> from;
    SpareLists() = default;
    SpareLists(const SpareLists&) {}
    SpareLists& operator=(const SpareLists&) { return *this; }
    SpareLists(SpareLists&&) noexcept = default;
    SpareLists& operator=(SpareLists&&) noexcept = default;
  };

  std::vector<Name> names_;
  InternMap interned_;
  SpareLists spare_lists_;
  SpareNodes spare_nodes_;
  std::array<std::uint64_t, 2> keys_{};
  std::vector<std::string> spare_;
  std::uint64_t filed_ = 0;
  std::vector<Expr> exprs_;
  std::vector<Span> expr_spans_;
  std::vector<std::uint32_t> expr_depths_;
  std::uint32_t max_expr_depth_ = 0;
  std::vector<Select> selects_;
  std::vector<SelectCore> cores_;
  std::vector<FromTerm> from_terms_;
  std::vector<Window> windows_;
  std::uint64_t bytes_ = 0;
};

}  // namespace qv::sql
