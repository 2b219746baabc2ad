/*
 * Runs the scans behind json_each and json_tree. filter does the work up front: it parses the
 * document, follows the root path to a start element with select, and has a Walker write the whole
 * list of rows; next then moves an index along that list and column reads from it. Row ids are
 * positions in the binary encoding, worked out from a Sizes table without encoding anything. Rows
 * hold plain pointers into the cursor's document, so the document must outlive them. best_index
 * passes a bit mask that tells filter which of the two arguments it was given.
 */
#include "ext/vtab/json_walk.h"

#include "ext/vtab/argument_text.h"

#include <limits>
#include <unordered_map>

#include "scalar/json/convert.h"
#include "scalar/json/path.h"
#include "scalar/json/render.h"
#include "scalar/json/utf8.h"
#include "value/numeric.h"

namespace qv::vtab {

namespace {

using json::Node;
using json::NodeKind;

// Both tests come before the addition because signed overflow is undefined. A b above the signed
// maximum returns early, so the cast in the second test keeps its value. Positions past the range
// all become the maximum.
std::int64_t add_saturating(std::int64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (b > static_cast<std::uint64_t>(kMax) || a > kMax - static_cast<std::int64_t>(b)) return kMax;
  return a + static_cast<std::int64_t>(b);
}

// Encoded sizes of a document's elements: a leaf's from its text, a
// container's worked out once and kept.
class Sizes {
 public:
  // Example: in {"a":1} the label and the number take 2 bytes each, one of header and one of text,
  // so the object has a payload of 4 and a size of 5, and header_of gives 1. A 12-byte text needs
  // a 2-byte header and takes 14.
  std::uint64_t of(const Node& node) {
    if (!node.is_container()) {
      // Depends on the literals null, true and false coming no later than False in the order of
      // NodeKind: they are a header byte without payload.
      if (node.kind <= NodeKind::False) return 1;
      return saturate(header(node.text().size()), node.text().size());
    }
    if (const auto it = containers_.find(&node); it != containers_.end()) return it->second;
    const std::uint64_t payload = payload_of(node);
    const std::uint64_t size = saturate(header(payload), payload);
    // Stored after the children are sized, since the recursion inserts into the same map. The key
    // is the node's address, so the document must stay in place while this object is in use.
    containers_.emplace(&node, size);
    return size;
  }
  // A container's header: its size minus its children's.
  std::uint64_t header_of(const Node& node) { return of(node) - payload_of(node); }

 private:
  std::uint64_t payload_of(const Node& node) {
    std::uint64_t payload = 0;
    for (const Node& child : node.items()) payload = saturate(payload, of(child));
    return payload;
  }
  static std::uint64_t saturate(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }
  // The smallest header for the payload, as the binary encoder writes it:
  // the size in the type byte up to 11, else in 1, 2, 4 or 8 bytes after it.
  static std::uint64_t header(std::uint64_t payload) {
    if (payload <= 11) return 1;
    if (payload <= 0xFF) return 2;
    if (payload <= 0xFFFF) return 3;
    if (payload <= 0xFFFFFFFFull) return 5;
    return 9;
  }
  std::unordered_map<const Node*, std::uint64_t> containers_;
};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A label written bare in a full key: an ASCII letter, then letters and
// digits only (as SQLite writes them; an underscore is quoted).
bool plain_label(std::string_view key) {
  // The first character must be a letter, later ones may be digits: a1 is written bare, while 1a
  // and the empty label are quoted.
  if (key.empty() || !letter(key[0])) return false;
  for (const char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string member_fullkey(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out += '.';
  if (plain_label(key)) {
    out += key;
  } else {
    out += '"';
    out += key;
    out += '"';
  }
  return out;
}

std::string element_fullkey(std::string_view parent, std::size_t index) {
  std::string out(parent);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

// Where the last step of a path text begins (1 for "$" alone), splitting as
// the path reader splits.
std::size_t last_step_start(std::string_view s) {
  // For $.a[2] the steps begin at 1 and 3, so the result is 3 and the text before it is $.a. In
  // $."x.y" the dot inside the quotes is skipped and the result is 1. An unclosed quote or bracket
  // moves i past the end, which stops the loop.
  std::size_t i = 1;
  std::size_t last = 1;
  while (i < s.size()) {
    last = i;
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '"') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      i = j + 1;
      while (i < s.size() && s[i] != '.' && s[i] != '[') ++i;
    } else if (s[i] == '[') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != ']') ++j;
      i = j + 1;
    } else {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '.' && s[j] != '[') ++j;
      i = j;
    }
  }
  return last;
}

