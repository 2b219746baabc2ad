#pragma once
// The engine's own statement of what it does: 53 fixed records, each with a
// name, a description, a support value (1 has it, 0 refuses it, -1 no SQL
// decides it) and the probe that demonstrates the value, kept as data. The
// library never runs a probe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qv::driver::capability {

struct CapabilityProbe {
  enum class Kind : std::uint8_t {
    Succeeds = 0,
    Refused = 1,
    Returns = 2,
    WithProbeFunction = 3,
    Encrypted = 4,
    NotProbed = 5,
  };
  Kind kind = Kind::NotProbed;
  std::span<const std::string_view> setup;
  std::string_view statement;
  std::string_view expected;  // Returns, WithProbeFunction and Encrypted
};

struct Capability {
  CapabilityProbe probe;
  std::string_view name;
  std::string_view description;
  std::int32_t support;
};

extern const std::span<const Capability> CAPABILITIES;

// The record of exactly that name (bytes compared), or none.
const Capability* capability(std::string_view name);
// Its support value, or 2 when no record has the name.
std::int32_t supports(std::string_view name);

}  // namespace qv::driver::capability
