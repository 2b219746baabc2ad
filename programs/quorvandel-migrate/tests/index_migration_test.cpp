// The index migration end to end, as a process: the staged tables against
// the loaded source, the manifest, the report and summary, refusals, planted
// faults, and resuming after a stop.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "engine/connect.h"
#include "index_report.h"
#include "legacy_index.h"
#include "legacy_values.h"
#include "manifest.h"
#include "process.h"
#include "table_checks.h"
#include "temp_dir.h"

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;
using front::testing::Finished;
using front::testing::Launch;
using testing::build_legacy_index;
using testing::LegacyShape;
using testing::read_file;

Finished migrate(std::vector<std::string> args) {
  Launch launch;
  launch.program = QV_MIGRATE;
  launch.args = std::move(args);
  return front::testing::run(launch);
}

// Every row of the query, its values joined with '|' (NULL for a null).
std::vector<std::string> rows_of(const fs::path& db_path, const std::string& sql) {
  // Each call opens the file anew, so the rows come from what the program left on disk.
  auto db = connect::Database::open(db_path.string());
  EXPECT_TRUE(db) << db.error().to_string();
  auto connection = db->connect();
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error().to_string();
  std::vector<std::string> rows;
  while (true) {
    auto row = statement->step();
    EXPECT_TRUE(row) << sql;
    // The expectation above does not stop the test, so a failed step has to leave the loop here
    // before its result is read.
    if (!row || !*row) break;
    std::string text;
    for (std::size_t i = 0; i < statement->column_count(); ++i) {
      auto value = statement->column(i);
      if (i > 0) text += '|';
      // At most one of these tests holds for a value. A blob shows only its size, and a real would
      // leave its place between the bars empty.
      if (value->is_null()) text += "NULL";
      if (value->is_integer()) text += std::to_string(value->as_integer());
      if (value->is_text()) text += std::string(value->bytes().view());
      if (value->is_blob()) text += "blob" + std::to_string(value->span().size());
    }
    rows.push_back(text);
  }
  return rows;
}

void execute(const fs::path& db_path, const std::string& sql) {
  auto db = connect::Database::open(db_path.string());
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(db) << db.error().to_string();
  auto done = db->connect().execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  // The checkpoint moves the change from the write-ahead log into the database file before the
  // program opens it.
  ASSERT_TRUE(db->checkpoint());
}

// Repeated keys stay in the list, because the tests compare the whole sequence of the manifest and
// not only which keys it has.
std::vector<std::string> keys_of(const Manifest& manifest) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.lines()) keys.push_back(key);
  return keys;
}

std::vector<std::string> values_of(const fs::path& manifest, std::string_view key) {
  return Manifest::read(manifest).values(key);
}

// The names are in the order the checks are journalled and printed, so a new, renamed or moved
// check has to be changed here too. One run writes 20 verdicts.
const std::vector<std::string> kCheckNames = {
    "structure.integrity", "counts.document", "counts.chunk",  "counts.label",   "counts.attribute",
    "counts.flag",         "counts.search",   "digest.chunk",  "digest.document", "tombstone",
    "dictionary",          "bm25.raw",        "bm25.grouped",  "bm25.scores",    "vector.exact",
    "vector.recall",       "hybrid.exact",    "filter.deleted", "filter.unreachable", "reopen"};

class IndexMigration : public testing::TempDirTest {
 protected:
  fs::path source() const { return dir_ / "index"; }
  // The fixture does not create this directory; a run that gets far enough makes it.
  fs::path out() const { return dir_ / "out"; }
  fs::path dest() const { return out() / "dest.db"; }
  // The program's own files sit beside the destination and take its full name plus a suffix.
  fs::path staging() const { return out() / "dest.db.migrating"; }
  fs::path manifest() const { return out() / "dest.db.migration-manifest"; }
  fs::path report() const { return out() / "dest.db.migration-report.md"; }
};

