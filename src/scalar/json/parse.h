#pragma once
// The JSON text reader: strict JSON and the JSON5 extensions, keeping numbers
// and strings as written. The pruned parse keeps only what one path needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scalar/json/node.h"
#include "scalar/json/path.h"

namespace qv::json::parse {

inline constexpr int kMaxDepth = 1000;

// The document read, its texts in its own arena.
struct Parsed : Document {
  bool json5 = false;  // the text used at least one JSON5 extension
};

// The 1-based byte offset at which the reader stopped.
struct ParseFailure {
  std::uint64_t position = 0;
};

// One number (no Infinity or NaN) starting at `start`: the node kind the reader
// gives it and the offset just past it; no kind when no number starts there,
// with `end` at the byte where reading stopped.
struct NumberScan {
  std::optional<NodeKind> kind;
  std::size_t end = 0;
};
NumberScan scan_number(std::string_view text, std::size_t start);

// Whole text: one value with whitespace (and JSON5 comments) around it.
std::expected<Parsed, ParseFailure> parse(std::string_view text);
// The same checks, but only the nodes on the way to the path are kept.
std::expected<Parsed, ParseFailure> parse_pruned(std::string_view text, const JsonPath& path);
// The checks of parse alone, keeping nothing (strings are not checked for
// well-formed UTF-8: the callers check the whole text first); true when the
// text used a JSON5 extension.
std::expected<bool, ParseFailure> check(std::string_view text);
// The text as compact strict JSON, exactly as rendering its parse would write
// it, without building the tree; the same failures as parse.
std::expected<std::string, ParseFailure> rewrite(std::string_view text);

}  // namespace qv::json::parse