std::string_view type_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Null: return "null";
    case NodeKind::True: return "true";
    case NodeKind::False: return "false";
    case NodeKind::Int:
    case NodeKind::Int5: return "integer";
    case NodeKind::Float:
    case NodeKind::Float5: return "real";
    case NodeKind::Text:
    case NodeKind::TextJ:
    case NodeKind::Text5:
    case NodeKind::TextRaw: return "text";
    case NodeKind::Array: return "array";
    case NodeKind::Object: return "object";
  }
  return "null";
}

Result<Value> text_value(std::string_view text) { return Value::owned_text(text); }

// The walk over one document.
class Walker {
 public:
  Walker(std::vector<JsonWalkRow>& rows, Sizes& sizes) : rows_(rows), sizes_(sizes) {}

  // The children of `node`, whose value starts at `offset`, as rows; with
  // `deep`, each followed by its own descendants.
  Result<void> children(const Node& node, std::int64_t offset, const std::optional<std::int64_t>& parent,
                        const std::string& fullkey, bool deep) {
    if (!node.is_container()) return {};
    std::int64_t at = add_saturating(offset, sizes_.header_of(node));
    if (node.is_array()) {
      for (std::size_t i = 0; i < node.items().size(); ++i) {
        const Node& child = node.items()[i];
        QV_TRY_VOID(emit(child, at, at, parent, Value::integer(static_cast<std::int64_t>(i)),
                         element_fullkey(fullkey, i), fullkey, deep));
        at = add_saturating(at, sizes_.of(child));
      }
      return {};
    }
    for (std::size_t m = 0; m < node.member_count(); ++m) {
      const Node& label = node.key(m);
      const Node& child = node.value(m);
      // A member has two positions: its id is where the label starts, but its descendants are
      // counted from the value behind the label.
      const std::int64_t value_at = add_saturating(at, sizes_.of(label));
      // The key column shows the decoded label, while sizes and the full key go by its spelling in
      // the document.
      const std::string key = json::render::unescape(label);
      QV_TRY(Value key_value, text_value(key));
      // The full key spells the label as the document does (escapes kept), so it reads back as a path.
      QV_TRY_VOID(emit(child, at, value_at, parent, std::move(key_value), member_fullkey(fullkey, label.text()), fullkey,
                       deep));
      at = add_saturating(value_at, sizes_.of(child));
    }
    return {};
  }

  void add(const Node& element, std::int64_t id, std::optional<std::int64_t> parent, std::optional<Value> key,
           std::string fullkey, std::string path) {
    rows_.push_back(JsonWalkRow{parent, std::move(key), &element, std::move(fullkey), std::move(path), id});
  }

 private:
  Result<void> emit(const Node& child, std::int64_t id, std::int64_t value_at, const std::optional<std::int64_t>& parent,
                    Value key, std::string fullkey, const std::string& path, bool deep) {
    // The row goes in before its descendants, which gives the depth-first order. fullkey is copied
    // here because the recursion still needs it, and it is not read back from the new row, since
    // rows_ may reallocate as it grows.
    add(child, id, parent, std::move(key), fullkey, path);
    if (deep) QV_TRY_VOID(children(child, value_at, id, fullkey, true));
    return {};
  }

  std::vector<JsonWalkRow>& rows_;
  Sizes& sizes_;
};

// The element a path selects: where its row id and its value start, and its key.
struct Start {
  const Node* element = nullptr;
  std::int64_t id = 0;
  std::int64_t value_at = 0;
  std::optional<Value> key;
};

