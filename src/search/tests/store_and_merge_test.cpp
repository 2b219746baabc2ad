/*
 * Checks how the search table stores rows, deltas and index generations, how it turns them into
 * segments, and how merges fold those segments together. Most tests put rows in through a
 * SearchFixture and commit, which syncs the logged deltas into a stored segment; merge work is
 * then run under settings the test picks. Other tests write the store's state, content and
 * generation tables directly to set up a case that ordinary inserts would not give. Merges are
 * judged by the live segments, the pending merge states, the integrity check and the rows a match
 * finds. Row ids are handed out from 1, so the text "row0" belongs to row 1.
 */
#include <gtest/gtest.h>

#include <map>

#include "ext/testing/counting_shadow_store.h"
#include "search/merge_work.h"
#include "search/packed_index.h"
#include "search/segments.h"
#include "search/tests/search_fixture.h"

namespace qv::search {
namespace {

using testing::SearchFixture;
using testing::text;

std::string detail(const DbError& e) { return std::string(e.detail()); }

TEST(SearchStore, StateContentAndDeltas) {
  SearchFixture f({"a", "b"});
  auto h = f.host.write_host();
  const store::Store& s = f.table->store();
  // A key that was never set reads as 0, so an integer state cannot tell "absent" from "zero".
  EXPECT_EQ(s.state(h, "never").value(), 0);
  ASSERT_TRUE(s.set_state_bytes(h, "blob", ByteVec{1, 2}));
  // The same key holds bytes, which the integer reader also reports as 0; the bytes reader below
  // does tell a missing key apart, by nullopt.
  EXPECT_EQ(s.state(h, "blob").value(), 0);
  EXPECT_EQ(s.state_bytes(h, "blob").value(), (ByteVec{1, 2}));
  EXPECT_EQ(s.state_bytes(h, "never").value(), std::nullopt);
  // Written past the typed row writer, so the cells can have types it would not give: the integer
  // 7 must come back as the text "7", a null text as "", and a null vector as an empty one.
  ASSERT_TRUE(s.tables().write_row(h, "content", 4, {Value::integer(4), Value::integer(7), Value::null(), Value::null()}));
  EXPECT_EQ(s.read_row(h, 4).value(), (Row{{"7", ""}, {}}));
  // The fields are sequence, commit sequence, row id, digest and whether the row was removed, so
  // the even rows are removals here.
  for (std::uint64_t q = 1; q <= 8; ++q) ASSERT_TRUE(s.append_delta(h, DeltaEntry{q, 1, q, q * 3, q % 2 == 0}));
  EXPECT_EQ(s.deltas_above(h, 0).value().size(), 8u);
  EXPECT_EQ(s.deltas_above(h, 0).value()[1], (DeltaEntry{2, 1, 2, 6, true}));
  // The bound is inclusive: forgetting up to 5 leaves 6, 7 and 8.
  ASSERT_TRUE(s.forget_deltas(h, 5));
  auto left = s.deltas_above(h, 0).value();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].seq, 6u);
  // The largest possible bound must still give an empty answer rather than wrap round to the start
  // of the log.
  EXPECT_TRUE(s.deltas_above(h, std::numeric_limits<std::int64_t>::max()).value().empty());
}

