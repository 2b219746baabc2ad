/*
 * Turns a path text into a list of steps, then follows those steps through a node tree to read,
 * edit, insert or remove a value. Parsing rejects a text at once only when it does not begin with
 * a dollar sign; any later mistake becomes a final Invalid step, so it turns into an error only if
 * a walk gets that far. Reads and removals share one walk, while edits go step by step themselves
 * so they can build what is missing, taking new storage from the caller's arena. Merge patching
 * works on two trees directly and uses no path.
 */
#include "scalar/json/path.h"

#include "scalar/json/render.h"

namespace qv::json::path {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits from `i` that fit in 64 bits; advances `i`. None when there
// are no digits or they overflow.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  std::uint64_t v = 0;
  bool overflow = false;
  while (i < s.size() && is_digit(s[i])) {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a digit 5 still fits, giving the 64-bit maximum, while a digit 6 lowers
    // the limit to 1844674407370955160 and sets the flag. The loop still consumes the remaining
    // digits.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
    ++i;
  }
  if (i == start || overflow) return std::nullopt;
  return v;
}

// The step of the bracket that opens at `i`, advancing `i` past it; none when
// its content has none of the accepted forms.
std::optional<PathStep> bracket_step(std::string_view s, std::size_t& i) {
  // Works on a copy of the position, so `i` stays at the bracket when the content is refused.
  // "[#]" gives an append step, "[#-2]" a from-the-end step of 2, and "[3]" an index of 3.
  std::size_t j = i + 1;
  PathStep step;
  if (j < s.size() && s[j] == '#') {
    ++j;
    if (j < s.size() && s[j] == ']') {
      i = j + 1;
      return PathStep::append();
    }
    if (j >= s.size() || s[j] != '-') return std::nullopt;
    ++j;
    const auto n = read_number(s, j);
    if (!n || j >= s.size() || s[j] != ']') return std::nullopt;
    step = PathStep::from_end(*n);
  } else {
    const auto n = read_number(s, j);
    if (!n || j >= s.size() || s[j] != ']') return std::nullopt;
    step = PathStep::index(*n);
  }
  i = j + 1;
  return step;
}

// A step may be followed only by the end of the text or the start of another step. This is what
// refuses the trailing x in `$."a"x` and `$[0]x`.
bool ends_step(std::string_view s, std::size_t i) { return i >= s.size() || s[i] == '.' || s[i] == '['; }

// Shared by the const and mutable lookups. A null pointer means the path leads to nothing, which
// is not an error; with a count of zero the root itself is the result. Passing one step fewer than
// the path has yields the parent of the last step.
template <class N>
Result<N*> walk(N& root, const PathStep* steps, std::size_t count) {
  N* cur = &root;
  for (std::size_t i = 0; i < count; ++i) {
    const PathStep& step = steps[i];
    switch (step.kind) {
      case StepKind::Key: {
        if (!cur->is_object()) return nullptr;
        const std::size_t m = cur->find_member(step.text);
        if (m == cur->member_count()) return nullptr;
        cur = &cur->value(m);
        break;
      }
      case StepKind::Index:
        if (!cur->is_array() || step.number >= cur->items().size()) return nullptr;
        cur = &cur->items()[step.number];
        break;
      case StepKind::FromEnd: {
        if (!cur->is_array()) return nullptr;
        const std::uint64_t len = cur->items().size();
        // Counts from 1, the last element: with 5 elements, 2 reaches index 3. The range check
        // must come first, because a number above the length would wrap the unsigned subtraction.
        if (step.number < 1 || step.number > len) return nullptr;
        cur = &cur->items()[len - step.number];
        break;
      }
      case StepKind::Append:
        return nullptr;
      case StepKind::Invalid:
        // A malformed bracket step counts as an error only when it is applied to an array; on
        // another kind of node it simply finds nothing.
        if (step.bracket && !cur->is_array()) return nullptr;
        return fail(bad_path(step.text));
    }
  }
  return cur;
}

