// The embed command on the model layer's tiny test models and the real ONNX
// Runtime: vectors byte-equal to SQL's embed() of the prefixed text, with one
// session and three, rows without text skipped, cut rows listed, a refused
// write rolled back, the option refusals, the session pool, and page threads
// that fail.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/bulk_embed/run_embed.h"
#include "cli/bulk_embed/session_pool.h"
#include "cli/command_table.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "search/testing/test_models.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using bulk_embed::PageRow;

// Runs the embed command inside the test process over small in-memory tables and reads back what
// it stored. One home folder with a tiny model serves the whole suite, while each test gets its
// own shell and database. Tests pass named arguments to ok() or fails(), then check the outcome
// through field() and one(). Other tests call the layers under the command directly: the dealing
// of rows, the share threads and the session pool. The pool belongs to the process and outlives a
// test, so its counts depend on earlier runs under the same key.
const fs::path kModels = QV_TEST_MODELS_DIR;

class Embed : public ::testing::Test {
 protected:
  // The home folder is built once and shared, so a test that changes a file in it must put the
  // file back.
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(QV_TEST_ORT_LIBRARY)) << "scripts/setup.sh fetches ONNX Runtime to " << QV_TEST_ORT_LIBRARY;
    home = new fs::path(search::testing::make_home(kModels, "cli_embed", "tokens.onnx", "", search::testing::kTokenizer));
    // Settings inherited from the developer's environment could pick another device, thread count
    // or model folder, and the expected texts and session keys would no longer match.
    for (const char* k : {"QUORVANDEL_ONNX_DIR", "QUORVANDEL_MODEL_ROOTS", "QUORVANDEL_EMBED_DEVICE",
                          "QUORVANDEL_EMBED_THREADS"}) {
      ::unsetenv(k);
    }
    ::setenv("ORT_DYLIB_PATH", QV_TEST_ORT_LIBRARY, 1);
  }
  // Frees the path as well as the folder, since home is a plain owning pointer.
  static void TearDownTestSuite() {
    fs::remove_all(*home);
    delete home;
  }
  // Set again before each test, because one test points the variable at a folder without a model.
  void SetUp() override { ::setenv("QUORVANDEL_HOME", home->c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVANDEL_HOME"); }

  CommandResult embed(Arguments arguments) { return run_step(*find_command("embed"), shell, arguments); }
  CommandOutput ok(Arguments arguments) {
    CommandResult result = embed(std::move(arguments));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_text());
    return result ? std::move(*result) : CommandOutput{};
  }
  // The counterpart of ok(): a run that succeeds is the failure here, and its text is printed to
  // show what happened.
  std::string fails(Arguments arguments) {
    CommandResult result = embed(std::move(arguments));
    EXPECT_FALSE(result.has_value()) << (result ? result->text : "");
    return result ? "" : result.error().message;
  }
  // execute_batch returns an error when there is one, so an empty result means success. The ASSERT
  // leaves only this helper; the calling test goes on after a failed statement.
  void exec(std::string_view sql) { ASSERT_FALSE(shell.execute_batch(sql).has_value()) << sql; }
  // Reduces the first column of the first row to text. Only integers and NULL are told apart, so
  // queries for it should return a count; a blob or a real comes back as "other".
  std::string one(const std::string& sql) {
    auto rows = shell.query_rows(sql, {});
    EXPECT_TRUE(rows.has_value()) << sql;
    if (!rows || rows->rows.empty()) return "<none>";
    const Value& v = rows->rows[0][0];
    return v.is_integer() ? std::to_string(v.as_integer()) : v.is_null() ? "NULL" : "other";
  }
  // The column name bo"dy holds a quote on purpose: the command must double it when it builds its
  // SQL, or the statement would not parse. Extra options are added after the three required ones.
  static Arguments on(std::string table, std::vector<std::pair<std::string, Json>> more = {}) {
    Arguments a = {{"table", Json::text(std::move(table))}, {"text", Json::text("bo\"dy")}, {"vector", Json::text("v")}};
    for (auto& m : more) a.push_back(std::move(m));
    return a;
  }
  // Gives compact JSON, so a number reads as 7 and a list as [1,2], without spaces. The first
  // field of that name wins.
  static std::string field(const CommandOutput& out, std::string_view name) {
    for (const auto& [n, v] : out.fields) {
      if (n == name) return v.compact();
    }
    return "<none>";
  }

  static fs::path* home;
  Shell shell = std::move(*Shell::open(":memory:", false));
};
fs::path* Embed::home = nullptr;