TEST(SearchStore, GenerationsInPieces) {
  SearchFixture f({"a"});
  auto h = f.host.write_host();
  const store::Store& s = f.table->store();
  // Two full pieces of 524288 bytes and one byte over, so the last piece is as short as it can be.
  ByteVec big(1048577);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // A row with text where the generation number belongs. It takes id 10, so the first piece
  // written below gets id 11, and it must survive both the scan and the drop at the end.
  ASSERT_TRUE(s.tables().write_row(h, "gen", 10, {Value::integer(10), text("junk")}));
  ASSERT_TRUE(s.write_generation(h, 3, big));
  std::vector<std::pair<std::int64_t, std::size_t>> pieces;
  for (std::int64_t r = 11; r <= 13; ++r) {
    auto row = s.tables().read_row(h, "gen", r).value();
    ASSERT_TRUE(row);
    // Column 2 is the piece's ordinal, counted from 0 within its generation; column 3 holds its
    // bytes.
    EXPECT_EQ((*row)[2].as_integer(), r - 11);
    pieces.emplace_back(r, (*row)[3].span().size());
  }
  EXPECT_EQ(pieces, (std::vector<std::pair<std::int64_t, std::size_t>>{{11, 524288}, {12, 524288}, {13, 1}}));
  EXPECT_EQ(s.read_generation(h, 3).value(), big);
  // Writing a generation again adds new rows and repoints its directory entry; the three old
  // pieces stay in the table until they are dropped.
  ASSERT_TRUE(s.write_generation(h, 3, ByteVec{9, 9}));
  EXPECT_EQ(s.read_generation(h, 3).value(), (ByteVec{9, 9}));
  auto dir = s.read_generation_directory(h).value().value();
  ASSERT_EQ(dir.size(), 1u);
  // An entry gives the generation, its first row and its number of pieces: the rewrite went to row
  // 14, right after 11 to 13.
  EXPECT_EQ(dir[0], (GenerationEntry{3, 14, 1}));
  // An empty generation is still a stored one: it reads back as no bytes, while generation 5,
  // never written, reads as nullopt. It takes no row of its own, which is why generation 6 later
  // lands on row 15.
  ASSERT_TRUE(s.write_generation(h, 4, {}));
  EXPECT_EQ(s.read_generation(h, 4).value(), ByteVec{});
  EXPECT_EQ(s.read_generation(h, 5).value(), std::nullopt);
  // Without the directory the scan finds the pieces (both writes of 3: ordinals sort them).
  ASSERT_TRUE(s.tables().delete_keyed(h, "state", {text("gen_rows")}));
  ASSERT_TRUE(s.write_generation(h, 6, ByteVec{1}));
  dir = s.read_generation_directory(h).value().value();
  EXPECT_EQ(dir.back(), (GenerationEntry{6, 15, 1}));
  // Generation 4 had no rows for the scan to find, so it is gone along with the old directory.
  EXPECT_EQ(s.generations(h).value(), (std::vector<std::uint64_t>{3, 6}));
  // The count is of rows, not generations: 11, 12 and 13 from the first write of 3, and 14 from
  // the second.
  EXPECT_EQ(s.drop_generations_except(h, {6}).value(), 4u);
  EXPECT_EQ(s.generations(h).value(), (std::vector<std::uint64_t>{6}));
  EXPECT_TRUE(s.tables().read_row(h, "gen", 10).value());  // no integer generation: kept
}

TEST(SearchStore, ChangesShareACommitSequencePerTransaction) {
  SearchFixture f({"a"});
  // Three inserts before one commit must share commit sequence 1, while their own sequence numbers
  // run on from 1 to 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.insert(std::nullopt, {"x"}));
  ASSERT_TRUE(f.host.commit());
  ASSERT_TRUE(f.insert(std::nullopt, {"y"}));
  ASSERT_TRUE(f.remove(99));  // no such row: nothing recorded
  ASSERT_TRUE(f.host.commit());
  auto h = f.host.read_host();
  auto log = f.table->store().deltas_above(h, 0).value();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].commit_seq, 1u);
  EXPECT_EQ(log[2].commit_seq, 1u);
  EXPECT_EQ(log[3].commit_seq, 2u);
  EXPECT_EQ(log[3].seq, 4u);
  // The logged digest is that of the whole row, so it can be compared with one computed from the
  // same values.
  EXPECT_EQ(log[3].digest, (Row{{"y"}, {}}.digest()));
  EXPECT_EQ(f.state("rows").value(), 4);
  // The width check stops at twenty problems.
  SearchFixture w({"a", "dims = 4"});
  auto wh = w.host.write_host();
  for (std::int64_t id = 1; id <= 30; ++id) {
    // Goes straight to the store, so rows with three dimensions get into a table that declares
    // four.
    ASSERT_TRUE(w.table->store().write_row(wh, id, Row{{"t"}, {1, 2, 3}}));
  }
  // Keeps the stored row count in step with the thirty rows written behind the table's back.
  ASSERT_TRUE(w.table->store().set_state(wh, "rows", 30));
  auto problems = w.table->integrity(wh).value().value();
  std::size_t count = 1;
  // Problems are joined by "; ", so twenty of them have nineteen separators, and the count starts
  // at 1. Adding 2 steps past the separator just found.
  for (std::size_t at = 0; (at = problems.find("; ", at)) != std::string::npos; at += 2) ++count;
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(problems.substr(0, problems.find(';')), "a row holds 3 dimensions where the table declares 4");
}

