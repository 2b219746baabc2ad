/*
 * Holds a parsed SQL statement as flat lists of expressions, selects, cores, FROM terms and
 * windows, which refer to each other by index. Names are interned, so equal spellings with the
 * same quoting share one id; a short list is searched in order, and a longer one through a keyed
 * hash map. Each added node or name also raises a running byte count, and each expression gets its
 * depth from its children, which must therefore be added first. clear() empties the tree for
 * another statement but keeps name buffers, map nodes and list storage in bounded pools, from
 * which later calls take them. Ids and text views do not outlive it.
 */
#include "sql/ast.h"

#include <limits>
#include <string>
#include <tuple>

#include "base/key_hash.h"
#include "sql/parse_error.h"

namespace qv::sql {
namespace {

// Compares before adding, because max - b cannot wrap: with a at the maximum and b = 1 the test
// holds and the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Appends the ids of the children that count towards an expression's depth.
template <class F>
void for_each_depth_child(const Expr& expr, F&& f) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::Collate> ||
                      std::is_same_v<T, Expr::Cast> || std::is_same_v<T, Expr::IsNull>) {
          f(node.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary> || std::is_same_v<T, Expr::Is>) {
          f(node.left);
          f(node.right);
        } else if constexpr (std::is_same_v<T, Expr::Pattern>) {
          f(node.operand);
          f(node.pattern);
          if (node.escape) f(*node.escape);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          f(node.operand);
          f(node.low);
          f(node.high);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          f(node.operand);
          // Just a written list or a table's arguments add children from the right side; with any
          // other right side the operand alone counts.
          if (const auto* list = std::get_if<InRhs::List>(&node.rhs.value)) {
            for (ExprId item : list->items) f(item);
          } else if (const auto* table = std::get_if<InRhs::Table>(&node.rhs.value)) {
            if (table->arguments) {
              for (ExprId arg : *table->arguments) f(arg);
            }
          }
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (node.operand) f(*node.operand);
          for (const auto& [condition, result] : node.branches) {
            f(condition);
            f(result);
          }
          if (node.otherwise) f(*node.otherwise);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          if (node.arguments) {
            for (ExprId arg : *node.arguments) f(arg);
          }
          if (node.filter) f(*node.filter);
        } else if constexpr (std::is_same_v<T, Expr::RowValue>) {
          for (ExprId item : node.items) f(item);
        } else if constexpr (std::is_same_v<T, Expr::Raise>) {
          if (node.message) f(*node.message);
        }
      },
      expr.node);
}

}  // namespace

// Text that is not valid UTF-8 gives an empty view, the same as an empty name. The view points
// into this name.
std::string_view Name::as_str() const { return is_valid_utf8(text) ? std::string_view(text) : std::string_view{}; }

Ast::Ast() : Ast(hash::table_keys()) {}

Ast::Ast(std::array<std::uint64_t, 2> keys) : keys_(keys) {}

// Map node handles cannot be copied, so these defaults rely on SpareNodes bringing its own copy
// operations.
Ast::Ast(const Ast&) = default;
Ast& Ast::operator=(const Ast&) = default;

namespace {
// The longest text a std::string holds without a buffer of its own.
std::size_t inline_name_bytes() { return std::string().capacity(); }
}  // namespace

// A total too large to count stays at the maximum, so it cannot wrap round and look small.
void Ast::add_bytes(std::uint64_t n) { bytes_ = saturating_add(bytes_, n); }

// Length and quoting are hashed with the text, so the same word quoted in two ways gets two keys.
// Equal hashes do not prove equal names; intern_bytes compares the text as well.
std::uint64_t Ast::hash_key(std::string_view text, Quote quote) const {
  hash::SipHasher h(keys_);
  h.write_u64(text.size());
  h.write(text);
  h.write_u64(static_cast<std::uint64_t>(quote));
  return h.finish();
}

