#pragma once
// The journal-mode and synchronous settings of a SQLite-format database.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sqlite-btree/journal.h"

namespace qv::sqlite::transaction {

class JournalMode {
 public:
  enum Value : std::uint8_t { Delete = 0, Truncate = 1, Persist = 2, Memory = 3, Off = 4, Wal = 5 };
  constexpr JournalMode(Value v) : value_(v) {}  // NOLINT: implicit so JournalMode::Delete reads naturally
  // "delete", "truncate", "persist", "memory", "off" or "none", "wal", in any ASCII case.
  static std::optional<JournalMode> parse(std::string_view text);
  constexpr Value value() const { return value_; }
  std::string_view name() const;
  friend constexpr bool operator==(JournalMode a, JournalMode b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

class Synchronous {
 public:
  enum Value : std::uint8_t { Off = 0, Normal = 1, Full = 2, Extra = 3 };
  constexpr Synchronous(Value v) : value_(v) {}  // NOLINT: implicit so Synchronous::Full reads naturally
  // "0" or "off", "1" or "normal", "2" or "full", "3" or "extra", in any ASCII case.
  static std::optional<Synchronous> parse(std::string_view text);
  constexpr Value value() const { return value_; }
  // Full and Extra flush to stable storage, Normal syncs, Off does neither.
  constexpr SyncKind sync_kind() const {
    return value_ == Off ? SyncKind::None : value_ == Normal ? SyncKind::Normal : SyncKind::Full;
  }
  constexpr bool syncs_directory() const { return value_ == Full || value_ == Extra; }
  std::string_view name() const;
  friend constexpr bool operator==(Synchronous a, Synchronous b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace qv::sqlite::transaction
