// The migration program as a process: how its words are read, which mode
// they choose, the usage lines, and what each mode prints and returns.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "migration_program.h"
#include "process.h"
#include "temp_dir.h"
#include "remote/connection_url.h"
#include "remote/server_migration.h"
#include "remote/testing/servers.h"

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;
using front::testing::Finished;
using front::testing::Launch;

// Both password variables are listed in unset so that a password in the environment of the test
// run does not decide a result; a test that needs one hands it in through env.
Finished run_program(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Launch launch;
  launch.program = QV_MIGRATE;
  launch.args = std::move(args);
  launch.env = std::move(env);
  launch.unset = {"PGPASSWORD", "MYSQL_PWD"};
  return front::testing::run(launch);
}

std::string line(std::string_view text) { return std::string(text) + "\n"; }

// The newline that ends the text adds no empty entry, so a size of 1 means one line of output, and
// empty output gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}


class MigrateProgram : public testing::TempDirTest {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
};

// The three readers each get the same words and have to agree on which of them are options, which
// are option values and which are left over as positionals.
TEST(MigrateWords, ModeBatchAndPositionals) {
  using Args = std::vector<std::string>;
  // The source is the URL in Server mode, the file in Sqlite mode and empty in Index mode, where
  // the source directory is simply the first positional.
  struct Case {
    Args args;
    Mode mode;
    std::string source;
    Args positionals;
    std::uint64_t batch;
  };
  // An option takes the next word whatever it looks like: in the fifth case the URL is the word
  // --batch, and the batch stays 10000 although --batch 0 comes later. An option that ends the
  // line has no value, so a trailing --from leaves Index mode. With both sources given, --from
  // wins and the --sqlite-file pair still does not count as positionals. A batch of 0 is raised to
  // 1 and +7 reads as 7, while -5, x, a bare + and 18446744073709551616, one past the 64-bit
  // range, fall back to 10000.
  const std::vector<Case> cases = {
      {{"--from", "pg://x", "d"}, Mode::Server, "pg://x", {"d"}, 10000},
      {{"a", "b", "--from"}, Mode::Index, "", {"a", "b"}, 10000},
      {{"--sqlite-file", "s.db", "--from", "u", "d"}, Mode::Server, "u", {"d"}, 10000},
      {{"d", "--sqlite-file", "s.db"}, Mode::Sqlite, "s.db", {"d"}, 10000},
      {{"--from", "--batch", "d", "--batch", "0"}, Mode::Server, "--batch", {"d"}, 10000},
      {{"d", "--batch", "0"}, Mode::Index, "", {"d"}, 1},
      {{"d", "--batch", "+7"}, Mode::Index, "", {"d"}, 7},
      {{"d", "--batch", "-5"}, Mode::Index, "", {"d"}, 10000},
      {{"d", "--batch", "x"}, Mode::Index, "", {"d"}, 10000},
      {{"d", "--batch", "+"}, Mode::Index, "", {"d"}, 10000},
      {{"d", "--batch", "18446744073709551615"}, Mode::Index, "", {"d"}, 18446744073709551615ull},
      {{"d", "--batch", "18446744073709551616"}, Mode::Index, "", {"d"}, 10000},
      {{"d", "--batch"}, Mode::Index, "", {"d"}, 10000},
      {{"--force", "-", "-x", "--no-publish", "e", "f"}, Mode::Index, "", {"-", "-x", "e", "f"}, 10000},
      {{"--", "a"}, Mode::Index, "", {"a"}, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto choice = choose_mode(c.args);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(positionals(c.args), c.positionals);
    EXPECT_EQ(batch_size(c.args), c.batch);
  }
}

TEST_F(MigrateProgram, RefusedCommandLinesPrintOneUsageLine) {
  const std::string server = line("usage: quorvandel-migrate --from <postgres://…|mysql://…> <destination.tvb> [--batch N]");
  const std::string sqlite = line("usage: quorvandel-migrate --sqlite-file <source.db> <destination.tvb>");
  // The space before the newline is part of the expected text, since standard error is compared
  // whole.
  const std::string index = line("usage: quorvandel-migrate <source-index-dir> <destination.db> [--no-publish] ");
  // The mode is chosen before the words are counted, so each refusal shows the usage of its own
  // mode. In the fifth case --batch swallows dest as its value, which leaves no destination. The
  // last two have enough words but are refused because one of them is not valid UTF-8.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, index},
      {{"only-one"}, index},
      {{"--force", "--no-publish", "one"}, index},
      {{"--from", "postgres://u@127.0.0.1/qv"}, server},
      {{"--from", "postgres://u@127.0.0.1/qv", "--batch", "dest"}, server},
      {{"--sqlite-file", "s.db"}, sqlite},
      {{"--sqlite-file", "s.db", "--no-publish"}, sqlite},
      {{"--sqlite-file", "s.db", "\xff.db"}, sqlite},
      {{"a\xc0\x80", "b"}, index},
  };
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto done = run_program(args);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, usage);
  }
}