TEST_F(IndexMigration, PublishesAVerifiedCopyWithItsManifestReportAndSummary) {
  const auto index = build_legacy_index(source(), {});
  // The expected values below are read from this loaded source, which stays in scope for the whole
  // test.
  const auto& store = index.store();
  auto run = migrate({source().string(), dest().string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::exists(dest()));
  // Only the database, its manifest and its report stay beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out())) {
    // What follows the prefix in a log file's name is not fixed, so each such name is reduced to
    // one pattern.
    const auto name = entry.path().filename().string();
    names.push_back(name.starts_with("dest.db-wal.") ? "dest.db-wal.*" : name);
  }
  std::ranges::sort(names);
  // unique removes only neighbours that are equal, which is why the names are sorted first;
  // however many log files there are, they count as one entry.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dest.db", "dest.db-wal.*", "dest.db.migration-manifest",
                                             "dest.db.migration-report.md"}));

  const Manifest journal = Manifest::read(manifest());
  // The manifest is written in this order and compared in full. Its header is 11 lines: these
  // four, five source files and the two destination lines. Everything after them records progress.
  std::vector<std::string> keys = {"manifest", "tool", "source.path", "source.generation"};
  keys.insert(keys.end(), 5, "source.file");
  keys.insert(keys.end(), {"destination.staging", "destination.final", "stage", "copied", "copied", "copied",
                           "copied", "stage"});
  keys.insert(keys.end(), 5, "target.table");
  keys.insert(keys.end(), {"target.commit_sequence", "target.search_generation"});
  keys.insert(keys.end(), kCheckNames.size(), "verify");
  keys.insert(keys.end(), {"stage", "destination.published", "stage", "source.retained"});
  EXPECT_EQ(keys_of(journal), keys);
  // A stage's line closes its work instead of opening it: the copied lines stand before build, the
  // verdicts before verify and the published line before publish.
  EXPECT_EQ(journal.values("stage"), (std::vector<std::string>{"schema", "build", "verify", "publish"}));
  // Each of the four copies fits in one batch and so leaves one line, with the position it
  // reached: 7 documents, then 20 chunks three times over.
  EXPECT_EQ(journal.values("copied"),
            (std::vector<std::string>{"document 7", "chunk 20", "search 20", "indexed 20"}));
  EXPECT_EQ(journal.values("tool"), std::vector<std::string>{"quorvandel-migrate"});

  // The summary and the report, byte for byte, from the journalled verdicts.
  std::string summary = "copied 7 documents and 20 chunks\n";
  std::vector<std::string> checked;
  for (const auto& value : journal.values("verify")) {
    // A verdict is a name, a word and a detail that may itself hold spaces, so only the first two
    // spaces split it. In "reopen ok 18 checks pass again on a fresh open" they are at 6 and 9,
    // which leaves ok as the two characters between them.
    const auto first = value.find(' ');
    const auto second = value.find(' ', first + 1);
    checked.push_back(value.substr(0, first));
    EXPECT_EQ(value.substr(first + 1, second - first - 1), "ok") << value;
    summary += "  pass " + value.substr(0, first) + " " + value.substr(second + 1) + "\n";
  }
  EXPECT_EQ(checked, kCheckNames);
  summary += "\nmanifest: " + manifest().string() + "\npublished: " + dest().string() + "\n";
  EXPECT_EQ(run.out, summary);
  // Rendering the finished manifest here has to give the same bytes, so the report may hold
  // nothing that the manifest lines do not determine.
  EXPECT_EQ(read_file(report()), render_report(journal.lines()));
  EXPECT_NE(run.out.find("  pass reopen 18 checks pass again on a fresh open\n"), std::string::npos);
  // The run of spaces after the word chunk belongs to the message and has to match exactly.
  EXPECT_NE(run.out.find("  pass structure.integrity every tree walks in key order; a fresh open reads 20 rows out "
                         "of chunk                  and 20 out of the search index's own storage\n"),
            std::string::npos);

  // The twelve schema objects, and an empty bookkeeping table.
  EXPECT_EQ(rows_of(dest(), "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'chunk_search_%' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
            (std::vector<std::string>{"chunk", "chunk_document", "chunk_search", "document", "document_attribute",
                                      "document_attribute_document", "document_flag", "document_flag_document",
                                      "document_identity", "document_label", "document_label_document",
                                      "migration"}));
  EXPECT_TRUE(rows_of(dest(), "SELECT * FROM migration").empty());

  // The rows against the values the loaded source holds.
  std::vector<std::string> documents;
  // A document's id is its position in the store, starting from 0. Tombstoned documents are
  // expected as rows too, with 1 in the deleted column, so the ids have no gaps.
  for (std::uint32_t i = 0; i < store.documents.size(); ++i) {
    const auto& doc = store.documents[i];
    // A missing value becomes NULL, which the comparison keeps apart from an empty text.
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("NULL"); };
    documents.push_back(std::to_string(i) + "|" + document_source(store, i) + "|" + doc.external_id + "|" + doc.title +
                        "|" + doc.url + "|" + text(document_space_key(store, i)) + "|" +
                        text(document_author(store, i)) + "|NULL|" + std::to_string(doc.updated_at) + "|" +
                        (doc.deleted ? "1" : "0") + "|" + std::to_string(doc.chunk_count));
  }
  EXPECT_EQ(rows_of(dest(), "SELECT * FROM document ORDER BY id"), documents);
  // Document 1 is tombstoned and has no author, document 2 is live and has no space key, so each
  // optional column is seen both set and NULL.
  EXPECT_EQ(rows_of(dest(), "SELECT id, deleted, author, space_key FROM document WHERE id IN (1, 2) ORDER BY id"),
            (std::vector<std::string>{"1|1|NULL|SPACE1", "2|0|author 2|NULL"}));
  EXPECT_EQ(rows_of(dest(), "SELECT flag FROM document_flag WHERE document = 0"),
            (std::vector<std::string>{"pinned", "draft"}));
  EXPECT_EQ(rows_of(dest(), "SELECT label FROM document_label WHERE document = 2"),
            (std::vector<std::string>{"label-2", "even"}));
  EXPECT_EQ(rows_of(dest(), "SELECT name, value FROM document_attribute WHERE document = 3"),
            (std::vector<std::string>{"team|blue"}));
  // Headings joined (none is the empty text), the last chunk past the
  // external-id list.
  EXPECT_EQ(rows_of(dest(), "SELECT id, document, chunk_index, external_id, heading FROM chunk WHERE id IN (0, 1, 19)"),
            (std::vector<std::string>{"0|0|0|c0|", "1|0|1|c1|Part 0 > Section 1", "19|6|1||Part 0 > Section 1"}));
  EXPECT_EQ(rows_of(dest(), "SELECT content FROM chunk WHERE id = 4"),
            std::vector<std::string>{chunk_content(store, 4)});
  // A tombstoned chunk such as 3 keeps its search row with live at 0 instead of losing it, which
  // is why counts.search can expect all 20 rows.
  EXPECT_EQ(rows_of(dest(), "SELECT rowid, live FROM chunk_search WHERE rowid IN (2, 3, 12) ORDER BY rowid"),
            (std::vector<std::string>{"2|1", "3|0", "12|0"}));
}

