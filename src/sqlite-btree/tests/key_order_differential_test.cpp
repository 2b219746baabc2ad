// Index order in UTF-16 files, checked against files SQLite wrote: BINARY
// compares the UTF-16 bytes as stored, NOCASE and RTRIM compare UTF-8.

#include "sqlite-btree/key_order.h"

#include <gtest/gtest.h>

#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/testing/test_support.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// Texts whose order differs between UTF-8 and UTF-16 (little- or big-endian).
const std::vector<std::string>& tricky_texts() {
  static const std::vector<std::string> texts = {
      "a", "ā", "A", "b", "ÿ", "Ā", "z", "ɐ", "\xE2\x82\xAC", "\xEE\x80\x80", "\xEF\xBF\xBD", "\xEF\xBC\xA1",
      "\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "a ", "a  ", "A ", "ab", "aB", "\xE4\xB8\x80",
      "\xD0\x96", "\xCE\xA9", "~", "", " ", "\x7F", "Z", "ǅ", "\xEF\xBF\xBF",
  };
  return texts;
}

// Both names are pasted into SQL, and the collation is also looked up with Collation::from_name,
// so its spelling has to suit both.
struct IndexCase {
  const char* encoding;
  const char* collation;
};

class KeyOrder : public ::testing::TestWithParam<IndexCase> {};

TEST_P(KeyOrder, NeighbouringEntriesAndSeeksFollowTheFile) {
  const IndexCase c = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("k.db");
  {
    // The inner block closes SQLite's connection before the pager opens the same file.
    oracle::Database db(path);
    ASSERT_TRUE(db.open_status().ok());
    // Both settings have to come before the first table, since the encoding is fixed once the
    // database has content. Small pages make the index grow interior pages with few rows.
    ASSERT_TRUE(db.execute(std::string("PRAGMA encoding='") + c.encoding + "'; PRAGMA page_size=512;").ok());
    ASSERT_TRUE(db.execute(std::string("CREATE TABLE t(x TEXT); CREATE INDEX i ON t(x COLLATE ") + c.collation +
                           ");")
                    .ok());
    auto insert = db.prepare("INSERT INTO t VALUES (?1)");
    // Each text several times over, with suffixes, so that the index has interior pages.
    for (int round = 0; round < 6; ++round) {
      for (const std::string& t : tricky_texts()) {
        // Round 0 stores the text as it is, and round n adds n copies of its first byte, or of q
        // when the text is empty: ab becomes abaa in round 2.
        insert.bind(1, oracle::Cell::of_text(t + std::string(round, t.empty() ? 'q' : t[0])));
        // An INSERT yields no row, so next returns false on success and on failure alike, and ok
        // tells them apart. The statement is reset before it is bound again.
        ASSERT_FALSE(insert.next());
        ASSERT_TRUE(insert.ok()) << insert.status();
        insert.reset();
      }
    }
  }
  const auto root_row = oracle::Database(path).query("SELECT rootpage FROM sqlite_schema WHERE name='i'");
  const auto root = static_cast<std::uint32_t>(root_row.rows.at(0).at(0).integer);
  auto pager = Pager::open_read_only(OsVfs::create(), DbPath::from(path), PagerOptions{});
  ASSERT_TRUE(pager) << error_text(pager);
  ASSERT_TRUE((*pager)->begin_read());
  const Collation collation = *Collation::from_name(c.collation);
  KeyInfo key_info{{KeyColumn{collation, 0}}};
  auto cursor = BTreeCursor::index(root, key_info);
  std::vector<ByteVec> entries;
  for (auto at = cursor.first(**pager); at && *at; at = cursor.next(**pager)) {
    entries.push_back(*cursor.payload(**pager, Limits::defaults()));
  }
  // The loop above also ends on an error, so the count shows that every row was read.
  ASSERT_EQ(entries.size(), 6 * tricky_texts().size());
  const TextEncoding encoding = (*pager)->text_encoding();
  // Counts the neighbours that record::compare_records would put the other way round, while
  // key_order has to accept the order of the file for each pair.
  std::size_t misordered_before = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const RecordRef a = *RecordRef::parse(entries[i - 1], encoding);
    const RecordRef b = *RecordRef::parse(entries[i], encoding);
    const auto ours = key_order::compare_records(a, b, key_info);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(*ours <= 0) << "entries " << i - 1 << " and " << i;
    if (*record::compare_records(a, b, key_info) > 0) ++misordered_before;
  }
  // Shows that the texts do tell the two comparisons apart; with a count of zero the checks above
  // would pass under either of them.
  if (std::string(c.encoding) != "UTF-8" && std::string(c.collation) == "BINARY") {
    // The engine's own comparison goes through UTF-8 and cannot seek in this file.
    EXPECT_GT(misordered_before, 0u);
  }
  // Every key, given as UTF-8 text, is found by a seek.
  for (const ByteVec& e : entries) {
    const RecordRef r = *RecordRef::parse(e, encoding);
    const Value stored = *r.value(0);
    // The key is given in UTF-8 whatever the file holds, so the seek has to bridge the encodings.
    // utf8 must stay alive until the seek is done, because the key only borrows its bytes.
    const auto utf8 = stored.as_text().utf8_bytes();
    const Value key = Value::borrowed_text(utf8.span());
    // The key is the text alone, while an index entry also carries the rowid, so a match on the
    // first column is enough to be found.
    auto found = cursor.seek_index(**pager, std::span(&key, 1), 1, false);
    ASSERT_TRUE(found) << error_text(found);
    EXPECT_TRUE(*found);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, KeyOrder,
                         ::testing::Values(IndexCase{"UTF-16le", "BINARY"}, IndexCase{"UTF-16be", "BINARY"},
                                           IndexCase{"UTF-16le", "NOCASE"}, IndexCase{"UTF-16be", "RTRIM"},
                                           IndexCase{"UTF-16le", "RTRIM"}, IndexCase{"UTF-8", "BINARY"},
                                           IndexCase{"UTF-8", "NOCASE"}));