TEST(SearchSegments, ChunksBatchesAndBaseSegments) {
  const Options two = *options::parse({"title", "body"});
  // With two text columns the first one is the title. It also stays in the content, joined to the
  // body by a newline, and becomes the single heading; an empty title gives no heading.
  auto c = merge::chunk_of(7, Row{{"Title", "Body"}, {}}, two);
  EXPECT_EQ(c.source, "quorvandel_search");
  EXPECT_EQ(c.external_id, "7");
  EXPECT_EQ(c.title, "Title");
  EXPECT_EQ(c.content, "Title\nBody");
  EXPECT_EQ(c.headings, (std::vector<std::string>{"Title"}));
  EXPECT_EQ(merge::chunk_of(1, Row{{"", "x"}, {}}, two).headings.size(), 0u);
  const Options one = *options::parse({"body", "lang facet"});
  // With one text column there is no title, and the facet column goes to the attributes instead of
  // the content.
  auto f = merge::chunk_of(1, Row{{"text", "en"}, {}}, one);
  EXPECT_EQ(f.title, "");
  EXPECT_EQ(f.content, "text");
  EXPECT_EQ(f.attributes, (retrieval::store::Attributes{{"lang", {"en"}}}));
  EXPECT_EQ(detail(merge::embedding_of(Row{{}, {1, 2, 3, 4}}, 3).error()),
            "quorvandel_search: this index has 3 dimensions, and a row's vector has 4");
  // A row without a vector gets zeros of the declared length. Where no dimensions are declared it
  // still gets one element, which is why the hand-built indexes in these tests pass {0.0f} for a
  // chunk.
  EXPECT_EQ(merge::embedding_of(Row{}, 3).value(), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(merge::embedding_of(Row{}, 0).value().size(), 1u);
  // Row ids travel as text in external_id. A leading plus and the smallest 64-bit value parse; one
  // past the largest value or a stray letter gives nullopt.
  EXPECT_EQ(merge::row_id_of("+12"), 12);
  EXPECT_EQ(merge::row_id_of("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(merge::row_id_of("9223372036854775808"), std::nullopt);
  EXPECT_EQ(merge::row_id_of("x1"), std::nullopt);

  SearchFixture t({"body"});
  ASSERT_TRUE(t.insert(1, {"one"}));
  ASSERT_TRUE(t.insert(2, {"two"}));
  auto h = t.host.write_host();
  const auto& s = t.table->store();
  // The last entry for a row decides. Row 3 was added and then removed, so it is dead; row 2 was
  // removed and then added, so it is live; row 1 ends in a removal and is dead although its
  // content is still stored. Row 9 was added but has no content row to index, so it counts as dead
  // too.
  const std::vector<DeltaEntry> batch{{1, 1, 3, 0, false}, {2, 1, 3, 0, true}, {3, 1, 2, 0, true},
                                      {4, 1, 2, 0, false}, {5, 1, 9, 0, false}, {6, 1, 1, 0, true}};
  auto built = merge::build_segment_from_batch(h, s, t.table->options(), batch).value();
  EXPECT_EQ(built.dead, (std::vector<std::int64_t>{1, 3, 9}));
  EXPECT_EQ(built.chunks, 1u);
  EXPECT_EQ(merge::live_ids_of(built.index), (std::vector<std::int64_t>{2}));
  // With a generation in state, the base segment is put together from these three values:
  // generation 5, covering the log up to 40, with 900 chunks. Generation 0 means there is no base
  // segment.
  ASSERT_TRUE(s.set_state(h, "generation", 5));
  ASSERT_TRUE(s.set_state(h, "covered", 40));
  ASSERT_TRUE(s.set_state(h, "chunks", 900));
  EXPECT_EQ(merge::live_segments(h, s).value(), (std::vector<Segment>{{5, kBaseLevel, 0, 40, 900, {}}}));
  // No generation 5 was ever written, so loading it must be an error and not an empty index.
  EXPECT_EQ(detail(merge::load_segment(h, s, t.table->options(), 5).error()),
            "quorvandel_search: segment 5 is named but not stored");
  ASSERT_TRUE(s.set_state(h, "generation", 0));
  EXPECT_TRUE(merge::live_segments(h, s).value().empty());
  // Throws away the made-up state together with the uncommitted rows.
  t.host.rollback().value();

  // Dead ids after a merge.
  retrieval::index::Index merged = merge::empty_index(one);
  ASSERT_TRUE(merged.append({merge::chunk_of(1, Row{{"a"}, {}}, one), merge::chunk_of(5, Row{{"b"}, {}}, one)},
                            {{0.0f}, {0.0f}}));
  // The ids named by the input are 1, 2, 3 and 5. The merged index holds 1 and 5 live, which
  // leaves 2 and 3 as dead.
  EXPECT_EQ(merge::dead_after_merge(merged, {{{3, 5}, {1, 2}}}), (std::vector<std::int64_t>{2, 3}));
}

TEST(SearchSegments, FoldingReplacesAndTombstones) {
  const Options o = *options::parse({"body"});
  retrieval::index::Index target = merge::empty_index(o), source = merge::empty_index(o);
  ASSERT_TRUE(target.append({merge::chunk_of(7, Row{{"old seven"}, {}}, o), merge::chunk_of(9, Row{{"nine"}, {}}, o)},
                            {{0.0f}, {0.0f}}));
  ASSERT_TRUE(source.append({merge::chunk_of(7, Row{{"new seven"}, {}}, o)}, {{0.0f}}));
  // Folding retires the target's own chunk for row 7 in favour of the source's and tombstones row
  // 9, which the list names as dead. The result counts the one chunk taken over.
  ASSERT_EQ(merge::fold_segment(target, source, {9}).value(), 1u);
  EXPECT_EQ(merge::live_ids_of(target), (std::vector<std::int64_t>{7}));
  const auto& s = target.store();
  // A fold appends, so the replacement sits at the last chunk position while the old text is
  // merely tombstoned.
  EXPECT_EQ(s.content(static_cast<std::uint32_t>(s.chunk_count() - 1)), "new seven");
}

// Segments of one chunk each, built by syncs of a table that never merges on
// its own; then merge runs under other settings.
struct Segments {
  // With compact = 1 every commit here leaves a segment, and the high segment_merge keeps the
  // table's own sync from merging them. The checks are EXPECT because an ASSERT returns from its
  // function, which a constructor does not allow.
  explicit Segments(int count) : f({"body", "compact = 1", "segment_merge = 1000", "merge_budget = 100000"}) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(f.insert(std::nullopt, {"row" + std::to_string(i)}));
      EXPECT_TRUE(f.host.commit());
    }
  }
  // Runs one round of merge work on the table's own store and cache, but with options parsed from
  // the arguments. The column "body" is put in front so that these options describe the same
  // table. Nothing is committed, so a test that wants the result kept must commit it itself.
  Result<void> run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "body");
    const Options o = *options::parse(arguments);
    auto h = f.host.write_host();
    return merge::run_merge_work(merge::Table{h, f.table->store(), o, f.table->cache()});
  }
  std::vector<Segment> live() {
    auto h = f.host.write_host();
    return merge::live_segments(h, f.table->store()).value();
  }
  std::vector<MergeState> pending() {
    auto h = f.host.write_host();
    return f.table->store().read_merge_states(h).value();
  }
  SearchFixture f;
};

