#pragma once
// JSON paths ($.a.b[0][#-1]) and the edits of the JSON functions on a tree:
// lookup, insert / replace / set, removal, insertion into an array and the
// RFC 7396 merge patch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scalar/json/node.h"

namespace qv::json {

enum class StepKind : std::uint8_t { Key = 0, Index = 1, FromEnd = 2, Append = 3, Invalid = 4 };

// One step of a path. Key: `text` is the member name, unescaped. Index and
// FromEnd: `number`. Invalid: `text` is the whole path text and `bracket`
// tells whether the bad part began with '['; it is always the last step.
struct PathStep {
  StepKind kind = StepKind::Key;
  std::string text;
  std::uint64_t number = 0;
  bool bracket = false;

  static PathStep key(std::string name) { return PathStep{StepKind::Key, std::move(name), 0, false}; }
  static PathStep index(std::uint64_t n) { return PathStep{StepKind::Index, {}, n, false}; }
  static PathStep from_end(std::uint64_t n) { return PathStep{StepKind::FromEnd, {}, n, false}; }
  static PathStep append() { return PathStep{StepKind::Append, {}, 0, false}; }
  static PathStep invalid(std::string path, bool bracket) {
    return PathStep{StepKind::Invalid, std::move(path), 0, bracket};
  }
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

struct JsonPath {
  std::vector<PathStep> steps;
  friend bool operator==(const JsonPath&, const JsonPath&) = default;
};

// What apply does where the path leads.
enum class EditMode : std::uint8_t { Insert = 0, Replace = 1, Set = 2 };

namespace path {

// "bad JSON path: '<path>'" with primary code ERROR.
DbError bad_path(std::string_view path_text);

// Parses a path; fails only when the text is empty or does not begin with '$'.
Result<JsonPath> parse(std::string_view path_text);

// The member name a label of -> or ->>, or a quoted name of a path, stands
// for: its JSON escapes (\u0062, \x62 ...) stand for the characters they
// encode, as in a key of the document.
std::string label_text(std::string_view written);

// The node at the path, or none; or the bad-path error of an Invalid step.
Result<const Node*> lookup(const Node& root, const std::vector<PathStep>& steps);
Result<Node*> lookup_mut(Node& root, const std::vector<PathStep>& steps);

// The edits work in place; what they add (the value, and what it points
// into, included) lives in `arena`, the document's.

// Inserts, replaces or sets the value at the path.
Result<void> apply(Arena& arena, Node& root, const std::vector<PathStep>& steps, Node value, EditMode mode);

// Removes the addressed element or member; true when something was removed.
Result<bool> remove(Node& root, const std::vector<PathStep>& steps);

// Inserts the value into an array at the position of the last step. A last
// step that names a key fails with MISUSE "not an array element: '<path>'".
Result<void> insert_into_array(Arena& arena, Node& root, const std::vector<PathStep>& steps, Node value,
                               std::string_view path_text);

// RFC 7396 merge patch of the target; the patch's nodes must live as long as the arena.
void patch(Arena& arena, Node& target, const Node& patch);

}  // namespace path
}  // namespace qv::json
