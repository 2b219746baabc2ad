// Table digests over the typed byte encoding (expected digests computed
// from the same bytes with Python's hashlib), and the single-column readers.

#include "table_digest.h"

#include <gtest/gtest.h>

namespace qv::migrate_program {
namespace {

connect::Connection memory_connection(connect::Database& database) { return database.connect(); }

TEST(TableDigest, TypedBytesOfEveryValue) {
  auto database = connect::Database::open(":memory:", {});
  ASSERT_TRUE(database);
  auto connection = memory_connection(*database);
  struct Case {
    std::string sql;
    TableDigest expected;
  };
  // Each stream spelled out below is a type byte (00 null, 01 integer, 02 real, 03 text), the
  // value's bytes and then 1f 1e. Numbers take eight bytes, lowest first, so the integer 1 is 01
  // and seven times 00 after its type byte. The row count is compared too: a query without rows
  // has count 0 and the digest of no bytes.
  const std::vector<Case> cases = {
      // 01 01 00 00 00 00 00 00 00 1f 1e
      {"SELECT 1", {1, "62cd9161a35c5e5eafeae54dc5ba1624ebf531f928c90b391b664f5e34d97918"}},
      // 03 61 62 63 1f 1e
      {"SELECT 'abc'", {1, "7aa4df30ed6373a9ccbd8a3b1699625eb209bff5f78d621a3a210397d0e30a2a"}},
      // 00 1f 1e
      {"SELECT NULL", {1, "63a87a3e1df16a32985ea6a3d76fc1416f4d1d14077577967667d1f9a4bd500d"}},
      {"SELECT 1 WHERE 0", {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      // 02 00 00 00 00 00 00 f0 3f 1f 1e: the real 1.0 is not the integer 1
      {"SELECT 1.0", {1, "40e251104463f389c49789b5bf688e2b740a0dbdd5f8c8986585f36ab430f06d"}},
      {"SELECT 1.5, x'00ff', -1 UNION ALL SELECT 'é', NULL, 2",
       {2, "3e687a72bc0257a88666934eb28b7ec74f99b05785d2dc471bfbd4352e8e9f25"}},
  };
  for (const auto& c : cases) {
    auto digest = table_digest(connection, c.sql);
    ASSERT_TRUE(digest) << c.sql << ": " << digest.error();
    EXPECT_EQ(*digest, c.expected) << c.sql;
  }
  // The source side feeds the same stream value by value.
  DigestStream stream;
  // These calls follow the last case value by value, with end_row after the third and the sixth
  // value, which makes two rows.
  stream.add_real(1.5);
  stream.add_blob(std::vector<std::uint8_t>{0x00, 0xff});
  stream.add_integer(-1);
  stream.end_row();
  stream.add_text("é");
  stream.add_null();
  stream.add_integer(2);
  stream.end_row();
  EXPECT_EQ(stream.rows(), 2u);
  // This relies on the UNION ALL query staying the last case.
  EXPECT_EQ(stream.hex(), cases.back().expected.digest);

  auto failed = table_digest(connection, "SELECT * FROM missing");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("SELECT * FROM missing: ")) << failed.error();
}

TEST(TableDigest, CountsAndTextColumns) {
  auto database = connect::Database::open(":memory:", {});
  ASSERT_TRUE(database);
  auto connection = memory_connection(*database);
  ASSERT_TRUE(connection.prepare("CREATE TABLE t(v)")->step());
  // The column has no declared type, so the values keep their own: two texts, an integer, a null
  // and a blob.
  ASSERT_TRUE(connection.prepare("INSERT INTO t VALUES ('b'), (3), ('a'), (NULL), (x'ff')")->step());
  EXPECT_EQ(count_query(connection, "SELECT count(*) FROM t"), 5u);
  // A text result, or no row at all, counts as 0 and not as an error.
  EXPECT_EQ(count_query(connection, "SELECT 'seven'"), 0u);
  EXPECT_EQ(count_query(connection, "SELECT 1 WHERE 0"), 0u);
  // Only texts are collected; 3, NULL and the blob are passed over.
  EXPECT_EQ(text_column(connection, "SELECT v FROM t ORDER BY rowid"), (std::vector<std::string>{"b", "a"}));
  // The byte ff is not UTF-8 and comes back as U+FFFD, which is ef bf bd.
  EXPECT_EQ(text_column(connection, "SELECT CAST(x'61ff' AS TEXT)"), (std::vector<std::string>{"a\xef\xbf\xbd"}));
  // query_text takes the first row only and gives an integer as decimal text; a real, a null, a
  // blob or no row gives an empty text.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"SELECT 42", "42"}, {"SELECT -7 UNION ALL SELECT 8", "-7"}, {"SELECT 'gen 3'", "gen 3"},
      {"SELECT 1.5", ""},  {"SELECT NULL", ""},                    {"SELECT x'61'", ""},
      {"SELECT 1 WHERE 0", ""},
  };
  for (const auto& [sql, text] : texts) EXPECT_EQ(query_text(connection, sql), text) << sql;
  // One statement names a missing table and the other does not parse; the three readers must
  // report both with the same message, which starts with the SQL.
  for (auto sql : {"SELECT count(*) FROM nowhere", "SELEC"}) {
    EXPECT_EQ(query_text(connection, sql).error(), count_query(connection, sql).error());
    auto count = count_query(connection, sql);
    ASSERT_FALSE(count);
    EXPECT_TRUE(count.error().starts_with(std::string(sql) + ": ")) << count.error();
    auto texts = text_column(connection, sql);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error(), count.error());
  }
}

}  // namespace
}  // namespace qv::migrate_program