TEST(EmbedDeal, LengthOrderDealtAcrossSessions) {
  // With the textless row put in at position 2, the lengths by position are 5, 1, none, 9, 3, 3,
  // 7, 2. Sorted by length the positions run 1, 7, 4, 5, 0, 6, 3, and dealing them in turn to
  // three sessions gives the lists expected below. The two rows of length 3 keep their page order.
  const std::vector<std::size_t> lengths = {5, 1, 9, 3, 3, 7, 2};
  std::vector<PageRow> page;
  for (std::size_t i = 0; i < lengths.size(); ++i) page.push_back({static_cast<std::int64_t>(i + 1), std::string(lengths[i], 'x')});
  page.insert(page.begin() + 2, PageRow{100, std::nullopt});  // no text: dealt to nobody
  const auto dealt = bulk_embed::deal_positions(page, 3);
  // Positions in the page (the row without text sits at 2): lengths 1, 3 (later), 9; 2, 5; 3 (earlier), 7.
  EXPECT_EQ(dealt, (std::vector<std::vector<std::size_t>>{{1, 5, 3}, {7, 0}, {4, 6}}));
  // Sessions that receive no row still get an empty list, so the result has one entry for each
  // session.
  EXPECT_EQ(bulk_embed::deal_positions({{1, std::nullopt}}, 2), (std::vector<std::vector<std::size_t>>{{}, {}}));
}

TEST(EmbedShares, AThreadEndingAbnormallyFailsItsShareOnly) {
  const auto work = [](std::size_t i) -> bulk_embed::ShareOutcome {
    if (i == 1) throw std::runtime_error("lost");
    models::embed_onnx::Embedded embedded;
    // The share's own index marks its outcome, so the check below also proves that outcomes come
    // back in share order.
    embedded.token_counts = {i};
    return embedded;
  };
  // A single share is tested apart from three, and there the only share is the one that throws.
  // With three, share 1 throws while 0 and 2 must still deliver.
  for (const std::size_t count : {1u, 3u}) {
    const std::vector<bulk_embed::ShareOutcome> outcomes = bulk_embed::run_shares(count, [&](std::size_t i) {
      return work(count == 1 ? 1 : i);
    });
    ASSERT_EQ(outcomes.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      if (count == 1 || i == 1) {
        ASSERT_FALSE(outcomes[i].has_value()) << i;
        EXPECT_EQ(outcomes[i].error(), "an embedding thread stopped unexpectedly");
      } else {
        ASSERT_TRUE(outcomes[i].has_value()) << i;
        EXPECT_EQ(outcomes[i]->token_counts, std::vector<std::uint64_t>{i});
      }
    }
  }
}