// What the remaining steps create around the value where nothing exists yet:
// none when a step cannot be created (an index above 0, a from-the-end index).
Result<std::optional<Node>> create(Arena& arena, const std::vector<PathStep>& steps, std::size_t from,
                                   const Node& value) {
  // Recursion ends here with the value itself, and each caller wraps it in one more container. For
  // remaining steps `.b[0]` and value 5, the inner call gives [5] and the outer one {"b":[5]}.
  if (from == steps.size()) return std::optional<Node>(value);
  const PathStep& step = steps[from];
  switch (step.kind) {
    case StepKind::Key: {
      QV_TRY(auto inner, create(arena, steps, from + 1, value));
      if (!inner) return inner;
      Node* member = arena.make<Node>(2);
      member[0] = Node::text_raw(arena, step.text);
      member[1] = *inner;
      return std::optional<Node>(Node::object(std::span<Node>(member, 2)));
    }
    case StepKind::Index:
    case StepKind::Append: {
      // The array being created is empty, so index 0 is the only position that can be filled.
      if (step.kind == StepKind::Index && step.number != 0) return std::optional<Node>();
      QV_TRY(auto inner, create(arena, steps, from + 1, value));
      if (!inner) return inner;
      Node* element = arena.make<Node>(1);
      element[0] = *inner;
      return std::optional<Node>(Node::array(std::span<Node>(element, 1)));
    }
    case StepKind::FromEnd:
      return std::optional<Node>();
    case StepKind::Invalid:
      break;
  }
  return fail(bad_path(step.text));
}

}  // namespace

DbError bad_path(std::string_view path_text) {
  std::string message = "bad JSON path: '";
  message.append(path_text);
  message.push_back('\'');
  return DbError::with_text(code::kError, std::move(message));
}

std::string label_text(std::string_view written) {
  // Text without a backslash is copied as it is; otherwise a temporary node carries it to the
  // unescaper.
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  return render::unescape(Node(NodeKind::Text5, written));
}

Result<JsonPath> parse(std::string_view s) {
  if (s.empty() || s[0] != '$') return fail(bad_path(s));
  JsonPath out;
  // Ends the list with a step holding the whole path text for the error message. The steps
  // gathered so far stay in front of it, so a walk that finds nothing earlier never reports the
  // mistake.
  auto invalid = [&](bool bracket) {
    out.steps.push_back(PathStep::invalid(std::string(s), bracket));
    return out;
  };
  std::size_t i = 1;
  while (i < s.size()) {
    if (s[i] == '.') {
      if (i + 1 < s.size() && s[i + 1] == '"') {
        // Skips the byte after a backslash so an escaped quote does not close the label. A
        // backslash at the very end can carry `j` beyond the text, which the check below treats as
        // an unclosed label.
        std::size_t j = i + 2;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        if (j >= s.size()) return invalid(false);
        std::string name = label_text(s.substr(i + 2, j - i - 2));
        ++j;
        if (!ends_step(s, j)) return invalid(false);
        out.steps.push_back(PathStep::key(std::move(name)));
        i = j;
      } else {
        std::size_t j = i + 1;
        while (!ends_step(s, j)) ++j;
        if (j == i + 1) return invalid(false);
        // Unquoted labels are taken byte for byte, with backslashes kept, unlike quoted ones,
        // which are unescaped.
        out.steps.push_back(PathStep::key(std::string(s.substr(i + 1, j - i - 1))));
        i = j;
      }
    } else if (s[i] == '[') {
      auto step = bracket_step(s, i);
      if (!step) return invalid(true);
      out.steps.push_back(std::move(*step));
      if (!ends_step(s, i)) return invalid(false);
    } else {
      return invalid(false);
    }
  }
  return out;
}

Result<const Node*> lookup(const Node& root, const std::vector<PathStep>& steps) {
  return walk<const Node>(root, steps.data(), steps.size());
}

Result<Node*> lookup_mut(Node& root, const std::vector<PathStep>& steps) {
  return walk<Node>(root, steps.data(), steps.size());
}

// Follows the steps while they exist. At the first missing one it either builds the rest and
// attaches it, or leaves the tree as it was. Replace never creates, Insert never overwrites, and
// any other mode does both.
Result<void> apply(Arena& arena, Node& root, const std::vector<PathStep>& steps, Node value, EditMode mode) {
  Node* cur = &root;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PathStep& step = steps[i];
    switch (step.kind) {
      case StepKind::Key: {
        if (!cur->is_object()) return {};
        const std::size_t m = cur->find_member(step.text);
        if (m < cur->member_count()) {
          cur = &cur->value(m);
          continue;
        }
        if (mode == EditMode::Replace) return {};
        // The whole remainder is built before anything is attached, so an error or an impossible
        // step further on leaves the tree unchanged.
        QV_TRY(auto created, create(arena, steps, i + 1, value));
        if (created) cur->add_member(arena, Node::text_raw(arena, step.text), *created);
        return {};
      }
      case StepKind::Index: {
        if (!cur->is_array()) return {};
        const std::uint64_t len = cur->items().size();
        if (step.number < len) {
          cur = &cur->items()[step.number];
          continue;
        }
        // An index equal to the length adds one element at the end; a larger one would leave a gap
        // and does nothing.
        if (step.number > len || mode == EditMode::Replace) return {};
        QV_TRY(auto created, create(arena, steps, i + 1, value));
        if (created) cur->push_item(arena, *created);
        return {};
      }
      case StepKind::FromEnd: {
        if (!cur->is_array()) return {};
        const std::uint64_t len = cur->items().size();
        if (step.number < 1 || step.number > len) return {};
        cur = &cur->items()[len - step.number];
        continue;
      }
      case StepKind::Append: {
        if (!cur->is_array() || mode == EditMode::Replace) return {};
        QV_TRY(auto created, create(arena, steps, i + 1, value));
        if (created) cur->push_item(arena, *created);
        return {};
      }
      case StepKind::Invalid:
        if (step.bracket && !cur->is_array()) return {};
        return fail(bad_path(step.text));
    }
  }
  if (mode != EditMode::Insert) *cur = value;
  return {};
}

