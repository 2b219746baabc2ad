// Arbitrary bytes as JSONB: decoding never reads outside the blob, the
// validity check agrees with the decoder, and a decoded tree encodes to a
// blob that decodes back to the same tree.
#include <cstdint>
#include <cstdlib>

#include "scalar/json/binary.h"
#include "scalar/json/render.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::json;
  const qv::ByteSpan bytes(data, size);
  const bool looks = binary::might_be_binary(bytes);
  auto node = binary::from_blob(bytes);
  check(node.has_value() == binary::is_valid(bytes));
  if (size > 0) (void)binary::read_header(bytes, 0);
  if (!node) return 0;
  const Node& root = node->root;
  check(looks || root.kind <= NodeKind::False);
  const qv::ByteVec again = binary::to_blob(root);
  auto back = binary::from_blob(again);
  check(back.has_value() && back->root == root);
  // Rendering and the SQL value of whatever was stored must not fault.
  (void)render::to_text(root);
  (void)render::to_pretty(root, " ");
  (void)sql_of(root);
  return 0;
}