// Tells apart three outcomes: an error for a bad path, an empty optional when the path leads to
// nothing in this document, and a Start. The first step that fails to match ends the search, so
// later steps are not looked at.
Result<std::optional<Start>> select(const Node& root, const json::JsonPath& path, Sizes& sizes) {
  Start cur{&root, 0, 0, std::nullopt};
  for (const json::PathStep& step : path.steps) {
    const Node& node = *cur.element;
    // The 0 for a leaf is not used: the steps below that call item_at return first when the node
    // is not a container.
    const std::int64_t first = node.is_container() ? add_saturating(cur.value_at, sizes.header_of(node)) : 0;
    // The position of item `i` of a container (an object's labels and values counted apart).
    auto item_at = [&](std::size_t i) {
      std::int64_t at = first;
      for (std::size_t k = 0; k < i; ++k) at = add_saturating(at, sizes.of(node.items()[k]));
      return at;
    };
    switch (step.kind) {
      case json::StepKind::Key: {
        if (!node.is_object()) return std::optional<Start>{};
        const std::size_t m = node.find_member(step.text);
        if (m >= node.member_count()) return std::optional<Start>{};
        // An object's items alternate label and value, so member m has its label at item 2m. For m
        // = 1 the label and value of member 0 are added up first.
        const std::int64_t at = item_at(2 * m);
        QV_TRY(Value key, text_value(step.text));
        cur = Start{&node.value(m), at, add_saturating(at, sizes.of(node.key(m))), std::move(key)};
        break;
      }
      case json::StepKind::Index: {
        if (!node.is_array() || step.number >= node.items().size()) return std::optional<Start>{};
        const std::int64_t at = item_at(step.number);
        cur = Start{&node.items()[step.number], at, at, Value::integer(static_cast<std::int64_t>(step.number))};
        break;
      }
      case json::StepKind::FromEnd: {
        if (!node.is_container()) return std::optional<Start>{};
        const std::size_t count = node.is_array() ? node.items().size() : node.member_count();
        // Counts back from 1, the last item: with 3 items, 1 gives index 2 and 3 gives index 0,
        // while 0 and 4 select nothing. On an object it counts members. The key stays empty, so
        // the key column is NULL for such a start.
        if (step.number < 1 || step.number > count) return std::optional<Start>{};
        const std::size_t index = count - step.number;
        if (node.is_array()) {
          const std::int64_t at = item_at(index);
          cur = Start{&node.items()[index], at, at, std::nullopt};
        } else {
          const std::int64_t at = item_at(2 * index);
          cur = Start{&node.value(index), at, add_saturating(at, sizes.of(node.key(index))), std::nullopt};
        }
        break;
      }
      case json::StepKind::Append: return std::optional<Start>{};
      case json::StepKind::Invalid:
        // Whether a malformed step is an error depends on the node reached: one in brackets fails
        // on an array but selects nothing elsewhere, and one without brackets fails on any node.
        if (node.is_array() || !step.bracket) return fail(json::path::bad_path(step.text));
        return std::optional<Start>{};
    }
  }
  return std::optional<Start>(std::move(cur));
}

}  // namespace

Result<std::unique_ptr<VirtualTable>> JsonWalkModule::connect(const ModuleArguments&, bool) const {
  return std::unique_ptr<VirtualTable>(std::make_unique<JsonWalkTable>(tree_));
}

// The order of the columns is fixed by the case numbers in JsonWalkCursor::column and by
// kJsonColumn and kRootColumn, so a column added or moved here must be changed there too.
JsonWalkTable::JsonWalkTable(bool tree) : tree_(tree) {
  using sql::DeclaredColumn;
  // The visible columns have no declared type: they compare as their values do.
  declaration_.columns = {
      DeclaredColumn::visible("key"),
      DeclaredColumn::visible("value"),
      DeclaredColumn::visible("type"),
      DeclaredColumn::visible("atom"),
      DeclaredColumn::visible("id"),
      DeclaredColumn::visible("parent"),
      DeclaredColumn::visible("fullkey"),
      DeclaredColumn::visible("path"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("json"), "JSON"),
      DeclaredColumn::typed(DeclaredColumn::hidden_column("root"), "TEXT"),
  };
}

Result<void> JsonWalkTable::best_index(IndexQuery& query) {
  std::int32_t bits = 0;
  auto take = [&](std::size_t column, std::int32_t bit) {
    for (std::size_t i = 0; i < query.constraints.size(); ++i) {
      const IndexConstraint& c = query.constraints[i];
      if (c.usable && c.op == ConstraintOp::Eq && c.column == static_cast<std::int32_t>(column)) {
        query.use_constraint(i, true);
        bits |= bit;
        return;
      }
    }
  };
  // The document is taken before the root because filter reads them as arguments 0 and 1. The mask
  // is 1 for the document alone and 3 for both; without bit 1 filter returns no rows, hence the
  // prohibitive cost.
  take(kJsonColumn, 1);
  take(kRootColumn, 2);
  query.estimated_cost = (bits & 1) != 0 ? 1.0 : 1e99;
  query.estimated_rows = 25;
  query.index_number = bits;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> JsonWalkTable::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<JsonWalkCursor>(tree_));
}