TEST_F(Embed, VectorsEqualSqlEmbedWithOneSessionAndThree) {
  // NULL, the empty string and the empty blob have no text to embed, which makes three skipped
  // rows. 42 and 2.5 count as text, leaving seven rows to embed, and pages of three spread them
  // over several commits.
  exec("CREATE TABLE \"d\"\"ocs\"(id INTEGER PRIMARY KEY, \"bo\"\"dy\" ANY, v BLOB);"
       "INSERT INTO \"d\"\"ocs\"(id, \"bo\"\"dy\") VALUES (1, 'the cat sat'), (2, NULL), (3, ''), (4, x''), (5, 42),"
       "(6, 'a dog on the mat'), (7, 'cats'), (8, 'the the the'), (9, 2.5), (10, 'sat.');");
  const CommandOutput first = ok(on("d\"ocs", {{"prefix", Json::text("search_document: ")}, {"commit-every", Json::integer(3)}}));
  EXPECT_EQ(field(first, "embedded"), "7");
  EXPECT_EQ(field(first, "skipped"), "3");
  EXPECT_EQ(field(first, "truncated_rowids"), "[]");
  EXPECT_EQ(first.changes, 7);
  EXPECT_NE(first.text.find(" rows a second, on cpu with 1 session. 3 skipped because the text was NULL or empty. 0 cut "
                            "at the model's token limit"),
            std::string::npos)
      << first.text;
  // The || operator turns 42 and 2.5 into text just as the command must, so equal bytes also prove
  // that numbers are converted the same way.
  const std::string equal_to_sql =
      "SELECT count(*) FROM \"d\"\"ocs\" WHERE v = embed('search_document: ' || \"bo\"\"dy\") AND length(v) = 24";
  EXPECT_EQ(one(equal_to_sql), "7");
  EXPECT_EQ(one("SELECT count(*) FROM \"d\"\"ocs\" WHERE v IS NULL"), "3");
  // Nothing pending: 0 of everything.
  EXPECT_EQ(field(ok(on("d\"ocs")), "embedded"), "0");
  // Again over every row with three sessions: the same bytes.
  const CommandOutput again = ok(on("d\"ocs", {{"prefix", Json::text("search_document: ")}, {"all", Json::boolean(true)},
                                               {"sessions", Json::real(3.0)}, {"commit-every", Json::integer(4)}}));
  // The vectors were already there, so seven again shows that "all" takes rows which have one. The
  // sessions value 3.0 is a real but whole, and is accepted as 3.
  EXPECT_EQ(field(again, "embedded"), "7");
  EXPECT_EQ(field(again, "sessions"), "3");
  EXPECT_EQ(one(equal_to_sql), "7");
  // The pool keeps the three; a run wanting two leaves one.
  const std::string key = bulk_embed::session_key(models::embed_onnx::Device::cpu(), std::nullopt, 16);
  // Three and not four: the earlier run left one session under this key, and the run with three
  // used it again instead of opening three more.
  EXPECT_EQ(bulk_embed::SessionPool::kept(key), 3u);
  auto two = bulk_embed::SessionPool::take(key, 2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(bulk_embed::SessionPool::kept(key), 1u);
  // Another device makes another key, and sessions kept for the cpu are not handed out for it.
  EXPECT_TRUE(bulk_embed::SessionPool::take("cuda:0|-|16", 5).empty());
  bulk_embed::SessionPool::give_back(key, std::move(two));
  EXPECT_EQ(bulk_embed::SessionPool::kept(key), 3u);
}

TEST_F(Embed, CutRowsAndARefusedWrite) {
  // A manifest with a limit of three tokens, under a batch size no pooled session has.
  auto manifest = models::model::ModelManifest::read(DbPath::from((*home / "models" / "nomic-embed-text-v1.5").string()));
  ASSERT_TRUE(manifest);
  const models::model::ModelManifest saved = *manifest;
  // The new limit only shows in a session opened after this write. A pooled one would still work
  // with the old limit, hence the unusual batch size below.
  manifest->max_tokens = 3;
  ASSERT_TRUE(manifest->write(DbPath::from((*home / "models" / "nomic-embed-text-v1.5").string())));
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, \"bo\"\"dy\" TEXT, v BLOB)");
  for (int i = 1; i <= 31; ++i) {
    exec("INSERT INTO t(\"bo\"\"dy\") VALUES ('" + std::string(i == 5 ? "cat" : "the cat sat on the mat") + "')");
  }
  const CommandOutput cut = ok(on("t", {{"batch-size", Json::integer(7)}}));
  EXPECT_EQ(field(cut, "truncated"), "30");
  // The list stops at 20 rowids although 30 rows were cut: 1 to 4, then 6 to 21, since row 5 is
  // short enough to fit. The count above still gives all 30.
  EXPECT_EQ(field(cut, "truncated_rowids"), "[1,2,3,4,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]");
  EXPECT_NE(cut.text.find("30 cut at the model's token limit. First cut rowids: 1, 2, 3, 4, 6, 7,"), std::string::npos);
  // Later tests read the same home folder, so the original limit goes back on disk.
  ASSERT_TRUE(saved.write(DbPath::from((*home / "models" / "nomic-embed-text-v1.5").string())));

  // A column that refuses these vectors past the second row: the first page
  // stays, the second is rolled back whole.
  exec("CREATE TABLE w(id INTEGER PRIMARY KEY, \"bo\"\"dy\" TEXT, v BLOB CHECK (v IS NULL OR id < 3 OR length(v) = 999));"
       "INSERT INTO w(\"bo\"\"dy\") VALUES ('the'), ('cat'), ('sat'), ('mat')");
  // Pages of two rows: ids 1 and 2 pass the CHECK and are committed, then id 3 is refused and
  // takes id 4 down with it.
  const std::string refused = fails(on("w", {{"commit-every", Json::integer(2)}}));
  EXPECT_NE(refused.find("CHECK constraint failed"), std::string::npos) << refused;
  EXPECT_EQ(one("SELECT count(*) FROM w WHERE v IS NOT NULL"), "2");
}

