// fts3 and fts4 tables (docid, their snippet defaults, offsets, matchinfo,
// optimize), the functions an fts5 table refuses, fts5vocab's arguments and
// views, option errors at creation, and the layout stamp's refusal of a
// newer index.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/fts5/layout.h"
#include "ext/fts5/table.h"
#include "ext/fts5/vocab.h"
#include "ext/testing/fts5_driver.h"
#include "ext/testing/test_host.h"

namespace qv::ext::testing {
namespace {

// Drives the fts4, fts5 and fts5vocab modules through a TestHost, which creates, writes, scans and
// drops tables and binds their shadow tables. A row lists the declared columns and then two hidden
// ones, the table's own column and rank or docid, which is why the rows built here end in two
// nulls. Matching works on uncommitted writes, as the first test shows, while the tests that
// overwrite the layout stamp or read the vocabulary commit first.
std::vector<Value> three(const char* a, const char* b, const char* c) {
  return {*Value::owned_text(a), *Value::owned_text(b), *Value::owned_text(c), Value::null(), Value::null()};
}

TEST(Fts3Tables, DocidSnippetOffsetsMatchinfoOptimize) {
  TestHost host;
  vtab::fts5::Fts3Module module("fts4");
  auto made = host.create(module, "d", {"x", "y", "z"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& d = **made;
  // docid stands last and hidden, in the place where an fts5 table has rank.
  EXPECT_EQ(d.declaration().columns.back().name, "docid");
  EXPECT_TRUE(d.declaration().columns.back().hidden);
  ASSERT_TRUE(host.write(d, vtab::RowInsert{Value::integer(5), three("one two", "two three one", "four")}));
  ASSERT_TRUE(host.write(d, vtab::RowInsert{Value::integer(9), three("five", "one", "")}));
  // docid = ? is a point lookup; ORDER BY rank stays the engine's.
  auto point = host.scan(d, {{4, vtab::ConstraintOp::Eq, Value::integer(9)}});
  ASSERT_TRUE(point);
  // Plan 1 is the rowid lookup: docid is another name for the rowid, so an equality on column 4
  // takes it.
  EXPECT_EQ(point->plan.index_number, 1);
  EXPECT_EQ(point->rowids, (std::vector<std::int64_t>{9}));
  EXPECT_EQ(point->rows[0][4].as_integer(), 9);
  auto rows = run_match(host, d, *Value::owned_text("one two"), true,
                        {{"offsets", {}},
                         {"matchinfo", {}},
                         {"optimize", {}},
                         {"snippet", {}},
                         {"snippet", {Value::borrowed_text("["), Value::borrowed_text("]"), Value::borrowed_text("~"),
                                      Value::integer(-1), Value::integer(-15)}}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  // The two words are joined by an implicit AND. Row 9 has one but not two, so row 5 is the sole
  // match.
  ASSERT_EQ(rows->size(), 1u);
  const MatchRow& r = (*rows)[0];
  EXPECT_EQ(r.rank.as_integer(), 5);  // the docid column
  // Four numbers for each occurrence: column, query term, byte offset and byte length. The last
  // group, 1 0 10 3, is "one" in y, which starts at byte 10 of "two three one".
  EXPECT_EQ(r.aux[0].bytes().view(), "0 0 0 3 0 1 4 3 1 1 0 3 1 0 10 3");
  ASSERT_EQ(r.aux[1].bytes().size(), 80u);  // p, c, then 2 phrases x 3 columns x 3
  std::uint32_t words[20];
  // Copying avoids any demand on the blob's alignment. The three counts for phrase p and column c
  // start at word 2 + 3 * (3 * p + c), so "one" in y starts at word 5.
  std::memcpy(words, r.aux[1].bytes().span().data(), 80);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 1u);  // "one" in x of this row
  EXPECT_EQ(words[5], 1u);  // "one" in y: this row's count
  EXPECT_EQ(words[6], 2u);  //            over every row
  EXPECT_EQ(words[7], 2u);  //            rows holding it
  EXPECT_EQ(r.aux[2].bytes().view(), "Index already optimal");
  EXPECT_EQ(r.aux[3].bytes().view(), "<b>one</b> <b>two</b>");
  // Column -1 leaves the choice of column open. The count of -15 yields a window of a single
  // token, and the cut after it shows as the given ~.
  EXPECT_EQ(r.aux[4].bytes().view(), "[one]~");

  // An fts5 table has none of the fts3 functions.
  vtab::fts5::Fts5Module fts5;
  auto plain = host.create(fts5, "p", {"x"});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(host.write(**plain, vtab::RowInsert{Value::null(), {*Value::owned_text("one"), Value::null(), Value::null()}}));
  // nosuch is in the list to show that the fts3 names fail exactly as an unknown name does, with
  // the name in the detail and a general message.
  for (const char* name : {"offsets", "matchinfo", "optimize", "nosuch"}) {
    auto refused = run_match(host, **plain, *Value::owned_text("one"), false, {{name, {}}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "SQL logic error");
    EXPECT_EQ(refused.error().detail(), "no such function: " + std::string(name));
  }
}

TEST(Fts5Options, CreationErrorsAndTheLayoutStamp) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto none = host.create(module, "t", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail(), "an fts5 table needs at least one column");
  auto detail = host.create(module, "t", {"a", "detail=column"});
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message(), "fts5 detail=column is not built");
  auto tokenizer = host.create(module, "t", {"a", "tokenize=foo"});
  ASSERT_FALSE(tokenizer);
  // An unknown tokenizer is told apart by its error code, the unsupported detail option by its
  // message.
  EXPECT_EQ(tokenizer.error().code(), PrimaryCode::Misuse);

  auto made = host.create(module, "t", {"a"});
  ASSERT_TRUE(made);
  ASSERT_TRUE(host.write(**made, vtab::RowInsert{Value::null(), {*Value::owned_text("word"), Value::null(), Value::null()}}));
  // The index must be stored before its stamp is replaced below.
  ASSERT_TRUE(host.commit());
  const std::uint32_t data = host.arguments("t")->shadow("data").value();
  // Layout 5 is one above the highest this build reads, the smallest value that is refused.
  const std::string stamp = vtab::fts5::encode_layout_stamp(5, "9.0.0");
  host.store().begin();
  // Row 2 of t_data holds the stamp, as a null followed by a blob. It is written straight to the
  // store, in a transaction of its own, so the module has no part in it.
  ASSERT_TRUE(host.store().write_row(
      data, 2, {Value::null(), *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(stamp.data()), stamp.size()))}));
  host.store().commit();
  auto again = host.reconnect("t");
  // Connecting to a table with a newer layout succeeds; the refusal comes when a match needs the
  // index.
  ASSERT_TRUE(again);
  auto refused = run_match(host, **again, *Value::owned_text("word"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the full-text index on t is in layout 5, written by quorvandel 9.0.0, and this build reads layouts up to 4");
  // A scan without a query does not need the index, so the rows stay readable, with a rank of 0.
  auto scan = run_match(host, **again, std::nullopt, false);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->size(), 1u);
  EXPECT_EQ((*scan)[0].rank.as_real(), 0.0);
  // An insert would have to change the index, so it is refused as a match is.
  auto write = host.write(**again, vtab::RowInsert{Value::null(), {*Value::owned_text("w"), Value::null(), Value::null()}});
  EXPECT_FALSE(write);
}

TEST(Fts5Vocab, ArgumentsAndViews) {
  vtab::fts5::Fts5VocabModule vocab;
  struct Case {
    std::vector<std::string> arguments;
    const char* detail;
  };
  const Case cases[] = {
      {{"t"}, "fts5vocab: expected a table name and one of 'row', 'col' or 'instance'"},
      {{"t", "rows"}, "fts5vocab: unknown table type: rows"},
  };
  for (const Case& c : cases) {
    vtab::ModuleArguments args;
    args.arguments = c.arguments;
    // Bad arguments are reported already when the shadow tables are asked for, before any table is
    // bound.
    auto r = vocab.shadow_tables(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.detail);
    EXPECT_EQ(r.error().message(), "SQL logic error");
  }
  // Quotes of either kind are removed, and the view's name is matched without regard to case.
  auto parsed = vtab::fts5::vocab::parse_arguments(std::vector<std::string>{"\"t\"", "'INSTANCE'"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, "t");
  EXPECT_EQ(parsed->kind, vtab::fts5::vocab::Kind::Instance);

  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a", "b", "c"});
  ASSERT_TRUE(made);
  ASSERT_TRUE(host.write(**made, vtab::RowInsert{Value::null(), {Value::null(), Value::null(), *Value::owned_text("x x"),
                                                                 Value::null(), Value::null()}}));
  ASSERT_TRUE(host.commit());
  vtab::ModuleArguments args;
  args.table = "v";
  args.arguments = {"t", "col"};
  auto specs = vocab.shadow_tables(args);
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 2u);
  // The prefix names the target, so the host looks for t_idx and t_data rather than tables named
  // after v.
  EXPECT_EQ((*specs)[0].prefix, std::optional<std::string>("t"));
  // args has no bound shadow tables yet, and connecting without them reads as corruption.
  auto unbound = vocab.connect(args, true);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code(), PrimaryCode::Corrupt);
  // Binds by hand what the host would bind: of t's shadow tables the vocabulary needs these two.
  for (const auto& s : host.arguments("t")->shadow_tables) {
    if (s.name == "idx" || s.name == "data") args.shadow_tables.push_back(s);
  }
  auto table = vocab.connect(args, true);
  ASSERT_TRUE(table);
  auto rows = host.scan(**table, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  // The column is reported by its number from zero, so the third column reads c2 although it is
  // named c. One row holds x, twice, which gives the counts 1 and 2.
  EXPECT_EQ(rows->rows[0][1].bytes().view(), "c2");
  EXPECT_EQ(rows->rows[0][2].as_integer(), 1);
  EXPECT_EQ(rows->rows[0][3].as_integer(), 2);
  EXPECT_EQ(rows->rowids, (std::vector<std::int64_t>{1}));
  // The vocabulary is read-only: a delete is refused.
  EXPECT_FALSE((*table)->update(*std::make_unique<StoreHost>(&host.store()), vtab::RowDelete{Value::integer(1)}));
}

}  // namespace
}  // namespace qv::ext::testing

namespace qv::ext::testing {
namespace {

// fts5vocab adopts its target's dictionary and an external content table its
// content: the adopted tables stay with their owners. Dropping v leaves the
// ordinary table v_data (whose name v's own suffix would make) and t's index;
// neither v_data nor v_idx counts as a shadow table, nor e's content table.
TEST(Fts5Vocab, AdoptedShadowTablesStayWithTheirOwners) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  vtab::fts5::Fts5VocabModule vocab;
  // The target must exist first; the error names t_idx, the first table looked up.
  auto missing = host.create(vocab, "v", {"t", "row"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(missing.error().message(), "no such table: t_idx");

  auto plain = host.create_plain_table("v_data");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(host.store().write_row(*plain, 1, {Value::integer(7)}));
  auto made = host.create(module, "t", {"a", "b", "c"});
  ASSERT_TRUE(made);
  ASSERT_TRUE(host.write(**made, vtab::RowInsert{Value::null(), three("x y", "", "x")}));
  ASSERT_TRUE(host.commit());
  // Created as V and looked up as v below: table names ignore case.
  auto v = host.create(vocab, "V", {"t", "row"});
  ASSERT_TRUE(v);
  // v_data keeps its root, so creating the vocabulary neither replaced nor took it, and the data
  // entry is bound to t_data instead.
  EXPECT_EQ(host.root_of("v_data"), plain.value());
  EXPECT_EQ(host.arguments("v")->shadow_tables[1].root, host.root_of("t_data"));
  auto rows = host.scan(**v, {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 2u);  // x and y

  struct Case {
    const char* name;
    bool shadow;
  };
  // A name counts when it is a live table's name plus one of the suffixes that table owns, in any
  // case. t_other has an unknown suffix, and v owns no shadow table at all.
  for (const Case c : {Case{"T_DATA", true}, Case{"t_idx", true}, Case{"t_config", true}, Case{"t_other", false},
                       Case{"v_data", false}, Case{"V_IDX", false}, Case{"t", false}, Case{"v", false}}) {
    EXPECT_EQ(host.is_shadow_table(c.name), c.shadow) << c.name;
  }

  ASSERT_TRUE(host.drop("v"));
  EXPECT_EQ(host.table("v"), nullptr);
  ASSERT_TRUE(host.root_of("v_data"));
  EXPECT_EQ(host.store().row_count(*plain), 1u);
  // t still answers a match after v is gone, so its index was not dropped along with v.
  auto found = host.scan(**made, {{3, vtab::ConstraintOp::Match, *Value::owned_text("x")}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rowids, (std::vector<std::int64_t>{1}));

  // An external content table: the content pair has no suffix and a prefix.
  ASSERT_TRUE(host.create_plain_table("docs"));
  auto e = host.create(module, "e", {"a", "content=docs"});
  ASSERT_TRUE(e);
  EXPECT_EQ(host.arguments("e")->shadow_tables[2].root, host.root_of("docs"));
  // e_ and e_docs are the names that e's own prefix would wrongly make for the content table.
  for (const char* name : {"e_", "docs", "e_docs", "e"}) EXPECT_FALSE(host.is_shadow_table(name)) << name;
  EXPECT_TRUE(host.is_shadow_table("E_DOCSIZE"));
  // The root is taken before the drop, since the name no longer leads to it afterwards.
  const std::uint32_t docsize = *host.root_of("e_docsize");
  ASSERT_TRUE(host.drop("e"));
  EXPECT_TRUE(host.root_of("docs"));
  EXPECT_FALSE(host.store().has_table(docsize));
  EXPECT_FALSE(host.root_of("e_docsize"));

  // Dropping the owner does remove the shadow tables, and their names stop counting as such.
  ASSERT_TRUE(host.drop("t"));
  EXPECT_FALSE(host.is_shadow_table("t_data"));
  EXPECT_FALSE(host.root_of("t_data"));
  ASSERT_TRUE(host.drop("v_data"));
  EXPECT_FALSE(host.store().has_table(*plain));
  EXPECT_EQ(host.drop("v_data").error().message(), "no such table: v_data");
}

}  // namespace
}  // namespace qv::ext::testing