Result<void> JsonWalkCursor::filter(ModuleHost&, const FilterRequest& request) {
  // The rows go before the document they point into. After this reset an early return below leaves
  // an empty scan, not the rows of the previous one.
  rows_.clear();
  document_.reset();
  position_ = 0;
  json_ = Value::null();
  root_ = Value::null();
  if ((request.index_number & 1) == 0 || request.arguments.empty()) return {};
  // Both arguments are kept as owned values because the json and root columns return them for
  // every row, after the request is gone.
  QV_TRY(json_, request.arguments[0].into_owned());
  const bool defaulted = (request.index_number & 2) == 0 || request.arguments.size() < 2;
  if (defaulted) {
    QV_TRY(root_, Value::owned_text("$"));
  } else {
    QV_TRY(root_, request.arguments[1].into_owned());
  }
  if (json_.is_null()) return {};
  QV_TRY(std::optional<json::Document> parsed, json::document(json_));
  if (!parsed) return {};
  // The document gets its final place on the heap before any node address is taken; Sizes, Start
  // and the rows all hold such addresses.
  document_ = std::make_unique<json::Document>(std::move(*parsed));

  Sizes sizes;
  std::optional<Start> start;
  std::string root_text = "$";
  std::string parent_path = "$";
  if (defaulted) {
    start = Start{&document_->root, 0, 0, std::nullopt};
  } else {
    if (root_.is_null()) return {};
    root_text = argument_text(root_);
    QV_TRY(const json::JsonPath path, json::path::parse(root_text));
    QV_TRY(start, select(document_->root, path, sizes));
    if (!start) return {};
    // The start row's path is the root text without its last step: $.a[2] gives $.a, and both $.a
    // and $ give $.
    const std::size_t cut = last_step_start(root_text);
    parent_path = cut <= 1 ? std::string("$") : root_text.substr(0, cut);
  }

  // Rows are gathered apart and moved into the cursor after the walk succeeds, so a failed walk
  // leaves the cursor at its end.
  std::vector<JsonWalkRow> rows;
  Walker walker(rows, sizes);
  const Node& element = *start->element;
  Result<void> walked;
  // json_tree lists the start element itself and makes it the parent of its children. json_each
  // lists just the children, without a parent; a start element that is a leaf has none, so it
  // becomes the single row, with no key.
  if (tree_) {
    walker.add(element, start->id, std::nullopt, start->key, root_text, parent_path);
    walked = walker.children(element, start->value_at, start->id, root_text, true);
  } else if (element.is_container()) {
    walked = walker.children(element, start->value_at, std::nullopt, root_text, false);
  } else {
    walker.add(element, start->id, std::nullopt, std::nullopt, root_text, root_text);
  }
  if (!walked) return fail(std::move(walked).error());
  rows_ = std::move(rows);
  return {};
}

Result<void> JsonWalkCursor::next() {
  if (position_ < UINT64_MAX) ++position_;
  return {};
}

Result<Value> JsonWalkCursor::column(ModuleHost&, std::size_t index) {
  if (eof()) return Value::null();
  const JsonWalkRow& row = rows_[position_];
  switch (index) {
    case 0: return row.key ? *row.key : Value::null();
    case 1: {
      QV_TRY(json::JsonValue v, json::sql_of(*row.element));
      return std::move(v.value);
    }
    case 2: return text_value(type_name(row.element->kind));
    case 3: {
      // The atom equals the value column for leaves and is NULL for arrays and objects.
      if (row.element->is_container()) return Value::null();
      QV_TRY(json::JsonValue v, json::sql_of(*row.element));
      return std::move(v.value);
    }
    case 4: return Value::integer(row.id);
    case 5: return row.parent ? Value::integer(*row.parent) : Value::null();
    case 6: return text_value(row.fullkey);
    case 7: return text_value(row.path);
    case 8: return json_;
    case 9: return root_;
    default: return Value::null();
  }
}

}  // namespace qv::vtab