TEST_F(IndexMigration, NoPublishThenPlantedFaultsAreHeld) {
  build_legacy_index(source(), {});
  // This run leaves a complete, verified staging file and its manifest, the common starting point
  // for the faults below. Holding back on request is a success, so the status is 0.
  auto held_back = migrate({source().string(), dest().string(), "--no-publish"});
  ASSERT_EQ(held_back.status, 0) << held_back.out << held_back.err;
  EXPECT_TRUE(held_back.out.ends_with("\nmanifest: " + manifest().string() + "\nverified, not published\n"));
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_TRUE(fs::exists(report()));
  EXPECT_NE(read_file(report()).find("- **not published**\n"), std::string::npos);

  struct Planted {
    std::string sql;
    std::string line;  // a line of the summary
  };
  // Each fault is caught by a different kind of check. A changed text leaves the counts alone and
  // shows in the digest; a live flag set on tombstoned chunk 3 makes a search answer with it; a
  // deleted search row leaves 19 of 20.
  const std::vector<Planted> faults = {
      {"UPDATE chunk SET content = 'changed' WHERE id = 4", "  FAIL digest.chunk 20 chunks digest "},
      {"UPDATE chunk_search SET live = '1' WHERE rowid = 3", " answered tombstoned chunk 3"},
      {"DELETE FROM chunk_search WHERE rowid = 7", "  FAIL counts.search the source has 20 chunks and the index holds 19\n"},
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const fs::path copy = dir_ / ("fault" + std::to_string(i));
    // Every fault gets its own copy of the whole directory, manifest included, so the faults do
    // not add up.
    fs::copy(out(), copy, fs::copy_options::recursive);
    const fs::path planted = copy / "dest.db.migrating";
    // The change goes in between the two runs. The manifest already records the copies as
    // finished, so the second run goes on to verification and does not write over the planted row.
    execute(planted, faults[i].sql);
    auto run = migrate({source().string(), (copy / "dest.db").string()});
    EXPECT_EQ(run.status, 1) << faults[i].sql << "\n" << run.out;
    EXPECT_EQ(run.err, "verification failed; nothing was published\n") << faults[i].sql;
    EXPECT_NE(run.out.find(faults[i].line), std::string::npos) << faults[i].sql << "\n" << run.out;
    EXPECT_FALSE(fs::exists(copy / "dest.db"));
    EXPECT_TRUE(fs::exists(planted));
    const auto stages = values_of(copy / "dest.db.migration-manifest", "stage");
    // A failed verification ends the manifest with held in place of publish.
    EXPECT_EQ(stages.back(), "held");
    // A second set of verdicts follows the first run's.
    EXPECT_EQ(values_of(copy / "dest.db.migration-manifest", "verify").size(), 2 * kCheckNames.size());
  }
}