TEST_F(MigrateProgram, AUrlThatDoesNotParseIsItsErrorAlone) {
  // "--from --batch": the URL is the word --batch itself.
  for (const std::string url : {"--batch", "ftp://host/db"}) {
    // The expected message comes from parsing the same text here, so the test follows the parser's
    // wording instead of holding a copy of it.
    auto parsed = remote::ConnectionUrl::parse(url);
    ASSERT_FALSE(parsed);
    auto done = run_program({"--from", url, at("d.tvb"), "--batch", "5"});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, line(remote::error_text(parsed.error())));
  }
  // Both URLs are refused before a destination file is created.
  EXPECT_FALSE(fs::exists(dir_ / "d.tvb"));
}

TEST_F(MigrateProgram, SqliteFileIsPublishedWithItsCounts) {
  const std::string source = at("source.db");
  {
    // The inner scope destroys the oracle's database object before the program opens the same
    // file.
    oracle::Database db(source);
    // Three rows in t and two in u make the 5 rows of the first output line; between them they
    // hold integers, texts, a null, a real and a blob.
    ASSERT_TRUE(db.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES (1,'x'),(2,'y'),(3,NULL);"
                           "CREATE TABLE u(c); INSERT INTO u VALUES (1.5),(x'00ff');")
                    .ok());
  }
  const std::string destination = at("dest.tvb");
  // The two flags belong to no value and are not positionals, so the destination is still found
  // between them. --no-publish does not hold the file back in this mode: the run has to end with
  // its published line.
  auto done = run_program({"--no-publish", destination, "--sqlite-file", source, "--force"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  auto printed = lines_of(done.out);
  // The least a good run prints is the counts, one check and the published line.
  ASSERT_GE(printed.size(), 3u) << done.out;
  EXPECT_EQ(printed.front(), "2 tables, 5 rows");
  // The bound leaves out the last line, which is the published one.
  for (std::size_t i = 1; i + 1 < printed.size(); ++i) EXPECT_TRUE(printed[i].starts_with("  pass ")) << printed[i];
  EXPECT_EQ(printed.back(), "published: " + destination);
  EXPECT_TRUE(fs::exists(destination));

  // The destination now exists: the migration's own error, one line, nothing else.
  auto again = run_program({"--sqlite-file", source, destination});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(lines_of(again.err).size(), 1u) << again.err;
  EXPECT_FALSE(again.err.starts_with("usage:")) << again.err;

  // An absent source has to fail without leaving a destination behind.
  auto missing = run_program({"--sqlite-file", at("absent.db"), at("other.tvb")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(lines_of(missing.err).size(), 1u) << missing.err;
  EXPECT_FALSE(fs::exists(dir_ / "other.tvb"));
}

// The server road: every check line, the published line or the staging
// line on standard error.
void expect_server_run(const Finished& done, const std::string& destination, const std::set<std::string>& failing) {
  // The failing set names the checks that are allowed to fail, and an empty set means the run has
  // to publish. The output is read in order: the source and destination, the counts, the checks,
  // the parts not carried over, and on success the published line.
  auto printed = lines_of(done.out);
  ASSERT_GE(printed.size(), 3u) << done.out << done.err;
  EXPECT_TRUE(printed[0].ends_with(" -> " + destination)) << printed[0];
  EXPECT_EQ(printed[0].find("pw-"), std::string::npos) << printed[0];
  EXPECT_NE(printed[1].find(" tables, "), std::string::npos) << printed[1];
  EXPECT_TRUE(printed[1].ends_with(" rows")) << printed[1];
  bool saw_failure = false;
  std::size_t i = 2;
  for (; i < printed.size() && (printed[i].starts_with("  pass ") || printed[i].starts_with("  FAIL ")); ++i) {
    if (printed[i].starts_with("  FAIL ")) {
      // The name starts at 7, the length of the FAIL prefix with its spaces, and runs to the next
      // space, so "  FAIL digest.kinds ..." gives digest.kinds.
      const std::string name = printed[i].substr(7, printed[i].find(' ', 7) - 7);
      EXPECT_TRUE(failing.contains(name)) << printed[i];
      // One failure from the set is enough; a listed check that passes is accepted too.
      saw_failure = true;
    }
  }
  // The index moves past 2 only if at least one check line was printed.
  EXPECT_GT(i, 2u);
  // On success the last line is the published one and is kept out of this loop; after a failed
  // check every remaining line has to be a not carried line.
  for (; i + (failing.empty() ? 1 : 0) < printed.size(); ++i) {
    EXPECT_TRUE(printed[i].starts_with("  not carried: ")) << printed[i];
  }
  if (failing.empty()) {
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(printed.back(), "published: " + destination);
    EXPECT_EQ(done.err, "");
    EXPECT_TRUE(fs::exists(destination));
  } else {
    EXPECT_TRUE(saw_failure);
    EXPECT_EQ(done.status, 1);
    // After a failure the staging file is kept and named on standard error, while the destination
    // itself must not exist.
    EXPECT_EQ(done.err, line("verification failed; nothing was published. the staging file is at " +
                             remote::path_text(remote::staging_path(destination))));
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_F(MigrateProgram, PostgresPublishedAndAFailedCheck) {
  auto& servers = remote::testing::RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  // The database is created by a call of its own, because the table below has to be made from
  // inside it.
  ASSERT_EQ(servers.postgres_sql(pg->tls_socket_dir, pg->tls_port, "CREATE DATABASE negzero;", "postgres"), 0);
  // The quotes around -0 matter: without them PostgreSQL reads an integer zero with a minus in
  // front, and the sign is lost before it reaches the float8 column. The grant lets the user the
  // program logs in as read the table.
  ASSERT_EQ(servers.postgres_sql(pg->tls_socket_dir, pg->tls_port,
                                 "CREATE TABLE negzero (f float8); INSERT INTO negzero VALUES ('-0'), (1.5);"
                                 "GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC;",
                                 "negzero"),
            0);
  // The URL carries a user but no password; that comes from PGPASSWORD in the environment of each
  // run.
  const std::string base = "postgres://scram_user@127.0.0.1:" + std::to_string(pg->tls_port);
  const std::map<std::string, std::string> password = {{"PGPASSWORD", std::string(remote::testing::kPgScramPassword)}};
  // A numeric of 33 digits fits neither an integer nor a REAL: kinds is
  // reported and nothing is published.
  expect_server_run(run_program({"--batch", "7", "--from", base + "/qv", at("qv.tvb")}, password), at("qv.tvb"),
                    {"values.kinds", "digest.kinds"});
  // -0.0 comes back as 0.0 and fails its digest: nothing is published.
  expect_server_run(run_program({"--from", base + "/negzero", at("neg.tvb"), "--batch", "0"}, password), at("neg.tvb"),
                    {"digest.negzero"});
  // A wrong password is the server's refusal, one line.
  auto refused = run_program({"--from", base + "/qv", at("refused.tvb")}, {{"PGPASSWORD", "wrong"}});
  // A refused login ends the run before anything reaches standard output or a destination file is
  // made.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "refused.tvb"));
}

TEST_F(MigrateProgram, MariadbValuesThatWouldChangeAreNotPublished) {
  auto& servers = remote::testing::RemoteServers::get();
  const auto* db = servers.mariadb();
  ASSERT_NE(db, nullptr) << servers.failure();
  const std::string url = "mysql://native@127.0.0.1:" + std::to_string(db->tls_port) + "/qv";
  // The file named by --sqlite-file is never created here, so the run gets as far as its checks
  // only because --from takes precedence. The batch +3 is read as 3.
  auto done = run_program({"--sqlite-file", "ignored.db", "--from", url, at("my.tvb"), "--batch", "+3"},
                          {{"MYSQL_PWD", std::string(remote::testing::kMysqlNativePassword)}});
  // A bigint unsigned past the signed range is reported and not published.
  expect_server_run(done, at("my.tvb"), {"values.kinds", "digest.kinds"});
}

}  // namespace
}  // namespace qv::migrate_program
