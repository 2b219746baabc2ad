/*
 * Checks that the setting parsers take names in upper, lower or mixed case and return nothing for
 * unknown, empty or padded text.
 */
#include "sqlite-journal/modes.h"

#include <gtest/gtest.h>

#include "sqlite-btree/write_ahead_log.h"

namespace qv::sqlite::transaction {
namespace {

TEST(Modes, ParseTheSettingTexts) {
  EXPECT_EQ(JournalMode::parse("NONE"), JournalMode::Off);
  EXPECT_EQ(JournalMode::parse("Wal"), JournalMode::Wal);
  EXPECT_EQ(JournalMode::parse("persist"), JournalMode::Persist);
  EXPECT_FALSE(JournalMode::parse("journal"));
  EXPECT_FALSE(JournalMode::parse(""));
  // Synchronous also takes digits, up to 3; CheckpointMode takes names only, so "2" fails below.
  EXPECT_EQ(Synchronous::parse("3"), Synchronous::Extra);
  EXPECT_EQ(Synchronous::parse("NORMAL"), Synchronous::Normal);
  EXPECT_FALSE(Synchronous::parse("4"));
  EXPECT_EQ(CheckpointMode::parse("TRUNCATE"), CheckpointMode::Truncate);
  EXPECT_EQ(CheckpointMode::parse("Full"), CheckpointMode::Full);
  EXPECT_FALSE(CheckpointMode::parse(" full"));
  EXPECT_FALSE(CheckpointMode::parse("2"));
  EXPECT_FALSE(CheckpointMode::parse(""));
}

}  // namespace
}  // namespace qv::sqlite::transaction
