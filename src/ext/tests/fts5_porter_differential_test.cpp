// The porter tokenizer (Snowball's English stemmer here) against SQLite
// 3.53.2's porter (the original Porter algorithm) over a committed list of
// about 11,000 words from licence and copyright texts: the words whose stems
// differ are exactly the committed list of differences, so a change of
// either side shows as a changed list.
//
// Deliberate difference: the stemmers are different algorithms; where they
// disagree (generously, carefully, ...) the committed list records it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "ext/fts5/tokenize.h"

namespace qv::vtab::fts5::tokenize {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// This file's directory: __FILE__ is absolute, or relative to the build
// directory above the test program's.
std::filesystem::path source_dir() {
  const std::filesystem::path file(__FILE__);
  if (file.is_absolute()) return file.parent_path();
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  return (program.parent_path().parent_path() / file).lexically_normal().parent_path();
}

TEST(Fts5PorterDifferential, StemsDifferOnlyWhereTheListSays) {
  const std::filesystem::path data = source_dir() / "data";
  const std::vector<std::string> words = lines_of(data / "porter_words.txt");
  ASSERT_GT(words.size(), 10000u);
  oracle::Database db;
  ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE t USING fts5(w, tokenize=porter);"
                         "CREATE VIRTUAL TABLE v USING fts5vocab(t, instance); BEGIN")
                  .ok());
  auto insert = db.prepare("INSERT INTO t(rowid, w) VALUES (?1, ?2)");
  for (std::size_t i = 0; i < words.size(); ++i) {
    insert.reset();
    insert.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(i))).bind(2, oracle::Cell::of_text(words[i]));
    insert.rest();
  }
  ASSERT_TRUE(db.execute("COMMIT").ok());
  std::vector<std::string> theirs(words.size());
  for (const auto& row : db.query("SELECT doc, term FROM v").rows) theirs[static_cast<std::size_t>(row[0].integer)] = row[1].bytes;
  const std::vector<std::string> spec{"porter"};
  auto porter = Tokenizer::named(spec);
  ASSERT_TRUE(porter);
  std::vector<std::string> differ;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto ours = porter->tokens(words[i]);
    ASSERT_EQ(ours.size(), 1u) << words[i];
    if (ours[0] != theirs[i]) differ.push_back(words[i] + " " + ours[0] + " " + theirs[i]);
  }
  const std::vector<std::string> expected = lines_of(data / "porter_differences.txt");
  if (differ != expected && std::getenv("QV_WRITE_PORTER_DIFFERENCES") != nullptr) {
    std::ofstream out(data / "porter_differences.txt");
    for (const std::string& d : differ) out << d << "\n";
  }
  EXPECT_EQ(differ, expected) << differ.size() << " of " << words.size() << " differ";
}

}  // namespace
}  // namespace qv::vtab::fts5::tokenize