TEST(SearchMerges, ThePlanner) {
  Segments three(3);
  ASSERT_EQ(three.live().size(), 3u);
  ASSERT_TRUE(three.run({}));
  // Three segments of one level are too few to start a merge; the fourth below is what starts one.
  EXPECT_EQ(three.live().size(), 3u);
  EXPECT_EQ(three.f.state("merge_work").value(), 0);
  EXPECT_TRUE(three.pending().empty());

  Segments four(4);
  ASSERT_TRUE(four.run({}));
  auto merged = four.live();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].level, 1);
  // The range leaves out its lower end: the log starts at sequence 1, so 0 to 4 covers the four
  // inserts.
  EXPECT_EQ(merged[0].from_seq, 0u);
  EXPECT_EQ(merged[0].to_seq, 4u);
  EXPECT_EQ(merged[0].chunks, 4u);
  // Work is counted in chunks folded: four inputs of one chunk, less the first, which is taken
  // over as it is.
  EXPECT_EQ(four.f.state("merge_work").value(), 3);  // the first input is the accumulator
  auto h = four.f.host.write_host();
  EXPECT_EQ(four.f.table->integrity(h).value(), std::nullopt);
  // Rows are numbered from 1, so "row2" is row 3.
  EXPECT_EQ(four.f.match("row2").value().rowids, (std::vector<std::int64_t>{3}));
}

TEST(SearchMerges, ABudgetOfOneChunkStillFoldsOneInputPerRun) {
  Segments s(5);
  // The budget limits the work of a run but cannot stop it: one input is folded even when that
  // uses the whole budget.
  ASSERT_TRUE(s.run({"merge_budget = 1"}));
  auto pending = s.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].inputs.size(), 5u);
  // Input 0 is the accumulator and input 1 was folded in this run, so the next to fold is input 2.
  EXPECT_EQ(pending[0].next_input, 2u);
  ASSERT_TRUE(s.run({"merge_budget = 1"}));
  pending = s.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].next_input, 3u);
  // The inputs stay live until the merge is finished, so searches and the integrity check work
  // from them while it is pending.
  EXPECT_EQ(s.live().size(), 5u);
  auto h = s.f.host.write_host();
  EXPECT_EQ(s.f.table->integrity(h).value(), std::nullopt);
  // Inputs 3 and 4 are left, one for each run; the second run finishes the merge and swaps the
  // five segments for one.
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(s.run({"merge_budget = 1"}));
  EXPECT_TRUE(s.pending().empty());
  ASSERT_EQ(s.live().size(), 1u);
  EXPECT_EQ(s.live()[0].level, 1);
  EXPECT_EQ(s.f.match("row0").value().rowids, (std::vector<std::int64_t>{1}));
}

