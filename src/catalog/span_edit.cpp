/*
 * Builds the edited copy in one forward pass over the text.
 */
#include "catalog/span_edit.h"

namespace qv::span_edit {

std::string apply(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  // Source offset handled so far: replacing 1 to 3 of abcdef leaves 3, and the tail adds def.
  std::size_t copied = 0;
  for (const Replacement& r : replacements) {
    if (r.span.start < copied || r.span.end < r.span.start || r.span.end > text.size()) continue;
    out.append(text.substr(copied, r.span.start - copied));
    out.append(r.text);
    copied = r.span.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qv::span_edit
