/*
 * Compiles a table of filters against one small store and compares the chunks each admits with a
 * list worked out by hand. sample builds the store; admitted asks the compiled filter about one
 * chunk number after another and checks the filter's own count on the way. The closing checks
 * cover the shortcuts a compiled filter offers: the matches_everything flag and the candidate
 * lists per source.
 */
#include <gtest/gtest.h>

#include "retrieval/filter/filter.h"

namespace qv::retrieval {
namespace {

using filter::AttributeFilter;
using filter::CompiledFilter;
using filter::Filter;

// Chunks 0-1: docs/a (author Ann, id ann1, label x, attr lang=en, flag pinned, t=100);
// chunk 2: docs/b (author id bob1, label y, lang=de, space K, t=200); chunk 3: wiki/c
// (no author, lang=en and team=core); chunk 4: wiki/d, deleted.
store::Store sample() {
  store::Store s;
  std::vector<store::NewChunk> list(5);
  list[0].source = list[1].source = list[2].source = "docs";
  list[3].source = list[4].source = "wiki";
  // Chunks 0 and 1 share source and external id and so are one document. The author, label,
  // attribute, flag and time below are set on chunk 0 alone, yet the table expects filters on them
  // to admit chunk 1 too.
  list[0].external_id = list[1].external_id = "a";
  list[0].author = "Ann";
  list[0].author_id = "ann1";
  list[0].labels = {"x"};
  list[0].attributes = {{"lang", {"en"}}};
  list[0].flags = {"pinned"};
  list[0].updated_at = 100;
  list[2].external_id = "b";
  list[2].author_id = "bob1";
  list[2].labels = {"y"};
  list[2].attributes = {{"lang", {"de"}}};
  list[2].space_key = "K";
  list[2].updated_at = 200;
  list[3].external_id = "c";
  list[3].attributes = {{"lang", {"en"}}, {"team", {"core"}}};
  list[4].external_id = "d";
  EXPECT_TRUE(s.add_chunks(std::move(list)));
  // The chunk is only marked deleted: it keeps number 4, and include_deleted brings it back.
  s.tombstone_document(*s.find_document("wiki", "d"));
  return s;
}

std::vector<std::uint32_t> admitted(const CompiledFilter& c, const store::Store& s) {
  std::vector<std::uint32_t> out;
  // Runs one number past the last chunk: 5 has to be refused, even with include_deleted.
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (c.passes(i, s)) out.push_back(i);
  }
  EXPECT_EQ(c.admitted, out.size());
  return out;
}

TEST(Filter, CompilesAndAdmits) {
  const store::Store s = sample();
  using V = std::vector<std::uint32_t>;
  // Lets a table row set fields of a fresh Filter inside an expression.
  auto with = [](auto f) {
    Filter x;
    f(x);
    return x;
  };
  // Attribute conditions must all hold, while the values inside one are alternatives. An unknown
  // flag or label matches nothing when required, and an unknown flag is harmless when excluded.
  // Substring tests ignore case, as "ANN" for Ann and "D" for de show.
  struct Case {
    const char* what;
    Filter filter;
    V chunks;
  } cases[] = {
      {"empty", Filter{}, {0, 1, 2, 3}},
      {"include deleted", with([](Filter& f) { f.include_deleted = true; }), {0, 1, 2, 3, 4}},
      {"source", Filter::of_source("wiki"), {3}},
      {"unknown source", Filter::of_source("nope"), {}},
      {"sources, one known", with([](Filter& f) { f.sources = std::vector<std::string>{"nope", "wiki"}; }), {3}},
      {"sources, none known", with([](Filter& f) { f.sources = std::vector<std::string>{"n1", "n2"}; }), {}},
      {"source twice counts once",
       with([](Filter& f) { f.sources = std::vector<std::string>{"docs", "docs"}; }), {0, 1, 2}},
      {"space key", with([](Filter& f) { f.space_key = "K"; }), {2}},
      {"author name", with([](Filter& f) { f.author = "Ann"; }), {0, 1}},
      {"author given as an author id", with([](Filter& f) { f.author = "bob1"; }), {2}},
      {"author containing", with([](Filter& f) { f.author_containing = "ANN"; }), {0, 1}},
      {"author containing ids", with([](Filter& f) { f.author_containing = "1"; }), {0, 1, 2}},
      {"labels", with([](Filter& f) { f.labels = std::vector<std::string>{"y", "zzz"}; }), {2}},
      {"unknown labels", with([](Filter& f) { f.labels = std::vector<std::string>{"zzz"}; }), {}},
      {"required flag", Filter{}.with_flag("pinned", true), {0, 1}},
      {"excluded flag", Filter{}.with_flag("pinned", false), {2, 3}},
      {"unknown excluded flag", Filter{}.with_flag("never", false), {0, 1, 2, 3}},
      {"unknown required flag", Filter{}.with_flag("never", true), {}},
      {"attribute any of", Filter{}.with_attribute(AttributeFilter::any_of("lang", {"en", "fr"})), {0, 1, 3}},
      {"attribute with no values is ignored", Filter{}.with_attribute(AttributeFilter::any_of("lang", {})),
       {0, 1, 2, 3}},
      {"attribute unknown value", Filter{}.with_attribute(AttributeFilter::any_of("lang", {"fr"})), {}},
      {"two conditions on one attribute",
       Filter{}.with_attribute(AttributeFilter::any_of("lang", {"en"})).with_attribute(AttributeFilter::any_of("lang", {"de"})),
       {}},
      {"two attributes", Filter{}.with_attribute(AttributeFilter::any_of("lang", {"en"})).with_attribute(
                             AttributeFilter::any_of("team", {"core"})),
       {3}},
      {"attribute containing", Filter{}.with_attribute(AttributeFilter::containing_text("lang", "D")), {2}},
      {"attribute containing nothing", Filter{}.with_attribute(AttributeFilter::containing_text("lang", "")), {}},
      {"updated from", with([](Filter& f) { f.updated_from = 150; }), {2}},
      {"updated range", with([](Filter& f) {
         // Both ends are inclusive: 100 to 100 admits the document with t=100. Chunk 3 has no time
         // set and is left out.
         f.updated_from = 100;
         f.updated_to = 100;
       }),
       {0, 1}},
      {"source author ids", with([](Filter& f) {
         // The first pair limits "docs" to bob1, which leaves chunk 2. "wiki" is not named and so
         // is not limited, which admits chunk 3; the unknown source "gone" has no effect.
         f.source_author_ids = std::vector<std::pair<std::string, std::string>>{{"docs", "bob1"}, {"gone", "x"}};
         f.author = "Ann";  // not tested beside source_author_ids
       }),
       {2, 3}},
  };
  for (const auto& c : cases) {
    auto compiled = CompiledFilter::compile(c.filter, s);
    EXPECT_EQ(admitted(compiled, s), c.chunks) << c.what;
    // Checked one way only: the flag may stay unset on a filter that admits no chunk, but must not
    // be set on one that does.
    if (compiled.matches_nothing) {
      EXPECT_TRUE(c.chunks.empty()) << c.what;
    }
  }
  auto empty = CompiledFilter::compile(Filter{}, s);
  EXPECT_FALSE(empty.matches_everything);  // the store has a deleted chunk
  // Deletion is the only bar the empty filter puts up, and include_deleted lifts it.
  EXPECT_TRUE(CompiledFilter::compile(with([](Filter& f) { f.include_deleted = true; }), s).matches_everything);
  // A filter whose only source is unknown gives no candidate lists at all, not an empty set of
  // them.
  EXPECT_FALSE(CompiledFilter::compile(Filter::of_source("nope"), s).candidate_chunks(s));
  // A source named twice gives one list, so its chunks are not visited twice. The list still holds
  // the deleted chunk 4, so a caller has to apply passes to the candidates.
  auto twice = CompiledFilter::compile(with([](Filter& f) { f.sources = std::vector<std::string>{"wiki", "wiki"}; }), s);
  auto lists = twice.candidate_chunks(s);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>((*lists)[0].begin(), (*lists)[0].end()), (std::vector<std::uint32_t>{3, 4}));

  store::Store clean;
  ASSERT_TRUE(clean.add_chunks({store::NewChunk{}}));
  EXPECT_TRUE(CompiledFilter::compile(Filter{}, clean).matches_everything);
}

}  // namespace
}  // namespace qv::retrieval
