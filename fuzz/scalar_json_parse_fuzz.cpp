// Arbitrary bytes through the JSON text reader: it never faults, and whatever
// it accepts renders as strict JSON that reads back to the same text and
// survives a JSONB round trip unchanged; the readers that build no tree agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scalar/json/binary.h"
#include "scalar/json/parse.h"
#include "scalar/json/render.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse::parse(text);
  // The reader that writes compact text as it reads fails where the tree's
  // reader fails, or writes what the tree renders as.
  auto rewritten = parse::rewrite(text);
  if (!parsed) {
    check(parsed.error().position >= 1 && parsed.error().position <= size + 1);
    check(!rewritten && rewritten.error().position == parsed.error().position);
    return 0;
  }
  const std::string compact = render::to_text(parsed->root);
  check(rewritten.has_value() && *rewritten == compact);
  auto checked = parse::check(text);
  check(checked.has_value() && *checked == parsed->json5);
  auto again = parse::parse(compact);
  check(again.has_value() && !again->json5);
  check(render::to_text(again->root) == compact);
  auto decoded = binary::from_blob(binary::to_blob(parsed->root));
  check(decoded.has_value() && decoded->root == parsed->root);
  auto pretty = parse::parse(render::to_pretty(parsed->root, "  "));
  check(pretty.has_value() && render::to_text(pretty->root) == compact);
  return 0;
}
