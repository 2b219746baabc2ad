/*
 * Follows a search table's options through their whole path: declaration arguments are parsed,
 * written as config rows, read back against a declaration, and turned into the settings of the
 * index. Refusals are compared by their full text, so rewording one means changing it here too.
 * The format check stands apart and looks at the stored rows alone. No test leaves state behind
 * for another.
 */
#include <gtest/gtest.h>

#include "search/index_configuration.h"
#include "search/options.h"

namespace qv::search {
namespace {

Result<Options> parse(std::vector<std::string> args) { return options::parse(args); }

// Turns success into the word accepted, so that values on both sides of a limit can sit in one
// table.
std::string detail_of(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  return r ? std::string("accepted") : std::string(r.error().detail());
}

// Returns the first row with the key. The marker keeps a missing key apart from one stored with an
// empty value, as ef_search is when it was not declared.
std::string value_of(const ConfigRows& rows, std::string_view key) {
  for (const auto& [k, v] : rows) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(SearchOptions, TheRefusals) {
  const std::string p = "quorvandel_search: ";
  // Twenty-six columns, c0 to c25. Adding late makes it the 27th and refused; replacing the last
  // with ok puts a facet on the 26th, the last position allowed.
  std::vector<std::string> many;
  for (int i = 0; i < 26; ++i) many.push_back("c" + std::to_string(i));
  std::vector<std::string> facet27 = many;
  facet27.push_back("late facet");
  std::vector<std::string> facet26(many.begin(), many.begin() + 25);
  facet26.push_back("ok facet");
  // Limits come in pairs, such as dims 16384 and 16385 or rerank_depth 1000 and 1001. Option names
  // and choice words are quoted back in lower case, and dimensions is reported under dims. An
  // integer too large for 64 bits is refused as not being a number.
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {{"'' facet"}, p + "a facet needs a column name in front of it"},
      {{"''"}, p + "a facet needs a column name in front of it"},
      {facet27, p + "a facet may be declared on the first 26 columns, and late is number 27"},
      {facet26, "accepted"},
      {{"a", "Foo = 1"}, p + "no such option: foo"},
      {{"a", "dims = -8"}, p + "dims must be a number, not -8"},
      {{"a", "dimensions = x"}, p + "dims must be a number, not x"},
      {{"a", "dims = 16385"}, p + "dims must be at most 16384"},
      {{"a", "dims = 16384"}, "accepted"},
      {{"a", "metric = dot"}, p + "the only distances this build implements are cosine and l2, not dot"},
      {{"a", "mode = Fast"}, p + "mode must be exact or approximate, not fast"},
      {{"a", "fusion = best"}, p + "fusion must be adaptive, rrf or weighted, not best"},
      {{"a", "vector_weight = 1.5"}, p + "vector_weight must be a number from 0 to 1, not 1.5"},
      {{"a", "vector_weight = nan"}, p + "vector_weight must be a number from 0 to 1, not nan"},
      {{"a", "m = +"}, p + "m must be a number, not +"},
      {{"a", "ef_search = 99999999999999999999"}, p + "ef_search must be a number, not 99999999999999999999"},
      {{"a", "m = 0"}, p + "m must be greater than zero"},
      {{"a", "segment_merge = 0"}, p + "segment_merge must be greater than zero"},
      {{"a", "rerank_depth = 0"}, p + "rerank_depth must be a whole number from 1 to 1000, not 0"},
      {{"a", "rerank_depth = 1001"}, p + "rerank_depth must be a whole number from 1 to 1000, not 1001"},
      {{"a", "rerank_depth = 1000"}, "accepted"},
      {{"a", "compact = -1"}, p + "compact must be a number, not -1"},
      {{"a", "compact = 0"}, "accepted"},
      {{"a", "threads = two"}, p + "threads must be a number, not two"},
      {{"a", "merge_budget = 1.5"}, p + "merge_budget must be a number, not 1.5"},
      {{"a", "tokenizer = unicode61"}, p + "the only tokenizer this build has is porter, not unicode61"},
      {{"a", "tokenizer = \"Porter\""}, "accepted"},
      {{}, p + "a search table needs at least one column"},
      {{"dims = 3"}, p + "a search table needs at least one column"},
      {{"a facet"}, p + "a search table needs at least one column that is not a facet, because a facet is not "
                        "indexed and a table of facets alone answers nothing"},
      {{"a", "fusion = weighted"}, p + "fusion = 'weighted' needs vector_weight, the fixed share from 0 to 1 that the "
                                       "vector list counts for. Add vector_weight = 0.5, or use fusion = 'adaptive'"},
      {{"a", "vector_weight = 0.2", "fusion = rrf"},
       p + "fusion = 'rrf' has no weight, so vector_weight cannot be set with it. Remove vector_weight, or use "
           "fusion = 'weighted'"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail_of(c.args), c.detail) << c.args.back();
  // The three choice refusals set the message too.
  auto metric = parse({"a", "metric = DOT"});
  EXPECT_EQ(metric.error().message(), "quorvandel_search: the only distances this build implements are cosine and l2, not dot");
  // A refusal outside those three keeps the general message of its error code and puts its own
  // text in the detail alone.
  EXPECT_EQ(parse({"a", "m = 0"}).error().message(), "SQL logic error");
}

TEST(SearchOptions, Declarations) {
  // Names are trimmed, keywords ignore case, and a value may be quoted or carry a plus sign. With
  // two words before the equals sign, the fifth argument is a column and not an option, and the
  // word facet on its own is a column name.
  auto o = parse({" title ", "category FACET", "Metric = 'L2'", "dims = +8", "a b = c", "facet"}).value();
  EXPECT_EQ(o.columns, (std::vector<std::string>{"title", "category", "a b = c", "facet"}));
  // Facets are kept as positions among the columns, counted from 0, so category is 1.
  EXPECT_EQ(o.facets, (std::vector<std::size_t>{1}));
  EXPECT_EQ(o.metric, options::Metric::L2);
  EXPECT_EQ(o.dims, 8u);
  EXPECT_EQ(o.fusion, options::FusionChoice::Adaptive);
  EXPECT_EQ(value_of(o.config_rows(), "format"), "2");
  EXPECT_EQ(parse({"a", "b facet", "c facet"}).value().facets, (std::vector<std::size_t>{1, 2}));
  // Two plain columns with no facet and no option are stored as format 1, where the declaration
  // above gives 2.
  EXPECT_EQ(value_of(parse({"title", "body"}).value().config_rows(), "format"), "1");
  // A second spelling of the metric option; approx in the next line is likewise a short form of
  // approximate.
  EXPECT_EQ(parse({"a", "distance = cosine"}).value().metric, options::Metric::Cosine);
  EXPECT_EQ(parse({"a", "mode = approx"}).value().mode, options::Mode::Approximate);

  // Giving a weight is enough to choose weighted fusion. It is held in thousandths, so 0.35
  // becomes 350 and is written back as 0.35.
  auto weighted = parse({"a", "vector_weight = 0.35"}).value();
  EXPECT_EQ(weighted.fusion, options::FusionChoice::Weighted);
  EXPECT_EQ(weighted.vector_weight, 350);
  EXPECT_EQ(value_of(weighted.config_rows(), "vector_weight"), "0.35");
  // The ends of the range are written without a decimal point or trailing zeros.
  EXPECT_EQ(value_of(parse({"a", "vector_weight = 1"}).value().config_rows(), "vector_weight"), "1");
  EXPECT_EQ(value_of(parse({"a", "vector_weight = 0"}).value().config_rows(), "vector_weight"), "0");

  // The fan-in is segment_merge but at least 2, and the crisis point is its square: 10 gives 100.
  // Undeclared, they are 4 and 16. A merge budget of 0 is raised to 1, and the default is 8192.
  struct Derived {
    std::vector<std::string> args;
    std::uint64_t fanin, crisis, budget;
  } derived[] = {
      {{"a", "segment_merge = 1"}, 2, 4, 8192},
      {{"a", "segment_merge = 2"}, 2, 4, 8192},
      {{"a", "segment_merge = 10"}, 10, 100, 8192},
      {{"a", "merge_budget = 0"}, 4, 16, 1},
      {{"a", "merge_budget = 7"}, 4, 16, 7},
  };
  for (const Derived& d : derived) {
    auto x = parse(d.args).value();
    EXPECT_EQ(x.segment_fanin(), d.fanin);
    EXPECT_EQ(x.crisis_at(), d.crisis);
    EXPECT_EQ(x.merge_budget_chunks(), d.budget);
  }
}

TEST(SearchOptions, ConfigRowsAndReadingBack) {
  auto o = parse({"title", "lang facet", "dims = 4", "m = 8", "compact = 2", "source = t", "tokenize = porter"}).value();
  const ConfigRows rows = o.config_rows();
  // Options that were not declared get a row as well, so the count does not depend on the
  // declaration.
  ASSERT_EQ(rows.size(), 20u);
  const char* keys[] = {"format", "writer", "columns", "facets", "dims", "metric", "m", "ef_construction", "ef_search",
                        "mode", "vector_weight", "fusion", "rerank_depth", "tokenize", "compact", "segment_merge",
                        "merge_budget", "source", "source_column", "threads"};
  // The order of the rows is fixed too, not just the set of keys.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, keys[i]);
  EXPECT_EQ(value_of(rows, "writer"), "2.2.0");
  EXPECT_EQ(value_of(rows, "columns"), "title,lang");
  EXPECT_EQ(value_of(rows, "facets"), "lang");
  // An undeclared ef_search is stored empty, which keeps it apart from a number somebody chose.
  EXPECT_EQ(value_of(rows, "ef_search"), "");
  EXPECT_EQ(options::from_config(rows, o).value(), o);

  // Stored values win over the declaration; bad ones fall back or are refused.
  const Options declared = parse({"title", "lang facet"}).value();
  // This declaration names only the columns, so dims, m, compact and the rest can only have come
  // from the rows.
  EXPECT_EQ(options::from_config(rows, declared).value(), o);
  ConfigRows bad = rows;
  for (auto& [k, v] : bad) {
    if (k == "dims") v = "abc";
  }
  // A stored number that does not parse gives way to the declared one, here 9.
  EXPECT_EQ(options::from_config(bad, parse({"title", "lang facet", "dims = 9"}).value()).value().dims, 9u);
  for (auto& [k, v] : bad) {
    if (k == "metric") v = "dot";
  }
  // An unknown metric is refused where a bad number was not. The dims row is still abc at this
  // point, but that alone was accepted just above.
  EXPECT_FALSE(options::from_config(bad, declared));
  // Starts again from the good rows, so the tokenizer is the only thing wrong.
  ConfigRows porter2 = rows;
  for (auto& [k, v] : porter2) {
    if (k == "tokenize") v = "trigram";
  }
  // Stored terms are tied to the tokenizer that made them, so another one is refused even though
  // the declaration is valid.
  EXPECT_EQ(options::from_config(porter2, declared).error().detail(),
            "quorvandel_search: the terms were produced by trigram, which this build does not have");
}

TEST(SearchOptions, AColumnHoldingACommaKeepsItsFacetsAcrossReopen) {
  const Options declared = parse({"\"a,b\"", "kind facet"}).value();
  EXPECT_EQ(declared.columns, (std::vector<std::string>{"a,b", "kind"}));
  const ConfigRows rows = declared.config_rows();
  // The stored text joins names with commas and does not escape them, so by itself it would read
  // as three columns.
  EXPECT_EQ(value_of(rows, "columns"), "a,b,kind");
  const Options back = options::from_config(rows, declared).value();
  // The declaration settles where the names divide. Splitting the text would put kind at position
  // 2, and the facet would no longer be at 1.
  EXPECT_EQ(back.columns, declared.columns);
  EXPECT_EQ(back.facets, (std::vector<std::size_t>{1}));
  EXPECT_EQ(back.facet_name(1), "kind");
}

TEST(SearchOptions, TheFormatCheck) {
  // No rows at all count as readable, and spaces around the number are ignored.
  EXPECT_TRUE(options::readable({}));
  EXPECT_TRUE(options::readable({{"format", " 2 "}}));
  auto newer = options::readable({{"format", "3"}, {"writer", "2.3.0"}});
  ASSERT_FALSE(newer);
  const std::string head =
      "quorvandel_search: the table is in format 3, written by quorvandel 2.3.0 and this build reads formats 1 and 2";
  EXPECT_EQ(newer.error().message(), head);
  // The detail is the message with advice added, so the two have to change together.
  EXPECT_EQ(newer.error().detail(), head + "; upgrade quorvandel to open it");
  EXPECT_EQ(newer.error().context_ptr()->feature, "a search index in format 3");
  // The text has to be exactly a known format: 01 is refused although its number is 1. Without a
  // writer row, the part naming the writer is left out.
  for (const char* v : {"x", "0", "01", "-5"}) {
    auto old = options::readable({{"format", v}});
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().detail(), "quorvandel_search: the table is in format " + std::string(v) +
                                        " and this build reads formats 1 and 2, and there is no earlier format: the "
                                        "configuration has been overwritten");
  }
}

TEST(SearchOptions, IndexConfiguration) {
  auto exact = merge::configuration(parse({"a"}).value());
  // No dims were declared, and the index is still given a width of 1 and not 0.
  EXPECT_EQ(exact.dims, 1u);
  EXPECT_EQ(exact.hnsw.m, 2u);
  // The threshold is the largest possible size, so an index below it is searched exhaustively; in
  // approximate mode the threshold is 1000.
  EXPECT_EQ(exact.hnsw.exhaustive_below, std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(exact.adaptive_fusion);
  auto approx = merge::configuration(parse({"a", "dims = 4", "mode = approximate", "m = 5", "fusion = rrf",
                                            "metric = l2", "threads = 2"}).value());
  EXPECT_EQ(approx.dims, 4u);
  EXPECT_EQ(approx.hnsw.m, 5u);
  EXPECT_EQ(approx.hnsw.exhaustive_below, 1000u);
  EXPECT_EQ(approx.hnsw.build_threads, 2u);
  EXPECT_EQ(approx.metric, retrieval::distance::Metric::L2);
  EXPECT_TRUE(approx.fusion.is_rrf());
  // Choosing a fusion by name turns the adaptive choice off, and so does giving a weight, as the
  // last case shows.
  EXPECT_FALSE(approx.adaptive_fusion);
  auto weighted = merge::configuration(parse({"a", "vector_weight = 0.5"}).value());
  // The weight goes from 500 thousandths to 0.5, which a float holds exactly, so comparing for
  // equality is sound.
  EXPECT_EQ(weighted.fusion, retrieval::rank::Fusion::minmax(0.5f));
  EXPECT_FALSE(weighted.adaptive_fusion);
}

}  // namespace
}  // namespace qv::search
