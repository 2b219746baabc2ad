/*
 * Drives the chunk store, its dictionary and its text arena against small literal inputs. Chunks
 * go in through add_chunks, and the tests then read the public tables directly, so the expected
 * ids are positions in insertion order. Later steps in a test build on earlier ones: a document
 * tombstoned in one step decides which id the next add receives. The arena test writes a real file
 * in a temporary directory, then shortens it to see how reads behave when bytes are gone.
 */
#include <gtest/gtest.h>

#include "retrieval/store/store.h"
#include "vfs/os.h"
#include "vfs/testing/test_support.h"

namespace qv::retrieval {
namespace {

using store::NewChunk;
using store::Store;

// Fills the two key fields and the text; everything else keeps the defaults of NewChunk, and tests
// set what they need on the result.
NewChunk chunk(std::string source, std::string external_id, std::string content) {
  NewChunk c;
  c.source = std::move(source);
  c.external_id = std::move(external_id);
  c.content = std::move(content);
  return c;
}

TEST(Store, DocumentsChunksAndTombstones) {
  Store s;
  NewChunk a = chunk("docs", "a", "first");
  a.title = "A";
  a.labels = {"x", "y"};
  a.flags = {"pinned"};
  a.headings = {"Top", "Sub"};
  NewChunk a2 = chunk("docs", "a", "second");
  a2.title = "ignored";
  a2.labels = {"z"};
  a2.flags = {"other"};
  // Records a and a2 share the key (docs, a), so three chunks make two documents: chunks 0 and 1
  // belong to document 0, chunk 2 to document 1. Title, labels and flags come from the first
  // record of a document.
  auto ids = s.add_chunks({a, a2, chunk("wiki", "b", "third")});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(s.documents.size(), 2u);
  EXPECT_EQ(s.documents[0].title, "A");
  EXPECT_EQ(s.documents[0].chunk_count, 2u);
  EXPECT_EQ(s.label_names.size(), 2u);  // the second record's labels are ignored
  EXPECT_EQ(s.flag_names.size(), 1u);
  EXPECT_EQ(s.documents[0].updated_at, store::kNoTime);
  EXPECT_EQ(s.content(1), "second");
  // An id past the last chunk reads as empty text instead of failing.
  EXPECT_EQ(s.content(9), "");
  EXPECT_EQ(s.heading_path(0), (std::vector<std::string_view>{"Top", "Sub"}));
  EXPECT_TRUE(s.heading_path(1).empty());
  EXPECT_EQ(s.live_chunk_count, 3u);
  // The outer index is the source, numbered by first appearance: docs is 0 and wiki is 1.
  EXPECT_EQ(s.chunks_by_source, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}}));
  // Flags are held as mask bits, so the first name gets the value 1. A name that was ignored on a
  // joining record has no bit at all.
  EXPECT_EQ(s.flag_bit("pinned"), 1u);
  EXPECT_FALSE(s.flag_bit("other"));

  EXPECT_EQ(s.find_document("docs", "a"), 0u);
  // The return value is the number of chunks newly deleted. A repeated call returns 0, which keeps
  // the live and deleted counters from moving twice for one document.
  EXPECT_EQ(s.tombstone_document(0), 2u);
  EXPECT_EQ(s.tombstone_document(0), 0u);
  EXPECT_FALSE(s.find_document("docs", "a"));
  EXPECT_EQ(s.live_chunk_count, 1u);
  EXPECT_EQ(s.deleted_chunk_count, 2u);
  EXPECT_EQ(s.live_chunks_by_source, (std::vector<std::uint32_t>{0, 1}));

  // The same key again makes a new live document; the deleted one stays deleted.
  ASSERT_TRUE(s.add_chunks({chunk("docs", "a", "again")}));
  // Documents 0 and 1 keep their places, so the reused key gets id 2 and the lookup now finds that
  // one.
  EXPECT_EQ(s.documents.size(), 3u);
  EXPECT_EQ(s.find_document("docs", "a"), 2u);
  EXPECT_TRUE(s.documents[0].deleted);

  // A deleted record counts as deleted from the start.
  NewChunk gone = chunk("docs", "gone", "x");
  gone.deleted = true;
  gone.updated_at = store::kNoTime;
  ASSERT_TRUE(s.add_chunks({gone}));
  // Two chunks from the tombstoned document plus this one make 3. The live count of docs stays at
  // 1, the chunk added as "again".
  EXPECT_EQ(s.deleted_chunk_count, 3u);
  EXPECT_EQ(s.live_chunks_by_source[0], 1u);
  // The per-source list keeps deleted chunks too: "again" took id 3, so this record is chunk 4.
  EXPECT_EQ(s.chunks_by_source[0].back(), 4u);
}

