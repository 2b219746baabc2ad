// The main-job command of the README, taken from README.md itself so the two
// cannot drift, run in a fresh directory.

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace qv::front::testing {
namespace {

// The words after "bash scripts/run.sh" on the README's command line, with
// double-quoted words joined.
std::vector<std::string> main_job_words() {
  std::ifstream readme(std::string(QV_SOURCE_DIR) + "/README.md");
  const std::string prefix = "    bash scripts/run.sh ";
  std::string line;
  while (std::getline(readme, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> words;
    std::string rest = line.substr(prefix.size());
    for (std::size_t i = 0; i < rest.size();) {
      if (rest[i] == ' ') {
        ++i;
      } else if (rest[i] == '"') {
        const std::size_t end = rest.find('"', i + 1);
        words.push_back(rest.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        const std::size_t end = std::min(rest.find(' ', i), rest.size());
        words.push_back(rest.substr(i, end - i));
        i = end;
      }
    }
    return words;
  }
  return {};
}

TEST(Readme, TheMainJobCommandShowsARealResult) {
  const std::vector<std::string> words = main_job_words();
  ASSERT_FALSE(words.empty()) << "README.md has no line running bash scripts/run.sh with words";
  ScratchDir dir;
  const Finished got = run_quorvandel(words, dir);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_NE(got.out.find("answer"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("42"), std::string::npos) << got.out;
  // It ran on the default database in memory: nothing was written here.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace qv::front::testing