TEST_F(Embed, OptionsAndProbeRefusals) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, \"bo\"\"dy\" TEXT, v BLOB)");
  EXPECT_EQ(fails(on("t", {{"sessions", Json::integer(0)}})), "embed: sessions must be a whole number of at least 1, not 0");
  EXPECT_EQ(fails(on("t", {{"commit-every", Json::integer(-3)}})),
            "embed: commit-every must be a whole number of at least 1, not -3");
  // This message and the device one below carry no "embed: " prefix, unlike the two above.
  EXPECT_EQ(fails(on("t", {{"threads", Json::integer(0)}})),
            "the thread count must be a whole number of at least 1, not '0'");
  EXPECT_EQ(fails(on("t", {{"device", Json::text("gpu")}})),
            "the device must be cpu, cuda or cuda:N where N is a card number, not 'gpu'");
  // 2.5 is not a whole number, and the run goes on with one session instead of refusing it. The
  // text "2" for the batch size stops nothing either.
  EXPECT_EQ(field(ok(on("t", {{"sessions", Json::real(2.5)}, {"batch-size", Json::text("2")}})), "sessions"), "1");
  EXPECT_NE(fails(on("nothing")).find("no such table"), std::string::npos);
  // Without an installed model: refused after the probe.
  const std::string user_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("QUORVANDEL_HOME", (*home / "empty").c_str(), 1);
  ::setenv("HOME", (*home / "empty").c_str(), 1);
  // Table t exists, so the check of the table passes and the missing model is what stops the run.
  // HOME is moved too, so that a model in the user's own folder cannot be found.
  EXPECT_EQ(fails(on("t")), "embed: no embedding model is installed. Run `quorvandel setup-embeddings all` to download "
                            "nomic-embed-text-v1.5 and the ONNX Runtime it needs");
  ::setenv("HOME", user_home.c_str(), 1);
}

