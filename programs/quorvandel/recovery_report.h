#pragma once
// The log recovery an open did, added to a command's output: members of the
// JSON object and sentences at the end of the text body.

#include <cstdint>
#include <span>
#include <string>

#include "engine/state/opening.h"

namespace qv::front {

// Whether the report has anything to say: the log was replayed, or records
// were dropped.
bool recovery_applies(const engine::RecoveryReport& report);

// Appends the recovery sentences and the stray-segment sentence to a text body.
void append_recovery_sentences(std::string& body, const engine::RecoveryReport& report,
                               std::span<const std::uint64_t> strays);

}  // namespace qv::front