void Ast::file_name(std::uint64_t hash, std::uint32_t index) {
  InternMap::iterator it;
  bool inserted = false;
  // The hash must be absent before a spare node is used: inserting a node whose key is already
  // there does nothing, and the new index would be lost.
  if (!spare_nodes_.nodes.empty() && !interned_.contains(hash)) {
    InternMap::node_type node = std::move(spare_nodes_.nodes.back());
    spare_nodes_.nodes.pop_back();
    // A map key may be changed only while its node is outside the map.
    node.key() = hash;
    node.mapped() = InternSlot{index};
    interned_.insert(std::move(node));
    return;
  }
  std::tie(it, inserted) = interned_.try_emplace(hash, InternSlot{index});
  if (inserted) return;
  if (auto* one = std::get_if<std::uint32_t>(&it->second.value)) {
    // Two names share this hash, so the slot turns from one index into a list. The list is filled
    // first, since assigning it destroys the value that `one` points to.
    std::vector<std::uint32_t> several;
    several.reserve(2);
    several.push_back(*one);
    several.push_back(index);
    it->second.value = std::move(several);
  } else {
    std::get<std::vector<std::uint32_t>>(it->second.value).push_back(index);
  }
}

// The buffer comes back empty but with its capacity; with no spare left, the caller gets a plain
// new string.
std::string Ast::take_spare() {
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void Ast::offer_spare(std::string&& buffer) {
  const std::size_t capacity = buffer.capacity();
  // Both limits bound what is held between statements: how large one buffer may be, and how many
  // are kept.
  if (capacity >= 1 && capacity <= kMaxSpareCapacity && spare_.size() < kMaxSpare) {
    buffer.clear();
    spare_.push_back(std::move(buffer));
  }
  // Any other buffer is released with its owner.
}

// Returns the id of an equal name or adds a new one. Case matters here, so Foo and foo are two
// names with the same folded text, and a repeated name keeps the span of its first use.
NameId Ast::intern_bytes(std::string_view text, Quote quote, std::uint32_t start, std::uint32_t end) {
  const std::size_t n = names_.size();
  const auto matches = [&](std::size_t i) {
    const Name& name = names_[i];
    return name.quote == quote && name.text.size() == text.size() && name.text == text;
  };
  std::uint64_t hash = 0;
  if (n < kLinearNames) {
    for (std::size_t i = 0; i < n; ++i) {
      if (matches(i)) return NameId(static_cast<std::uint32_t>(i));
    }
  } else {
    // filed_ counts the names already in the map. The first call past the linear limit files all
    // the earlier names here; later calls find nothing left to do.
    for (std::size_t i = filed_; i < n; ++i) {
      file_name(hash_key(names_[i].text, names_[i].quote), static_cast<std::uint32_t>(i));
    }
    filed_ = n;
    hash = hash_key(text, quote);
    if (auto it = interned_.find(hash); it != interned_.end()) {
      if (const auto* one = std::get_if<std::uint32_t>(&it->second.value)) {
        // The hash only points to a candidate; the text and quoting decide.
        if (*one < n && matches(*one)) return NameId(*one);
      } else {
        for (std::uint32_t i : std::get<std::vector<std::uint32_t>>(it->second.value)) {
          if (i < n && matches(i)) return NameId(i);
        }
      }
    }
  }
  // Only a name too long to sit inside the string itself gains from a kept buffer.
  const bool long_name = text.size() > inline_name_bytes();
  Name name{.text = long_name ? take_spare() : std::string(text),
            .folded = long_name ? take_spare() : std::string(text),
            .quote = quote,
            .span = Span{start, end}};
  if (long_name) {
    name.text.assign(text);
    name.folded.assign(text);
  }
  // Folds ASCII letters only, so the bytes of other UTF-8 characters stay whole and the length
  // does not change.
  for (char& c : name.folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  // Counts text lengths and not capacities, so a reused buffer does not alter the total.
  add_bytes(saturating_add(saturating_add(name.text.size(), name.folded.size()), kNameOverhead));
  names_.push_back(std::move(name));
  const auto index = static_cast<std::uint32_t>(n);
  // The hash was computed only on the map path; below the limit it is still 0 and the name waits
  // to be filed later.
  if (n >= kLinearNames) {
    file_name(hash, index);
    filed_ = n + 1;
  }
  return NameId(index);
}

namespace {

// A list's storage kept for a later statement, emptied; one without storage
// or past the pool's size goes with its owner.
template <class T>
void keep_spare(std::vector<std::vector<T>>& pool, std::vector<T>&& list, std::size_t max) {
  if (list.capacity() == 0 || pool.size() >= max) return;
  list.clear();
  pool.push_back(std::move(list));
}

template <class T>
std::vector<T> take_kept(std::vector<std::vector<T>>& pool) {
  // The list comes back empty, since keep_spare cleared it, but with its storage.
  if (pool.empty()) return {};
  std::vector<T> list = std::move(pool.back());
  pool.pop_back();
  return list;
}

}  // namespace

std::vector<ResultColumn> Ast::take_result_columns() { return take_kept(spare_lists_.columns); }
std::vector<FromTermId> Ast::take_from_list() { return take_kept(spare_lists_.from); }

NameId Ast::intern(std::string buffer, Quote quote, std::uint32_t start, std::uint32_t end) {
  // The name is looked up and copied before the buffer goes to the pool, because intern_bytes may
  // itself take buffers from there.
  const NameId id = intern_bytes(buffer, quote, start, end);
  offer_spare(std::move(buffer));
  return id;
}

// An id out of range gives an empty view instead of reading past the list.
std::string_view Ast::text(NameId id) const { return id.index < names_.size() ? names_[id.index].text : std::string_view{}; }

std::string_view Ast::folded(NameId id) const {
  return id.index < names_.size() ? names_[id.index].folded : std::string_view{};
}

// A leaf has depth 1 and any other node one more than its deepest child: in a + b * c the product
// has depth 2 and the sum 3. The depth is read before the node is moved into the list.
ExprId Ast::add_expr(Expr expr, std::uint32_t start, std::uint32_t end) {
  add_bytes(kExprBytes);
  std::uint32_t deepest = 0;
  for_each_depth_child(expr, [&](ExprId child) {
    // A child id that is not in the list counts as depth 0.
    const std::uint32_t d = child.index < expr_depths_.size() ? expr_depths_[child.index] : 0;
    if (d > deepest) deepest = d;
  });
  const std::uint32_t depth = deepest == std::numeric_limits<std::uint32_t>::max() ? deepest : deepest + 1;
  if (depth > max_expr_depth_) max_expr_depth_ = depth;
  // These three lists run in parallel, so one id must index all of them; add to or clear them
  // together.
  exprs_.push_back(std::move(expr));
  expr_spans_.push_back(Span{start, end});
  expr_depths_.push_back(depth);
  return ExprId(static_cast<std::uint32_t>(exprs_.size() - 1));
}

// Like the other add functions below, charges a fixed size whatever lists the node holds, and
// returns its position as the id.
SelectId Ast::add_select(Select select) {
  add_bytes(kSelectBytes);
  selects_.push_back(std::move(select));
  return SelectId(static_cast<std::uint32_t>(selects_.size() - 1));
}

SelectCoreId Ast::add_core(SelectCore core) {
  add_bytes(kCoreBytes);
  cores_.push_back(std::move(core));
  return SelectCoreId(static_cast<std::uint32_t>(cores_.size() - 1));
}

FromTermId Ast::add_from_term(FromTerm term) {
  add_bytes(kFromTermBytes);
  from_terms_.push_back(std::move(term));
  return FromTermId(static_cast<std::uint32_t>(from_terms_.size() - 1));
}

WindowId Ast::add_window(Window window) {
  add_bytes(kWindowBytes);
  windows_.push_back(std::move(window));
  return WindowId(static_cast<std::uint32_t>(windows_.size() - 1));
}

void Ast::clear() {
  for (Name& name : names_) {
    // The strings are moved out before names_ is cleared, or their buffers would be freed with it.
    offer_spare(std::move(name.text));
    offer_spare(std::move(name.folded));
  }
  names_.clear();
  while (!interned_.empty()) {
    // Taking nodes out one by one saves their allocations for file_name; those beyond the limit
    // are freed as the handle goes out of scope.
    InternMap::node_type node = interned_.extract(interned_.begin());
    if (spare_nodes_.nodes.size() < SpareNodes::kMax) spare_nodes_.nodes.push_back(std::move(node));
  }
  // Must go back to 0 with the names, or the next statement's first names would never be filed in
  // the map.
  filed_ = 0;
  exprs_.clear();
  expr_spans_.clear();
  expr_depths_.clear();
  max_expr_depth_ = 0;
  selects_.clear();
  // Has to run before cores_ is cleared. A core whose body is not a plain select is passed over.
  for (SelectCore& core : cores_) {
    auto* body = std::get_if<SelectBody::Select>(&core.body.value);
    if (body == nullptr) continue;
    keep_spare(spare_lists_.columns, std::move(body->columns), SpareLists::kMax);
    keep_spare(spare_lists_.from, std::move(body->from), SpareLists::kMax);
  }
  cores_.clear();
  from_terms_.clear();
  windows_.clear();
  bytes_ = 0;
}

}  // namespace qv::sql