TEST_F(IndexMigration, RefusalsLeaveWhatTheyShould) {
  build_legacy_index(source(), {});
  const std::string current = (source() / "current").string();
  // The last field says whether the refusal comes late enough for the manifest's header to have
  // been written.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string error;
    bool manifest_header;
  };
  // An unusable current file is refused before a manifest exists. An existing destination is
  // refused only after the header is written, so that case leaves a manifest but no staging file.
  const std::vector<Case> cases = {
      {"blank current", [](const fs::path& s) { std::ofstream(s / "current") << " \n\t"; },
       (source() / "current").string() + " names no generation\n", false},
      {"current names nothing", [](const fs::path& s) { std::ofstream(s / "current") << "g000000000009\n"; },
       (source() / "current").string() + " names g000000000009, which is not there\n", false},
      {"existing destination", [&](const fs::path&) { std::ofstream(dest()) << "x"; },
       dest().string() + " already exists; this tool never writes over a database\n", true},
  };
  // The good contents are kept so that each case can start from a working source after an earlier
  // one has overwritten the file.
  const std::string kept_current = read_file(source() / "current");
  for (const auto& c : cases) {
    fs::remove_all(out());
    // The directory has to exist before prepare runs, because the third case writes a file into
    // it.
    fs::create_directories(out());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the program starts.
    std::ofstream(source() / "current") << kept_current;
    // The fault goes in after the reset, which would otherwise undo it.
    c.prepare(source());
    auto run = migrate({source().string(), dest().string()});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.error) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(fs::exists(staging())) << c.name;
    // 11 is the header alone: four lines on the tool and source, five source files and two
    // destination lines, with no stage after them. Where no manifest was written, reading it gives
    // no lines.
    EXPECT_EQ(keys_of(Manifest::read(manifest())).size(), c.manifest_header ? 11u : 0u) << c.name;
  }
  std::ofstream(source() / "current") << kept_current;
  // The directory is removed so that its absence further down shows that the refused run created
  // nothing.
  fs::remove_all(out());

  // A source built with a heading boost: nothing is written at all.
  const fs::path boosted = dir_ / "boosted";
  // 0.25 is exact in binary floating point, so the message can be compared with the plain text
  // 0.25.
  build_legacy_index(boosted, {.heading_boost = 0.25f});
  auto refused = migrate({boosted.string(), dest().string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "cannot migrate " + boosted.string() +
                             ": this index was built with lexical_heading_boost = 0.25, and a migrated search table "
                             "indexes a chunk's text without its heading structure - so the migrated index would "
                             "score differently from the source. Rebuild the source with the boost at zero, or "
                             "migrate the relational tables only.\n");
  EXPECT_FALSE(fs::exists(out()));

  // A changed source is refused against the manifest its first run wrote.
  ASSERT_EQ(migrate({source().string(), dest().string(), "--no-publish"}).status, 0);
  // The source is rebuilt at the same path with different words, so the path still matches the
  // manifest and only the contents tell the two apart.
  build_legacy_index(source(), {.word_salt = " salt"});
  auto changed = migrate({source().string(), dest().string()});
  EXPECT_EQ(changed.status, 1);
  // The staged file from the first run is not reused: rows copied from one source must not be
  // completed with rows from another.
  EXPECT_EQ(changed.err, "the source has changed since this migration started; the manifest at " +
                             manifest().string() +
                             " describes a different generation. Migrate into a new destination rather than "
                             "resuming.\n");
}

TEST_F(IndexMigration, AStrayLabelIdFailsTheLabelCount) {
  // The stray label is counted on the source side but gives no row in the destination, so 12
  // stands against 11. The run has to fail on the difference instead of dropping the label without
  // a word.
  build_legacy_index(source(), {.stray_label = true});
  auto run = migrate({source().string(), dest().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  FAIL counts.label the source has 12 and the destination has 11\n"), std::string::npos)
      << run.out;
  // One failed count is enough to keep the database from being published.
  EXPECT_FALSE(fs::exists(dest()));
}

}  // namespace
}  // namespace qv::migrate_program
