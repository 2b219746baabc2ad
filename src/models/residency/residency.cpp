/*
 * Turns residency text into a profile and back, and picks the profile in force. Parsing trims and
 * lower-cases first, then tries the fixed names before idle:<duration>. configured passes outside
 * text through parse and ends with a usable profile even when that text is refused.
 */
#include "models/residency/residency.h"

#include <cstdio>
#include <limits>

#include "models/error.h"
#include "models/install/install.h"
#include "models/model/environment.h"

namespace qv::models::residency {

Result<Residency> Residency::parse(std::string_view text) {
  std::string t = model::ascii_lower(model::trim(text));
  if (t == "resident" || t == "always") return resident();
  if (t == "on-demand" || t == "ondemand" || t == "per-call" || t == "never") return on_demand();
  if (t == "idle") return idle(300);
  if (t.starts_with("idle:")) {
    std::string_view rest = model::trim(std::string_view(t).substr(5));
    // Kept whole for the error message, because rest loses its unit letter below.
    const std::string written(rest);
    std::uint64_t unit = 1;
    if (!rest.empty()) {
      char last = rest.back();
      if (last == 'h' || last == 'm' || last == 's') {
        // 5m becomes 5 × 60 = 300 seconds; a bare 90 counts as seconds.
        unit = last == 'h' ? 3600 : last == 'm' ? 60 : 1;
        rest.remove_suffix(1);
      }
    }
    rest = model::trim(rest);
    auto n = model::parse_unsigned(rest);
    if (!n) {
      return fail(error(written + " is not a duration; write 90s, 5m or 2h: " + model::unsigned_refusal(rest)));
    }
    if (*n == 0) return fail(error("an idle timeout of zero is on-demand; write on-demand"));
    std::uint64_t seconds;
    // A product too large for 64 bits becomes the longest idle time instead of wrapping to a short
    // one.
    if (__builtin_mul_overflow(*n, unit, &seconds)) seconds = std::numeric_limits<std::uint64_t>::max();
    return idle(seconds);
  }
  return fail(error("unknown residency profile " + t + ", expected resident, on-demand, idle or idle:<duration>"));
}

Residency Residency::configured() {
  if (auto v = model::env_setting("QUORVANDEL_EMBED_RESIDENCY")) {
    auto r = parse(*v);
    if (r) return *r;
    std::fprintf(stderr, "quorvandel: ignoring QUORVANDEL_EMBED_RESIDENCY: %s\n", text_of(r.error()).c_str());
  }
  if (auto state = install::read_configured_state(); state && state->residency) {
    auto r = parse(*state->residency);
    // State text that does not parse falls back without a message, unlike the environment text
    // above.
    return r ? *r : idle(300);
  }
  return idle(300);
}

std::string Residency::label() const {
  switch (kind) {
    case Kind::Resident: return "resident";
    case Kind::OnDemand: return "on-demand";
    case Kind::Idle: return "idle:" + std::to_string(idle_seconds) + "s";
  }
  return "idle";
}

}  // namespace qv::models::residency
