/*
 * Turns setting words into journal and synchronous modes and back again. Text must match a whole
 * word, with no trimming, and anything else gives no value, leaving the caller to decide.
 */
#include "sqlite-journal/modes.h"

#include "base/ascii.h"

namespace qv::sqlite::transaction {

std::optional<JournalMode> JournalMode::parse(std::string_view text) {
  const auto is = [&](std::string_view word) { return ascii::equals_folded(text, word); };
  if (is("delete")) return JournalMode(Delete);
  if (is("truncate")) return JournalMode(Truncate);
  if (is("persist")) return JournalMode(Persist);
  if (is("memory")) return JournalMode(Memory);
  // Both words give the same mode, so a setting of "none" is reported back as "off".
  if (is("off") || is("none")) return JournalMode(Off);
  if (is("wal")) return JournalMode(Wal);
  return std::nullopt;
}

std::string_view JournalMode::name() const {
  // Indexed by the enum's numeric value, so the order here must follow the enumerators.
  constexpr std::string_view names[] = {"delete", "truncate", "persist", "memory", "off", "wal"};
  return names[value_];
}

std::optional<Synchronous> Synchronous::parse(std::string_view text) {
  const auto is = [&](std::string_view word) { return ascii::equals_folded(text, word); };
  if (is("0") || is("off")) return Synchronous(Off);
  if (is("1") || is("normal")) return Synchronous(Normal);
  if (is("2") || is("full")) return Synchronous(Full);
  if (is("3") || is("extra")) return Synchronous(Extra);
  return std::nullopt;
}

std::string_view Synchronous::name() const {
  // Also in enumerator order; "2" parses to Full and is named "full".
  constexpr std::string_view names[] = {"off", "normal", "full", "extra"};
  return names[value_];
}

}  // namespace qv::sqlite::transaction