TEST(SearchMerges, SixteenSegmentsAreACrisisWhateverTheBudget) {
  Segments s(16);
  // Five segments needed four runs at this budget. Sixteen are merged in a single run, with
  // nothing left pending.
  ASSERT_TRUE(s.run({"merge_budget = 1"}));
  EXPECT_TRUE(s.pending().empty());
  ASSERT_EQ(s.live().size(), 1u);
  EXPECT_EQ(s.live()[0].level, 1);
}

TEST(SearchMerges, GenerationNumbers) {
  SearchFixture f({"body"});
  auto h = f.host.write_host();
  const auto& s = f.table->store();
  ASSERT_TRUE(s.set_state(h, "generation", 3));
  ASSERT_TRUE(s.write_generation(h, 2, ByteVec{1}));
  ASSERT_TRUE(s.write_generation(h, 7, ByteVec{1}));
  merge::Table t{h, s, f.table->options(), f.table->cache()};
  // The new number is one above the highest in use, whether that is the base generation in state
  // (3) or a stored one (2 and 7).
  EXPECT_EQ(merge::allocate_generation(t).value(), 8u);
  EXPECT_EQ(s.state(h, "segment_id").value(), 8);
  // Nothing was stored as 8, yet 8 is not handed out again: segment_id remembers it.
  EXPECT_EQ(merge::allocate_generation(t).value(), 9u);
  f.host.rollback().value();
}

TEST(SearchMerges, AFullBuildLeavesOneSegment) {
  Segments s(5);
  ASSERT_TRUE(s.run({"merge_budget = 1"}));
  // The full build comes while a merge is half done. It must drop that merge as well as replace
  // the five segments, or a later run would resume folding inputs that are no longer live.
  ASSERT_TRUE(s.f.command("compact"));
  ASSERT_TRUE(s.f.host.commit());
  EXPECT_TRUE(s.pending().empty());
  EXPECT_EQ(s.live().size(), 1u);
  EXPECT_EQ(s.f.state("folds").value(), 0);
  // Until this command runs, the replaced generations may still be in the table; after it, only
  // the live one is left.
  ASSERT_TRUE(s.f.command("drop-old-generations"));
  ASSERT_TRUE(s.f.host.commit());
  auto h = s.f.host.write_host();
  EXPECT_EQ(s.f.table->store().generations(h).value().size(), 1u);
  EXPECT_EQ(s.f.table->integrity(h).value(), std::nullopt);
  EXPECT_EQ(s.f.match("row4").value().rowids, (std::vector<std::int64_t>{5}));
}

// A finished merge is stored as one packed index: its generation holds no
// chain of steps, and once the older generations are dropped only it is left.
TEST(SearchMerges, AFinishedMergeIsOnePackedGeneration) {
  Segments s(5);
  // The first run is forced, since nothing is pending before it. Four runs are enough for five
  // inputs, because the first input needs no fold.
  for (int run = 0; run < 4 && (s.pending().size() || run == 0); ++run) ASSERT_TRUE(s.run({"merge_budget = 1"}));
  ASSERT_TRUE(s.pending().empty());
  ASSERT_EQ(s.live().size(), 1u);
  const Segment merged = s.live()[0];
  EXPECT_EQ(merged.level, 1);
  {
    auto h = s.f.host.write_host();
    const auto bytes = s.f.table->store().read_generation(h, merged.generation).value();
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(is_segment_delta(*bytes));
    // A chain of one id, its own, means that opening this segment needs no other generation, so
    // the older ones can be dropped.
    EXPECT_EQ(merge::chain_ids(h, s.f.table->store(), merged.generation).value(),
              (std::vector<std::uint64_t>{merged.generation}));
  }
  ASSERT_TRUE(s.f.command("drop-old-generations"));
  ASSERT_TRUE(s.f.host.commit());
  auto again = s.f.host.reconnect("docs");
  ASSERT_TRUE(again);
  // The fixture's pointer has to follow the reconnect, since the checks below go through it.
  s.f.table = static_cast<SearchTable*>(*again);
  auto h = s.f.host.write_host();
  EXPECT_EQ(s.f.table->store().generations(h).value(), (std::vector<std::uint64_t>{merged.generation}));
  EXPECT_EQ(s.f.table->integrity(h).value(), std::nullopt);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.f.match("row" + std::to_string(i)).value().rowids, (std::vector<std::int64_t>{i + 1})) << i;
  }
}

