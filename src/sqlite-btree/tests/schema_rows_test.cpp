/*
 * Writes rows into the schema table on page 1 and reads them back as typed schema entries.
 * SchemaFile supplies a new database with an open write transaction, so the rows are read from
 * uncommitted pages. One test covers valid rows, lookup and the list of root pages; the other
 * feeds malformed records to row_from_record and then compares how a lookup and a full read treat
 * a row of unknown type.
 */
#include "sqlite-btree/schema_rows.h"

#include <gtest/gtest.h>

#include "sqlite-btree/mutate.h"
#include "sqlite-btree/testing/test_support.h"
#include "vfs/memory.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// The span points into the given characters and copies nothing, so they must outlive it. The
// callers here pass string literals.
ByteSpan bytes_of(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Value text(std::string_view s) { return Value::borrowed_text(s); }

struct SchemaFile {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  // Members are initialised in order of declaration, so vfs must stay above the pager that is
  // built on it.
  std::unique_ptr<Pager> pager = test::new_pager(vfs);
  std::int64_t next_rowid = 1;

  SchemaFile() { EXPECT_TRUE(pager->begin_write()); }
  // Rowids are handed out from 1 in order of the calls, so the first row added has rowid 1. A
  // failed assertion here returns from add but does not stop the calling test.
  void add(std::vector<Value> values) {
    const ByteVec record = *record::encode_record(values, TextEncoding::Utf8, 4);
    ASSERT_TRUE(mutate::insert_row(*pager, 1, next_rowid++, record));
  }
};

TEST(SchemaRows, RowsAreReadAndFoundInRowidOrder) {
  SchemaFile f;
  EXPECT_TRUE(schema::load_schema(*f.pager)->empty());
  // The outer result tells whether the read worked, the inner optional whether the name was found.
  // A missing name is not an error.
  EXPECT_FALSE(*schema::find_object(*f.pager, bytes_of("t")));
  f.add({text("table"), text("t"), text("t"), Value::integer(5), text("CREATE TABLE t(a)")});
  f.add({text("index"), Value::borrowed_blob(bytes_of("i")), text("t"), Value::integer(3), Value::null()});
  // A sixth column is accepted and ignored, while fewer than five are refused in the test below.
  // The null root page reads as 0.
  f.add({text("view"), text("v"), text("v"), Value::null(), text("CREATE VIEW v AS SELECT 1"), text("extra")});
  f.add({text("index"), text("i2"), text("t"), Value::integer(5), Value::null()});
  auto rows = schema::load_schema(*f.pager);
  ASSERT_TRUE(rows) << error_text(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], (SchemaRow{SchemaKind::Table, "t", "t", 5, "CREATE TABLE t(a)", 1}));
  EXPECT_EQ((*rows)[1], (SchemaRow{SchemaKind::Index, "i", "t", 3, std::nullopt, 2}));  // a blob name reads as text
  EXPECT_EQ((*rows)[2].root_page, 0u);
  // The rows have the roots 5, 3, 0 and 5. The list is sorted, drops the repeated 5 and leaves out
  // the view's 0.
  EXPECT_EQ(schema::root_pages(*rows), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(schema::find_object(*f.pager, bytes_of("v"))->value().rowid, 3);
  // Names are matched with case, so "T" does not find the table "t".
  EXPECT_FALSE(*schema::find_object(*f.pager, bytes_of("T")));
}

TEST(SchemaRows, Refusals) {
  struct Case {
    std::vector<Value> values;
    const char* message;
  };
  // Each case spoils one property of an otherwise acceptable row, so a message can be traced to a
  // single check. Type names are matched with case, and quotes and backslashes in them are escaped
  // in the message.
  const std::vector<Case> cases = {
      {{text("table"), text("t"), text("t"), Value::integer(2)}, "a schema row with 4 columns rather than five"},
      {{Value::integer(1), text("t"), text("t"), Value::integer(2), Value::null()},
       "a schema row whose type column is not text"},
      {{text("TABLE"), text("t"), text("t"), Value::integer(2), Value::null()},
       "a schema row of unknown type \"TABLE\""},
      {{text("ta\"b\\le"), text("t"), text("t"), Value::integer(2), Value::null()},
       "a schema row of unknown type \"ta\\\"b\\\\le\""},
      {{text("table"), Value::null(), text("t"), Value::integer(2), Value::null()},
       "a schema row whose name is not text"},
      {{text("table"), text("t"), Value::integer(3), Value::integer(2), Value::null()},
       "a schema row whose tbl_name is not text"},
      {{text("table"), text("t"), text("t"), Value::integer(-1), Value::null()}, "a schema row with root page -1"},
      {{text("table"), text("t"), text("t"), Value::integer(4294967296), Value::null()},
       "a schema row with root page 4294967296"},
      {{text("table"), text("t"), text("t"), Value::real(2.0), Value::null()}, "a schema row whose root page is real"},
      {{text("table"), text("t"), text("t"), text("2"), Value::null()}, "a schema row whose root page is text"},
      {{text("view"), text("recent"), text("recent"), Value::integer(3), Value::null()},
       "a view named recent with a root page"},
      {{text("trigger"), text("tr"), text("t"), Value::integer(3), Value::null()},
       "a trigger named tr with a root page"},
  };
  for (const Case& c : cases) {
    // Encoding and parsing give row_from_record the columns as a file would store them. The rowid
    // is passed separately because it is not part of the record.
    const ByteVec record = *record::encode_record(c.values, TextEncoding::Utf8, 4);
    const RecordRef parsed = *RecordRef::parse(record, TextEncoding::Utf8);
    EXPECT_EQ(error_text(schema::row_from_record(1, parsed)), c.message);
  }
  // 4294967295 is the largest value of 32 bits and must pass, while one more is refused above.
  const ByteVec largest = *record::encode_record(
      std::vector<Value>{text("table"), text("t"), text("t"), Value::integer(4294967295), Value::null()},
      TextEncoding::Utf8, 4);
  EXPECT_EQ(schema::row_from_record(1, *RecordRef::parse(largest, TextEncoding::Utf8))->root_page, 4294967295u);
  // A row of unknown type is passed over while looking for another name, and refused by a full read.
  SchemaFile f;
  f.add({text("thing"), text("x"), text("x"), Value::null(), Value::null()});
  f.add({text("table"), text("t"), text("t"), Value::integer(2), Value::null()});
  // The unknown row has rowid 1 and comes first, so the lookup must pass over it to reach "t".
  EXPECT_EQ(schema::find_object(*f.pager, bytes_of("t"))->value().name, "t");
  EXPECT_EQ(error_text(schema::load_schema(*f.pager)), "a schema row of unknown type \"thing\"");
}

}  // namespace
}  // namespace qv::sqlite
