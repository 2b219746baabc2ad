#pragma once
// How long a loaded model session stays in memory: always, for one call, or
// until it has been idle for a while.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::models::residency {

struct Residency {
  enum class Kind : std::uint8_t { Resident = 0, OnDemand = 1, Idle = 2 };
  Kind kind = Kind::Idle;
  std::uint64_t idle_seconds = 300;

  static Residency resident() { return {Kind::Resident, 0}; }
  static Residency on_demand() { return {Kind::OnDemand, 0}; }
  static Residency idle(std::uint64_t seconds) { return {Kind::Idle, seconds}; }
  static Result<Residency> parse(std::string_view text);
  // QUORVANDEL_EMBED_RESIDENCY, else the install state, else idle:300s.
  static Residency configured();
  std::string label() const;
  friend bool operator==(const Residency&, const Residency&) = default;
};

}  // namespace qv::models::residency
