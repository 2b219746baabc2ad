/*
 * Checks the tokenizer's terms, the late loading of the stemmer library and the default index
 * configuration. Loading is observed from outside, by looking for the library among the process's
 * memory mappings. Since other tests in the same binary may already have stemmed something, that
 * check re-executes the test program as a child with one filtered test and reads its exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "retrieval/index/config.h"
#include "retrieval/tokenize/snowball_library.h"
#include "retrieval/tokenize/tokenizer.h"

namespace qv::retrieval {
namespace {

using Terms = std::vector<std::string>;

// Whether the Snowball stemmer library is mapped into this process.
bool stemmer_mapped() {
  // Linux lists each mapped file with its path here. Where the file cannot be opened, the loop
  // does not run and the answer is false.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libstemmer") != std::string::npos) return true;
  }
  return false;
}

// The body SnowballLibrary.OpensOnTheFirstStemOnly runs in a fresh process.
TEST(SnowballLibraryChild, Case) {
  // The variable is set by the parent test before it re-executes the binary; a normal run skips
  // this case.
  if (!std::getenv("QV_SNOWBALL_CHILD")) {
    GTEST_SKIP() << "runs only as a child of SnowballLibrary.OpensOnTheFirstStemOnly";
  }
  // This has to come before the call to stem, which loads the library for the rest of the process.
  EXPECT_FALSE(stemmer_mapped());
  EXPECT_EQ(tokenize::stem("running"), "run");
  EXPECT_TRUE(stemmer_mapped());
}

TEST(SnowballLibrary, OpensOnTheFirstStemOnly) {
  // Fork alone would inherit the parent's mappings; the exec that follows replaces them, so the
  // child starts without a loaded stemmer. If exec fails, the child exits with 127 and the status
  // check below reports it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QV_SNOWBALL_CHILD", "1", 1);
    ::execl("/proc/self/exe", "retrieval_tests", "--gtest_filter=SnowballLibraryChild.Case",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked along with the code.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SnowballLibrary, OneThatCannotOpenSaysWhy) {
  // A direct load returns its own object and leaves the shared one from get() untouched, as the
  // last line confirms.
  const auto missing = tokenize::SnowballLibrary::load({"libqv-no-such-stemmer.so"});
  EXPECT_FALSE(missing.usable);
  EXPECT_NE(missing.failure.find("libqv-no-such-stemmer.so"), std::string::npos);
  EXPECT_TRUE(tokenize::SnowballLibrary::get().usable);
}

TEST(Tokenizer, TermsOfTheEdgeCases) {
  const auto t = tokenize::Tokenizer::defaults();
  // The character takes three bytes, so 21 of them make 63 bytes and fit the 64-byte term limit,
  // while 22 make 66 and are dropped.
  std::string cjk21, cjk22;
  for (int i = 0; i < 21; ++i) cjk21 += "\xe6\xbc\xa2";  // 漢
  cjk22 = cjk21 + "\xe6\xbc\xa2";
  std::string long_id = "z_" + std::string(63, 'b');  // 65 bytes
  // Expected terms are in output order: the whole word first where it qualifies, then its pieces.
  // For "U.S.A." the whole word is u.s.a, and of the pieces only u is left because s and a are
  // stop words.
  struct Case {
    std::string text;
    Terms terms;
  } cases[] = {
      {"", {}},
      {" \t\n\u3000 ", {}},
      {"... --- !!!", {}},
      {"don't it's The AND", {}},
      {"Don't stop", {"stop"}},
      {"user_name", {"user_name", "user", "name"}},
      {"camelCase", {"camelcas"}},
      {"U.S.A.", {"u.s.a", "u"}},
      {"e.g.", {"e", "g"}},
      {"3.14", {"3", "14"}},
      {"ab1.2", {"ab1.2", "ab1", "2"}},
      {"foo-bar", {"foo", "bar"}},
      {"foo-bar-baz", {"foo-bar-baz", "foo", "bar", "baz"}},
      {"Write to Jane.Doe@Example.COM, please",
       {"write", "jane.doe@example.com", "jane", "doe", "exampl", "com", "pleas"}},
      {"jane@example.c", {"jane", "exampl", "c"}},
      {long_id + " x", {"z", std::string(63, 'b'), "x"}},
      {cjk22, {}},
      {cjk21, {cjk21}},
      {"ΟΔΟΣ", {"οδος"}},  // final sigma
      {"running runs ran", {"run", "run", "ran"}},
      {"x1²", {"x1²"}},  // superscript digits are alphanumeric
  };
  // The index 18 is the row with the Greek word, so a case inserted above that row shifts it.
  cases[18].terms = {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"};
  for (const auto& c : cases) {
    EXPECT_EQ(t.terms(c.text), c.terms) << c.text;
    EXPECT_EQ(t.query_terms(c.text), t.terms(c.text));
  }
}

TEST(IndexConfig, Defaults) {
  const auto a = index::IndexConfig::defaults();
  EXPECT_EQ(a, index::IndexConfig::defaults());
  EXPECT_EQ(a.dims, 768u);
  EXPECT_EQ(a.hnsw.seed, 1592594996u);
  EXPECT_GE(a.hnsw.build_threads, 1u);
  EXPECT_EQ(a.fusion, rank::Fusion::minmax(0.35f));
  EXPECT_EQ(a.metric, distance::Metric::Cosine);
  // The adaptive weight: floor and ceiling in either order clamp alike.
  rank::AdaptiveWeights w;
  rank::FusionSignals none;
  EXPECT_FLOAT_EQ(w.weight_for(none), 0.35f);
  rank::FusionSignals oov;
  oov.out_of_vocabulary_share = 1;
  // A query made up wholly of unknown words raises the weight by 0.1 over the base of 0.35.
  EXPECT_FLOAT_EQ(w.weight_for(oov), 0.45f);
  w.base = 1.2f;
  // A base of 1.2 is cut to the upper bound 0.95, and below a base of -1 is lifted to 0.05.
  EXPECT_FLOAT_EQ(w.weight_for(none), 0.95f);
  std::swap(w.floor, w.ceiling);
  EXPECT_FLOAT_EQ(w.weight_for(none), 0.95f);
  w.base = -1;
  EXPECT_FLOAT_EQ(w.weight_for(none), 0.05f);
  w.floor = w.ceiling = NAN;
  EXPECT_FLOAT_EQ(w.weight_for(none), -1.0f);  // nothing to clamp to, and nothing stops
}

}  // namespace
}  // namespace qv::retrieval