TEST_F(Embed, PageThreadsThatCannotStartFailThePage) {
  const DbPath model = DbPath::from((*home / "models" / "nomic-embed-text-v1.5").string());
  auto manifest = models::model::ModelManifest::read(model);
  ASSERT_TRUE(manifest);
  // Opened before the stack size changes, so that whatever threads opening a session needs can
  // still start.
  std::vector<bulk_embed::Session> sessions;
  for (int i = 0; i < 2; ++i) {
    auto opened = bulk_embed::open_session(model, *manifest, models::embed_onnx::OnnxOptions::for_model(*manifest));
    ASSERT_TRUE(opened);
    sessions.push_back(std::move(*opened));
  }
  const std::vector<PageRow> page = {{1, "the cat"}, {2, "a dog"}, {3, "sat"}};
  // New threads ask for a stack larger than the address space, so none starts.
  pthread_attr_t saved, huge;
  ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(::pthread_attr_init(&huge), 0);
  // 2^50 bytes is one pebibyte, more than a process can map, so creating a thread with the default
  // attributes fails.
  ASSERT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  const auto failed = bulk_embed::embed_page(sessions, page, "");
  // Put back before the first check on the result, because a failed ASSERT returns at once and
  // would leave the process unable to start threads.
  ASSERT_EQ(::pthread_setattr_default_np(&saved), 0);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&saved);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "embed: an embedding thread stopped unexpectedly");
  // With threads again, the same sessions embed the page.
  const auto embedded = bulk_embed::embed_page(sessions, page, "");
  ASSERT_TRUE(embedded.has_value()) << embedded.error();
  // Results are indexed by position in the page, so entry 2 belongs to the row with id 3.
  EXPECT_EQ((*embedded)[2]->vector.size(), search::testing::kTinyDims);
}

TEST_F(Embed, APoisonedPoolKeepsNothingAndTheCommandGoesOn) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, \"bo\"\"dy\" TEXT, v BLOB);"
       "INSERT INTO t(\"bo\"\"dy\") VALUES ('the cat'), ('a dog'), ('sat')");
  // The pool stays unusable for the rest of the process: checked in a child.
  const auto poisoned_run = [&]() -> std::string {
    const std::string key = "cpu|-|16";
    // One session is put in first, so the empty take below proves a refusal and not merely an
    // empty pool.
    bulk_embed::SessionPool::give_back(key, std::vector<bulk_embed::Session>(1));
    const std::size_t kept = bulk_embed::SessionPool::kept(key);
    bulk_embed::SessionPool::mark_unusable();
    if (!bulk_embed::SessionPool::take(key, 2).empty()) return "a take found sessions";
    bulk_embed::SessionPool::give_back(key, std::vector<bulk_embed::Session>(2));
    if (bulk_embed::SessionPool::kept(key) != kept) return "a give-back was kept";
    CommandResult result = embed(on("t", {{"sessions", Json::integer(2)}}));
    if (!result) return "the command failed: " + result.error().message;
    if (field(*result, "embedded") != "3") return "embedded " + field(*result, "embedded");
    if (one("SELECT count(*) FROM t WHERE v = embed(\"bo\"\"dy\")") != "3") return "other vectors";
    // The count has stayed the same since the pool was marked: the run opened its own sessions and
    // none of them was added.
    if (bulk_embed::SessionPool::kept(key) != kept) return "the run's sessions were kept";
    return "";
  };
  // The child gets a copy of the database and the pool, so marking its pool unusable leaves the
  // parent's as it was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string wrong = poisoned_run();
    if (!wrong.empty()) std::fprintf(stderr, "poisoned pool: %s\n", wrong.c_str());
    // Ends the child without running exit handlers or static destructors, and without returning
    // into the test runner, which would otherwise run the remaining tests twice.
    std::_Exit(wrong.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  // This process's pool still keeps what it is given.
  bulk_embed::SessionPool::give_back("cpu|-|1", std::vector<bulk_embed::Session>(1));
  EXPECT_EQ(bulk_embed::SessionPool::kept("cpu|-|1"), 1u);
  // Taken out again so that this empty session does not stay in the pool for a later run.
  EXPECT_EQ(bulk_embed::SessionPool::take("cpu|-|1", 1).size(), 1u);
}

}  // namespace
}  // namespace qv::cli