TEST(Store, FlagLimitIsCheckedBeforeAnythingChanges) {
  Store s;
  NewChunk many = chunk("s", "d0", "x");
  // The names f0 to f31 use up all 32 bits of the flag mask.
  for (int i = 0; i < 32; ++i) many.flags.push_back("f" + std::to_string(i));
  ASSERT_TRUE(s.add_chunks({many}));
  // The record for d1 is valid by itself and f1 is a known name; the one new name f32 is enough to
  // refuse the list, d1 included.
  auto r = s.add_chunks({chunk("s", "d1", "ok"), [] {
                           NewChunk c = chunk("s", "d2", "too many");
                           c.flags = {"f1", "f32"};
                           return c;
                         }()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a store holds at most 32 distinct flag names, and 'f32' is the 33th");
  EXPECT_EQ(s.chunk_count(), 1u);  // the whole list was refused
  EXPECT_EQ(s.flag_names.size(), 32u);
  EXPECT_FALSE(s.flag_bit("f32"));
  // A record that joins an existing document ignores its flags; known flags are fine.
  NewChunk join = chunk("s", "d0", "joins");
  join.flags = {"f40"};
  NewChunk known = chunk("s", "d3", "known");
  known.flags = {"f31"};
  ASSERT_TRUE(s.add_chunks({join, known}));
  // The refused d1 and d2 left no documents behind and join went into d0, so d3 is document 1. Its
  // flag f31 was the 32nd name, hence bit 31.
  EXPECT_EQ(s.documents[1].flags, 1u << 31);
}

TEST(Store, AttributesAndContainingSearch) {
  Store s;
  NewChunk c = chunk("s", "d", "x");
  c.attributes = {{"lang", {"en", "de"}}, {"team", {"core"}}};
  ASSERT_TRUE(s.add_chunks({c}));
  // One pair is stored per value, not per key: two for lang and one for team.
  EXPECT_EQ(s.documents[0].attributes_end - s.documents[0].attributes_start, 3u);
  ASSERT_NE(s.attribute_dictionary("lang"), nullptr);
  // Value ids count from 0 within one key's dictionary, so "de" follows "en".
  EXPECT_EQ(s.attribute_dictionary("lang")->get("de"), 1u);
  EXPECT_EQ(s.attribute_dictionary("missing"), nullptr);
  s.set_attributes(0, {});
  EXPECT_EQ(s.documents[0].attributes_start, s.documents[0].attributes_end);
  s.set_attributes(7, {{"lang", {"fr"}}});  // no such document: pairs appended, unreferenced
  // The three pairs of document 0 remain in the table after its range was emptied, and "fr" makes
  // the fourth.
  EXPECT_EQ(s.attribute_pairs.size(), 4u);

  store::Dictionary d;
  // Ids follow the order of interning: ABC is 0, cab 1, a-b 2, xäbx 3 and none 4.
  for (auto v : {"ABC", "cab", "a-b", "xäbx", "none"}) d.intern(v);
  EXPECT_TRUE(d.find_containing("").empty());
  // Matching ignores case but needs adjacent characters, so a-b is not found. Accents count: "ab"
  // misses xäbx, while "ÄB" finds it.
  EXPECT_EQ(d.find_containing("ab"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(d.find_containing("ÄB"), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(d.intern("cab"), 1u);
}

TEST(TextArena, ResidentAndOnDiskSpans) {
  store::TextArena mem;
  auto [s0, e0] = mem.push("añb");
  EXPECT_EQ(mem.slice(s0, e0), "añb");
  // The text takes four bytes, with ñ at offsets 1 and 2, so an end of 2 would cut it in half.
  // Reversed and overlong ranges also give empty text.
  EXPECT_EQ(mem.slice(0, 2), "");  // inside the two-byte character
  EXPECT_EQ(mem.slice(3, 1), "");
  EXPECT_EQ(mem.slice(0, 99), "");

  vfs_test::TempDir dir;
  OsVfs vfs;
  auto file = vfs.open(dir.file("store.bin"), vfs_test::options(FileKind::Transient));
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all_at(0, vfs_test::text("HEADERhello world")));
  std::shared_ptr<VfsFile> shared(std::move(*file));
  // The text begins after the six bytes of HEADER and is 11 bytes long. Slice offsets are relative
  // to the text, not to the file.
  auto disk = store::TextArena::on_disk(shared, 6, 11);
  auto [s1, e1] = disk.push("!tail");
  // Pushed text continues the numbering where the file's text ends, so one offset space covers
  // both parts.
  EXPECT_EQ(s1, 11u);
  EXPECT_EQ(disk.slice(0, 5), "hello");
  EXPECT_EQ(disk.slice(6, 11), "world");
  EXPECT_EQ(disk.slice(s1, e1), "!tail");
  EXPECT_EQ(*disk.to_text(), "hello world!tail");
  ASSERT_TRUE(shared->truncate(10));
  // Ten bytes leave the header and "hell", while "world" would start at file offset 12.
  EXPECT_EQ(disk.slice(6, 11), "");  // unreadable: empty
  EXPECT_FALSE(disk.to_text());       // the whole text is never served shorter
  EXPECT_FALSE(disk.make_resident());
  EXPECT_FALSE(disk.is_resident());
}

}  // namespace
}  // namespace qv::retrieval