Result<bool> remove(Node& root, const std::vector<PathStep>& steps) {
  // An empty path names the root, which has no parent to be removed from.
  if (steps.empty()) return false;
  QV_TRY(Node* parent, walk<Node>(root, steps.data(), steps.size() - 1));
  if (parent == nullptr) return false;
  const PathStep& last = steps.back();
  switch (last.kind) {
    case StepKind::Key: {
      if (!parent->is_object()) return false;
      const std::size_t m = parent->find_member(last.text);
      if (m == parent->member_count()) return false;
      parent->remove_member(m);
      return true;
    }
    case StepKind::Index:
    case StepKind::FromEnd: {
      if (!parent->is_array()) return false;
      const std::uint64_t len = parent->items().size();
      std::uint64_t at = last.number;
      if (last.kind == StepKind::FromEnd) {
        if (last.number < 1 || last.number > len) return false;
        at = len - last.number;
      }
      if (at >= len) return false;
      parent->remove_items(at, 1);
      return true;
    }
    case StepKind::Append:
      return false;
    case StepKind::Invalid:
      if (last.bracket && !parent->is_array()) return false;
      return fail(bad_path(last.text));
  }
  return false;
}

Result<void> insert_into_array(Arena& arena, Node& root, const std::vector<PathStep>& steps, Node value,
                               std::string_view path_text) {
  if (steps.empty()) return {};
  const PathStep& last = steps.back();
  if (last.kind == StepKind::Key) {
    std::string message = "not an array element: '";
    message.append(path_text);
    message.push_back('\'');
    return fail(DbError::with_text(code::kMisuse, std::move(message)));
  }
  if (last.kind == StepKind::Invalid) {
    // The walk is run only for its outcome: it reports the bad path if the Invalid step is
    // reached, and otherwise nothing is changed.
    QV_TRY_VOID(lookup(root, steps));
    return {};
  }
  QV_TRY(Node* parent, walk<Node>(root, steps.data(), steps.size() - 1));
  if (parent == nullptr || !parent->is_array()) return {};
  const std::uint64_t len = parent->items().size();
  std::uint64_t at = len;
  if (last.kind == StepKind::Index) {
    if (last.number > len) return {};
    at = last.number;
  } else if (last.kind == StepKind::FromEnd) {
    // Zero is accepted here, unlike in a lookup, and gives the position after the last element.
    // With 4 elements, 1 inserts before the last one and 4 at the front.
    if (last.number > len) return {};
    at = len - last.number;
  }
  parent->insert_item(arena, at, value);
  return {};
}

// A patch that is not an object replaces the target outright. An object patch first turns any
// other target into an empty object, even if the patch has no members, then merges member by
// member, with null meaning removal.
void patch(Arena& arena, Node& target, const Node& patch_node) {
  if (!patch_node.is_object()) {
    target = patch_node;
    return;
  }
  if (!target.is_object()) target = Node::object();
  for (std::size_t i = 0; i < patch_node.member_count(); ++i) {
    const Node& value = patch_node.value(i);
    // Names are compared unescaped, but a newly added member keeps the key as the patch wrote it.
    // Repeated names apply in order, each to the result of the one before.
    const std::string name = render::unescape(patch_node.key(i));
    const std::size_t m = target.find_member(name);
    if (m < target.member_count()) {
      if (value.kind == NodeKind::Null) {
        target.remove_member(m);
      } else {
        patch(arena, target.value(m), value);
      }
    } else if (value.kind != NodeKind::Null) {
      // Merging into an empty object instead of adding the value directly drops nulls nested in
      // objects: {"a":{"b":null}} adds "a" as {}.
      Node fresh = Node::object();
      patch(arena, fresh, value);
      target.add_member(arena, patch_node.key(i), fresh);
    }
  }
}

}  // namespace qv::json::path