// Runs the sync of what `write` leaves in a table of `arguments` with a
// write failing at each point in turn (the k-th keyed write, until one fails
// nowhere), then rolls it back or commits it; `check` looks at the table
// after (given k, whether the sync failed and whether it was rolled back),
// and the table passes its check.
template <class Write, class Check>
void sync_failing_at_each_write(const std::vector<std::string>& arguments, std::int64_t tries, const Write& write,
                                const Check& check) {
  // The loop ends at the first k that lies past the sync's last keyed write. A sync with ten keyed
  // writes fails for k from 0 to 9 and runs through at k = 10.
  bool reached_the_end = false;
  for (std::int64_t k = 0; k < tries && !reached_the_end; ++k) {
    for (const bool roll_back : {true, false}) {
      // Each try starts from a new table, since a failed sync may leave some of its writes behind.
      SearchFixture f(arguments);
      write(f);
      // Wrapped around the host's store only now, so the writes made by `write` are not counted.
      // It must outlive the host built on it below.
      ext::testing::CountingShadowStore failing(f.host.store());
      failing.fail_at = k;
      ext::testing::StoreHost h(&failing);
      const bool failed = !f.table->sync(h);
      // k counts from 0, so the sync reaches the failing write exactly when it attempts more than
      // k keyed writes.
      EXPECT_EQ(failed, failing.keyed_writes > k) << k;
      reached_the_end = !failed;
      // After a failure, the commit runs the sync again, this time on the plain store.
      ASSERT_TRUE(roll_back ? f.host.rollback() : f.host.commit());
      check(f, k, failed, roll_back);
      auto ch = f.host.write_host();
      EXPECT_EQ(f.table->integrity(ch).value(), std::nullopt) << k;
    }
  }
  // If `tries` is too small for the number of writes, some failure points were never tried, and
  // this check says so.
  EXPECT_TRUE(reached_the_end);
}

// The fourth commit's sync builds a segment and merges the four into one
// packed index; a write failing anywhere in it loses nothing: rolled back,
// the three committed rows stay found and the table passes its check; run
// again by COMMIT, the four rows are found (in one merged segment when
// nothing failed).
TEST(SearchMerges, AMergeCutShortLosesNoRow) {
  // Three commits leave three segments. The removal and the last insert stay uncommitted, so the
  // sync under test builds the fourth segment, the one that sets off the merge.
  const auto write = [](SearchFixture& f) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(f.insert(std::nullopt, {"row" + std::to_string(i)}));
      ASSERT_TRUE(f.host.commit());
    }
    ASSERT_TRUE(f.remove(2));
    ASSERT_TRUE(f.insert(std::nullopt, {"row3"}));
  };
  sync_failing_at_each_write({"body", "compact = 1"}, 64, write,
                             [](SearchFixture& f, std::int64_t k, bool failed, bool roll_back) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> want{
        {"row0", {1}}, {"row1", {}}, {"row2", {3}}, {"row3", {4}}};
    if (roll_back) {
      // The rollback takes back the removal of row 2 as well as the insert, so "row1" is found
      // again and "row3" is not.
      want = {{"row0", {1}}, {"row1", {2}}, {"row2", {3}}, {"row3", {}}};
    } else {
      auto rh = f.host.write_host();
      // (A sync cut short after it stored the new segment leaves the merge to a later one.)
      const std::vector<Segment> live = merge::live_segments(rh, f.table->store()).value();
      for (const Segment& seg : live) {
        // Whether or not the first sync was cut short, a merged segment must never be left as a
        // delta that leans on other generations.
        if (seg.level > 0) { EXPECT_FALSE(is_segment_delta(*f.table->store().read_generation(rh, seg.generation).value())) << k; }
      }
      if (!failed) { EXPECT_EQ(live.size(), 1u); }
    }
    for (const auto& [term, rowids] : want) {
      EXPECT_EQ(f.match(term).value().rowids, rowids) << "k " << k << (roll_back ? " rolled back " : " ") << term;
    }
  });
}

