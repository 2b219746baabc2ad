// A stopped index migration resumes to the same database: a batch that
// committed before its progress line was written, and the program killed
// at random points and run again until it ends. The CI round runs one trial
// on 1,300 records; --kill-trials=N runs N trials on 3,000 records.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "legacy_index.h"
#include "manifest.h"
#include "process.h"
#include "table_digest.h"
#include "temp_dir.h"

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;
using front::testing::Child;
using front::testing::Finished;
using front::testing::Launch;

// The long round's trial count, when the command line asks for one.
std::optional<std::size_t> long_round_trials() {
  for (const auto& arg : ::testing::internal::GetArgvs()) {
    if (arg.starts_with("--kill-trials=")) return std::stoul(arg.substr(14));
  }
  return std::nullopt;
}

Launch launch_of(std::vector<std::string> args) {
  Launch launch;
  launch.program = QV_MIGRATE;
  launch.args = std::move(args);
  return launch;
}

// The five tables' digests and the search table's row count.
std::vector<std::string> database_digests(const fs::path& path) {
  auto db = connect::Database::open(path.string());
  EXPECT_TRUE(db) << db.error().to_string();
  auto connection = db->connect();
  std::vector<std::string> digests;
  for (const char* sql : {"SELECT * FROM document ORDER BY id", "SELECT * FROM chunk ORDER BY id",
                          "SELECT * FROM document_label ORDER BY document, label",
                          "SELECT * FROM document_attribute ORDER BY document, name, value",
                          "SELECT * FROM document_flag ORDER BY document, flag"}) {
    auto digest = table_digest(connection, sql);
    EXPECT_TRUE(digest) << digest.error();
    digests.push_back(std::to_string(digest->rows) + " " + digest->digest);
  }
  auto indexed = count_query(connection, "SELECT count(*) FROM chunk_search_content");
  EXPECT_TRUE(indexed);
  digests.push_back(std::to_string(*indexed));
  return digests;
}

bool has_line(const fs::path& manifest, std::string_view key, std::string_view value) {
  for (const auto& v : Manifest::read(manifest).values(key)) {
    if (v == value) return true;
  }
  return false;
}

class IndexResume : public testing::TempDirTest {
 protected:
  void build(std::size_t chunks) { testing::build_legacy_index(dir_ / "index", {.chunks = chunks}); }
  std::string source() const { return (dir_ / "index").string(); }
};

TEST_F(IndexResume, ACommittedBatchWithoutItsLineIsNotCopiedAgain) {
  build(1300);
  const fs::path dest = dir_ / "a" / "dest.db";
  Finished first = front::testing::run(launch_of({source(), dest.string(), "--no-publish"}));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto staging = dir_ / "a" / "dest.db.migrating";
  const auto reference = database_digests(staging);
  // The run stopped right after the COMMIT of the chunk batch that ends at
  // 1024: its line, and everything after it, never reached the manifest.
  const fs::path manifest = dir_ / "a" / "dest.db.migration-manifest";
  std::ifstream in(manifest);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line == "copied chunk 1024") break;
    kept += line + "\n";
  }
  in.close();
  std::ofstream(manifest, std::ios::trunc) << kept;
  Finished again = front::testing::run(launch_of({source(), dest.string()}));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The schema stayed; the compaction whose line was lost ran again.
  EXPECT_EQ(Manifest::read(manifest).values("stage"),
            (std::vector<std::string>{"schema", "build", "verify", "publish"}));
  EXPECT_TRUE(has_line(manifest, "copied", "chunk 1300"));
  EXPECT_TRUE(has_line(manifest, "copied", "search 1300"));
  EXPECT_EQ(database_digests(dest), reference);
}

TEST_F(IndexResume, KilledAtRandomPointsAndRunAgainGivesTheSameDatabase) {
  const auto long_round = long_round_trials();
  const std::size_t trials = long_round.value_or(1);
  const std::size_t kills = long_round ? 3 : 1;
  build(long_round ? 3000 : 1300);
  const fs::path reference_dest = dir_ / "reference" / "dest.db";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(front::testing::run(launch_of({source(), reference_dest.string()})).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto reference = database_digests(reference_dest);
  std::mt19937_64 random(20261230);
  for (std::size_t trial = 0; trial < trials; ++trial) {
    const fs::path out = dir_ / ("trial" + std::to_string(trial));
    const fs::path dest = out / "dest.db";
    const fs::path manifest = out / "dest.db.migration-manifest";
    // Each run killed at a random point until one ends by itself.
    std::size_t runs = 0;
    bool ended = false;
    while (!ended && runs < 12) {
      ++runs;
      const bool kill = runs <= kills;
      Child child(launch_of({source(), dest.string()}));
      if (kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (whole.count() + 1)));
        child.send(SIGKILL);
      }
      const Finished finished = child.finish();
      // Nothing unverified is ever published.
      if (fs::exists(dest)) {
        EXPECT_TRUE(has_line(manifest, "stage", "verify")) << "trial " << trial << " run " << runs;
      }
      // A kill between the rename and its journal line leaves the
      // destination in place; a later run then refuses to write over it.
      ended = finished.status == 0 || (finished.status == 1 && fs::exists(dest));
    }
    ASSERT_TRUE(ended) << "trial " << trial;
    EXPECT_EQ(database_digests(dest), reference) << "trial " << trial;
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace qv::migrate_program