TEST(KeyOrder, ValuesOfOtherEncodingsConvertToTheFiles) {
  const std::string a = "a";
  const std::string macron = "ā";
  const Value utf8_a = Value::borrowed_text(a);
  const Value utf8_macron = Value::borrowed_text(macron);
  // In UTF-16le 'a' is 61 00 and 'ā' is 01 01: the macron sorts first.
  EXPECT_TRUE(key_order::compare_values(utf8_a, utf8_macron, Collation::Binary, TextEncoding::Utf16Le) > 0);
  // In UTF-16be the bytes are 00 61 and 01 01, and in UTF-8 they are 61 and C4 81, so 'a' comes
  // first in both.
  EXPECT_TRUE(key_order::compare_values(utf8_a, utf8_macron, Collation::Binary, TextEncoding::Utf16Be) < 0);
  EXPECT_TRUE(key_order::compare_values(utf8_a, utf8_macron, Collation::Binary, TextEncoding::Utf8) < 0);
  // Above U+FFFF against U+E000 in UTF-16be: surrogates D8xx sort below E0xx.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string private_use = "\xEE\x80\x80";
  EXPECT_TRUE(key_order::compare_values(Value::borrowed_text(emoji), Value::borrowed_text(private_use),
                                      Collation::Binary, TextEncoding::Utf16Be) < 0);
  // In UTF-8 the first bytes are F0 and EE, so the order of the same two texts turns round.
  EXPECT_TRUE(key_order::compare_values(Value::borrowed_text(emoji), Value::borrowed_text(private_use),
                                      Collation::Binary, TextEncoding::Utf8) > 0);
  // NOCASE compares UTF-8 whatever the file's encoding.
  const std::string upper = "A";
  EXPECT_TRUE(key_order::compare_values(Value::borrowed_text(upper), utf8_a, Collation::NoCase, TextEncoding::Utf16Le) == 0);
}

}  // namespace
}  // namespace qv::sqlite