// A merged segment stored the older way, as its first input and the chain of
// deltas the merge's steps wrote (the last one carrying the totals), still
// opens and answers, and a later merge takes it as an input.
TEST(SearchMerges, AMergedSegmentStoredAsAChainOfDeltasStillAnswers) {
  Segments s(5);
  ASSERT_TRUE(s.run({"merge_budget = 1"}));  // one step stored as a delta, the merge pending
  std::vector<MergeState> pending = s.pending();
  ASSERT_EQ(pending.size(), 1u);
  MergeState m = pending[0];
  {
    // The rest of the merge as the older code finished it: one more delta.
    auto h = s.f.host.write_host();
    const auto& store = s.f.table->store();
    const Options& o = s.f.table->options();
    const merge::Table t{h, store, o, s.f.table->cache()};
    // Opened in the form that further folds can be added to, starting from the delta that the one
    // finished step stored.
    retrieval::index::Index acc = merge::load_segment_resumable(h, store, o, m.accumulator).value();
    // Taken before any fold, so that graph_recording can tell the nodes added from here on.
    const std::size_t nodes = acc.graph()->node_count();
    // Has to come before the folds, or the lexical recording drained below would miss their
    // postings.
    acc.start_recording();
    std::vector<retrieval::persist::DeltaBatch> batches;
    merge::StepResult result;
    for (; m.next_input < m.inputs.size(); ++m.next_input) {
      const Segment& input = m.inputs[m.next_input];
      retrieval::index::Index loaded = merge::load_segment(h, store, o, input.generation).value();
      // The live ids of each input are handed to commit_merge with the result, next to the merged
      // index.
      result.live_ids.emplace_back(input.generation, merge::live_ids_of(loaded));
      auto record = merge::fold_segment_recording(acc, loaded, input.dead_ids);
      ASSERT_TRUE(record);
      batches.push_back({std::move(record->upserted), std::move(record->tombstoned)});
    }
    ByteVec bytes;
    // Names the old accumulator as its base, so this must be written before m.accumulator is
    // changed to the new generation.
    write_segment_delta(bytes, m.accumulator, batches, graph_recording(acc, nodes), acc.drain_lexical_recording(),
                        std::pair{std::uint64_t{acc.store().chunk_count()}, std::uint64_t{acc.store().document_count()}});
    const std::uint64_t g = merge::allocate_generation(t).value();
    ASSERT_TRUE(store.write_generation(h, g, bytes));
    m.accumulator = g;
    result.finished = true;
    // Moves the index away, so everything read from acc, the totals included, has to be taken
    // before this.
    result.merged.emplace(std::move(acc));
    ASSERT_TRUE(merge::commit_merge(t, m, result));
    // commit_merge is called directly here, so the finished merge is taken off the pending list by
    // hand.
    ASSERT_TRUE(store.write_merge_states(h, {}));
  }
  ASSERT_TRUE(s.f.host.commit());
  auto again = s.f.host.reconnect("docs");
  ASSERT_TRUE(again);
  s.f.table = static_cast<SearchTable*>(*again);
  {
    auto h = s.f.host.write_host();
    ASSERT_EQ(s.live().size(), 1u);
    // At least three links: the first input, the delta of the first step and the closing delta
    // written above.
    EXPECT_GE(merge::chain_ids(h, s.f.table->store(), s.live()[0].generation).value().size(), 3u);
    EXPECT_EQ(s.f.table->integrity(h).value(), std::nullopt);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.f.match("row" + std::to_string(i)).value().rowids, (std::vector<std::int64_t>{i + 1})) << i;
  }
  // Rows written beside it, and one of its rows removed.
  for (int i = 5; i < 8; ++i) {
    ASSERT_TRUE(s.f.insert(std::nullopt, {"row" + std::to_string(i)}));
    ASSERT_TRUE(s.f.host.commit());
  }
  ASSERT_TRUE(s.f.remove(2));
  ASSERT_TRUE(s.f.host.commit());
  EXPECT_TRUE(s.f.match("row1").value().rowids.empty());
  // All rows but "row1", which was removed: 0 to 4 come from the chain, 5 to 7 from segments
  // committed after it.
  for (int i : {0, 2, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(s.f.match("row" + std::to_string(i)).value().rowids, (std::vector<std::int64_t>{i + 1})) << i;
  }
}

}  // namespace
}  // namespace qv::search

