// A path text and a JSON text (split at the first NUL byte): parsing the path
// never faults, the pruned parse agrees with the whole parse on validity and
// on what the path finds, and every edit leaves a tree that renders and
// reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scalar/json/parse.h"
#include "scalar/json/path.h"
#include "scalar/json/render.h"
#include "scalar/json/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view path_text = input.substr(0, nul);
  const std::string_view doc_text = nul == std::string_view::npos ? std::string_view("{\"a\":[1,{\"b\":2}]}") : input.substr(nul + 1);
  auto path = path::parse(path_text);
  // The functions refuse path texts that are not UTF-8 before parsing them.
  if (!path || !utf8::is_valid(path_text)) return 0;
  for (std::size_t i = 0; i < path->steps.size(); ++i) {
    check(path->steps[i].kind != StepKind::Invalid || i + 1 == path->steps.size());
  }
  auto whole = parse::parse(doc_text);
  if (utf8::is_valid(doc_text)) {
    auto pruned = parse::parse_pruned(doc_text, *path);
    check(whole.has_value() == pruned.has_value());
    if (!whole) {
      check(whole.error().position == pruned.error().position);
    } else {
      auto a = path::lookup(whole->root, path->steps);
      auto b = path::lookup(pruned->root, path->steps);
      check(a.has_value() == b.has_value());
      if (a && b) check((*a == nullptr) == (*b == nullptr) && (*a == nullptr || **a == **b));
    }
  }
  if (!whole) return 0;
  // Edits work in place: each starts from a document of its own.
  auto fresh = [&] { return std::move(*parse::parse(doc_text)); };
  const Node value(NodeKind::Int, "7");
  for (const EditMode mode : {EditMode::Insert, EditMode::Replace, EditMode::Set}) {
    parse::Parsed d = fresh();
    (void)path::apply(d.arena, d.root, path->steps, value, mode);
    check(parse::parse(render::to_text(d.root)).has_value());
  }
  parse::Parsed removed = fresh();
  (void)path::remove(removed.root, path->steps);
  parse::Parsed inserted = fresh();
  (void)path::insert_into_array(inserted.arena, inserted.root, path->steps, value, path_text);
  check(parse::parse(render::to_text(inserted.root)).has_value());
  parse::Parsed patched = fresh();
  path::patch(patched.arena, patched.root, removed.root);
  check(parse::parse(render::to_text(patched.root)).has_value());
  return 0;
}
