/*
 * Drives one index through the adapter in the order a table would: build, append, search,
 * tombstone, replace. Later checks depend on earlier ones, as row 1 must be gone and row 2
 * replaced by the time they run.
 */
#include <gtest/gtest.h>

#include "search/retrieval_index.h"
#include "search/segments.h"

namespace qv::search {
namespace {

TEST(RetrievalIndexAdapter, DrivesTheIndex) {
  const Options o = *options::parse({"body", "dims = 2"});
  retrieval::index::Index index(merge::configuration(o));
  IndexAdapter a(index);
  a.build();
  EXPECT_EQ(a.append({merge::chunk_of(1, Row{{"red apple"}, {}}, o), merge::chunk_of(2, Row{{"green pear"}, {}}, o)},
                     {{1, 0}, {0, 1}}, 2)
                .value(),
            2u);
  // Text alone gives 1, a vector alone 2, and both give 0. Text of only blanks counts as no text.
  EXPECT_EQ(adapter::branches_for({"apple", {}, false, 0, 1, false}), 1);
  EXPECT_EQ(adapter::branches_for({" \t", {1, 0}, false, 0, 1, false}), 2);
  EXPECT_EQ(adapter::branches_for({"apple", {1, 0}, false, 0, 1, false}), 0);
  EXPECT_TRUE(a.search({"  ", {}, false, 0, 5, false}).value().empty());
  auto lexical = a.search({"apple", {}, false, 0, 0, false}).value();
  ASSERT_EQ(lexical.size(), 1u);  // k 0 asks for one hit
  EXPECT_EQ(lexical[0].key, "1");
  // Origin is numbered separately from the branches above: a lexical hit has 1 and a vector hit 0.
  EXPECT_EQ(lexical[0].origin, 1);
  auto vector = a.search({"", {0, 1}, true, 1.0f, 1, false}).value();
  ASSERT_EQ(vector.size(), 1u);
  EXPECT_EQ(vector[0].key, "2");
  EXPECT_EQ(vector[0].origin, 0);
  // The result tells whether the key was there, and 9 never was.
  EXPECT_FALSE(a.tombstone("quorvandel_search", "9"));
  EXPECT_TRUE(a.tombstone("quorvandel_search", "1"));
  EXPECT_TRUE(a.search({"apple", {}, false, 0, 5, false}).value().empty());
  EXPECT_EQ(a.replace("quorvandel_search", "2", {merge::chunk_of(2, Row{{"blue plum"}, {}}, o)}, {{1, 1}}, 1).value(), 1u);
  EXPECT_EQ(a.search({"plum", {}, false, 0, 5, false}).value()[0].key, "2");
  // Three values don't fit dims = 2, and the failure must come back as an error with a detail
  // text.
  auto wrong = a.append({merge::chunk_of(3, Row{{"x"}, {}}, o)}, {{1, 2, 3}}, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), PrimaryCode::Error);
  EXPECT_FALSE(wrong.error().detail().empty());
}

}  // namespace
}  // namespace qv::search