namespace qv::search {
namespace {

// A pending merge of three segments claims them; the five other level-0
// segments start a merge of their own in the same run.
TEST(SearchMerges, ClaimedSegmentsStayOutOfANewMerge) {
  SearchFixture f({"body", "compact = 1", "segment_merge = 1000", "merge_budget = 100000"});
  const auto commit_rows = [&](int n) {
    // A failed ASSERT in here leaves just the lambda, not the test.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(f.insert(std::nullopt, {"row"}));
    ASSERT_TRUE(f.host.commit());
  };
  commit_rows(1);
  commit_rows(1);
  commit_rows(5);  // one segment of five chunks
  for (int i = 0; i < 5; ++i) commit_rows(1);
  auto h = f.host.write_host();
  const auto& s = f.table->store();
  const std::vector<Segment> live = merge::live_segments(h, s).value();
  ASSERT_EQ(live.size(), 8u);
  ASSERT_EQ(live[2].chunks, 5u);
  // The merge is put in place by hand, with the first segment's generation as its accumulator, and
  // its three inputs count as claimed.
  ASSERT_TRUE(s.write_merge_states(h, {MergeState{0, 1, 1, live[0].generation, {live[0], live[1], live[2]}}}));
  const Options o = *options::parse({"body", "merge_budget = 3"});
  ASSERT_TRUE(merge::run_merge_work(merge::Table{h, s, o, f.table->cache()}));
  const auto pending = s.read_merge_states(h).value();
  ASSERT_EQ(pending.size(), 2u);
  // The budget of 3 is shared by both merges. Folding live[1] takes one chunk, and the five chunks
  // of live[2] do not fit in the two left over; the new merge spends those two on two inputs,
  // which brings it to next_input 3.
  EXPECT_EQ(pending[0].next_input, 2u);  // the five-chunk input waits for the budget
  ASSERT_EQ(pending[1].inputs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(pending[1].inputs[i].generation, live[3 + i].generation);
  EXPECT_EQ(pending[1].next_input, 3u);
  EXPECT_EQ(f.table->integrity(h).value(), std::nullopt);
}

// A fold takes the source's postings instead of tokenising its chunks again:
// the merged lexical index and the recording a merge writes equal those of
// appending the same chunks afresh.
TEST(SearchSegments, FoldedPostingsEqualFreshlyIndexedOnes) {
  const Options o = *options::parse({"title", "body"});
  const std::vector<std::pair<std::int64_t, Row>> rows{
      {1, Row{{"Running dogs", "the dogs ran and ran, running far"}, {}}},
      {2, Row{{"", "zebra apple zebra"}, {}}},
      {3, Row{{"Cats", "a cat sat; cats sit"}, {}}},
      {4, Row{{"Apple", "apple apple banana the of"}, {}}}};
  retrieval::index::Index source = merge::empty_index(o);
  for (const auto& [id, row] : rows) ASSERT_TRUE(source.append({merge::chunk_of(id, row, o)}, {{0.0f}}));
  // A tombstoned chunk still has postings in the source, so the fold has to leave them out while
  // it copies the rest.
  source.tombstone(merge::kSource, "2");
  const auto fold_into = [&](bool copy) {
    retrieval::index::Index target = merge::empty_index(o);
    // An older row 3 gives both ways something to replace. It is added before recording starts, so
    // the recordings hold just the fold's own work.
    EXPECT_TRUE(target.append({merge::chunk_of(3, Row{{"Old", "old cats text"}, {}}, o)}, {{0.0f}}));
    target.start_recording();
    if (copy) {
      EXPECT_TRUE(merge::fold_segment(target, source, {}));
    } else {
      std::vector<retrieval::store::NewChunk> chunks;
      retrieval::index::Vectors vectors;
      for (const auto& [id, row] : rows) {
        if (id == 2) continue;
        // Does by hand what the fold does: retires any older chunk of the same row first, which
        // matters for row 3 here, then appends the source's live rows in order.
        target.tombstone(merge::kSource, std::to_string(id));
        chunks.push_back(merge::chunk_of(id, row, o));
        vectors.push_back({0.0f});
      }
      EXPECT_TRUE(target.append(std::move(chunks), vectors));
    }
    return target;
  };
  retrieval::index::Index folded = fold_into(true), fresh = fold_into(false);
  // Turns a lexical index into lines of text, one for each posting with its term, chunk and
  // positions, then the totals and the term counts of each chunk, so that a mismatch shows where
  // the two indexes differ.
  const auto dump = [](const retrieval::index::Index& index) {
    const auto& l = *index.lexical();
    std::vector<std::string> out;
    l.postings.for_each_term([&](std::string_view term, const retrieval::bm25::PostingList& list) {
      list.for_each([&](const retrieval::bm25::Posting& p) {
        std::string line = std::string(term) + "@" + std::to_string(p.chunk) + ":";
        // A posting keeps no positions itself: they are the `frequency` entries of the shared
        // positions array that start at first_position.
        for (std::uint32_t i = 0; i < p.frequency; ++i) line += " " + std::to_string(l.positions[p.first_position + i]);
        out.push_back(line);
      });
    });
    out.push_back("terms " + std::to_string(l.total_terms) + " chunks " + std::to_string(l.chunk_count));
    for (std::size_t c = 0; c < l.chunk_terms.size(); ++c) {
      out.push_back(std::to_string(l.chunk_terms[c]) + "/" + std::to_string(l.heading_terms[c]));
    }
    return out;
  };
  EXPECT_EQ(dump(folded), dump(fresh));
  // Guards against two empty indexes passing as equal.
  EXPECT_GT(dump(folded).size(), 10u);
  EXPECT_EQ(folded.drain_lexical_recording(), fresh.drain_lexical_recording());
}

}  // namespace
}  // namespace qv::search
