// The migrate command through the built program: a SQLite file written by
// the sqlite3 program, in text and JSON, where the source comes from (the
// argument, QUORVANDEL_SOURCE_URL, one line of standard input), the
// refusals, --root, and that no output shows a URL's password.

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    Launch make;
    make.program = "/usr/bin/sqlite3";
    make.args = {dir_.file("src.db")};
    make.input =
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two');"
        "PRAGMA user_version = 3;";
    ASSERT_EQ(run(make).status, 0);
    make.args = {dir_.file("bare.db")};
    make.input = "CREATE VIRTUAL TABLE docs USING fts5(body, content='');";
    ASSERT_EQ(run(make).status, 0);
  }
  Finished migrate(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   std::string input = "") {
    args.insert(args.begin(), "migrate");
    Launch launch = quorvandel(std::move(args), dir_);
    launch.unset.push_back("QUORVANDEL_SOURCE_URL");
    launch.env = std::move(env);
    launch.input = std::move(input);
    return run(launch);
  }
  ScratchDir dir_;
};

TEST_F(Migrate, SqliteFileInTextAndJson) {
  const Finished text = migrate({"src.db", "--destination", "out.tvb"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "imported src.db into out.tvb\n");
  EXPECT_TRUE(fs::exists(dir_.file("out.tvb")));
  const Finished json = migrate({"src.db", "--destination", "out2.tvb", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  Launch keys;
  keys.program = "/usr/bin/python3";
  keys.args = {"-c",
               "import json, sys\n"
               "d = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
               "print([k for k, _ in d][10:])\n"
               "v = dict(d)\n"
               "print(dict(v['checks'][-1]))"};
  keys.input = json.out;
  EXPECT_EQ(run(keys).out,
            "['destination', 'checks', 'text']\n"
            "{'name': 'pragma.user_version', 'passed': True, 'detail': '3 carried from the source'}\n")
      << json.out;
  const Finished query = run_quorvandel({"--db", dir_.file("out.tvb"), "query", "SELECT b FROM t ORDER BY a"}, dir_);
  EXPECT_NE(query.out.find("two"), std::string::npos) << query.out;
}

TEST_F(Migrate, FailuresAndTheirStatuses) {
  ASSERT_EQ(migrate({"src.db", "--destination", "taken.tvb"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--destination", "m.tvb"}, 1,
       "Error [invalid_state]: migrate needs a source: a database file, or a postgres:// or mysql:// URL. Pass it as "
       "the first argument, set QUORVANDEL_SOURCE_URL, or pass '-' to read one line from standard input.\n"},
      {{"nowhere.db", "--destination", "m.tvb"}, 1, "Error [not_found]: there is no \"nowhere.db\" to migrate from.\n"},
      {{"src.db", "--destination", "taken.tvb"}, 1,
       "Error [invalid_state]: \"taken.tvb\" already exists. This tool never overwrites.\n"},
      {{"src.db", "--destination", "m.tvb", "--kind", "index"}, 3,
       "Error [unsupported]: the retrieval-index migration runs in quorvandel-migrate, which links the retrieval "
       "engine. Run: quorvandel-migrate <source-index-dir> <destination.db>\n  not built yet: migrate --kind index\n"},
      {{"src.db", "--destination", "m.tvb", "--kind", "Postgres"}, 1,
       "Error [invalid_state]: 'Postgres' is not a migration kind. Use sqlite, postgres, mysql or index.\n"},
      {{"bare.db", "--destination", "m.tvb"}, 1,
       "Error [corrupt]: m.tvb was not published: carried.docs: docs keeps no content table, so its text is not in "
       "this file to carry\n"},
      // A URL that does not parse is a URL all the same: its fault is the failure, its password never shown.
      {{"postgres://u:secret@h", "--destination", "m.tvb"}, 1,
       "Error [invalid_state]: the postgres URL names no database; write it after the host, as postgres://"},
      {{"postgres://u:secret@h/db", "--destination", "m.tvb", "--kind", "sqlite"}, 1,
       "Error [invalid_state]: 'sqlite' migrates a file, and the source postgres://u:***@h:5432/db is a connection URL."},
      {{"postgres://u:secret@db.example/db?sslmode=disable", "--destination", "m.tvb"}, 1,
       "Error [invalid_state]: sslmode=disable would send this migration's credentials"},
      {{"postgres://u:secret@127.0.0.1:1/db", "--destination", "m.tvb"}, 1,
       "Error [io]: 127.0.0.1:1 could not be reached: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished got = migrate(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err.substr(0, c.err.size()), c.err) << got.err;
    EXPECT_EQ(got.err.find("secret"), std::string::npos);
    EXPECT_EQ(got.out, "");
    auto json_args = c.args;
    json_args.push_back("--json");
    const Finished json = migrate(json_args);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.out.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_.file("m.tvb")));
  EXPECT_TRUE(fs::exists(dir_.file(".m.tvb.staging")));  // the unpublished carry stays for a look
}

TEST_F(Migrate, SourceFromTheEnvironmentOrStandardInput) {
  // "-" yields to the variable; blanks only count as unset.
  Finished got = migrate({"-", "--destination", "a.tvb"}, {{"QUORVANDEL_SOURCE_URL", "src.db"}}, "nowhere.db\n");
  EXPECT_EQ(got.status, 0) << got.err;
  got = migrate({"--destination", "b.tvb"}, {{"QUORVANDEL_SOURCE_URL", " \t "}});
  EXPECT_NE(got.err.find("migrate needs a source"), std::string::npos) << got.err;
  got = migrate({"-", "--destination", "c.tvb"}, {}, "src.db\r\n");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(fs::exists(dir_.file("c.tvb")));
  got = migrate({"-", "--destination", "d.tvb"}, {}, "\r\n");
  EXPECT_EQ(got.err, "Error [invalid_state]: standard input held no source. Write the file path or the connection URL "
                     "on one line.\n");
  got = migrate({"-", "--destination", "e.tvb"}, {}, " src.db \n");
  EXPECT_EQ(got.err, "Error [not_found]: there is no \" src.db \" to migrate from.\n");
}

TEST_F(Migrate, ConfinedUnderRoot) {
  fs::create_directories(dir_.path() / "root");
  fs::copy_file(dir_.file("src.db"), dir_.path() / "root" / "src.db");
  const std::string root = (dir_.path() / "root").string();
  auto confined = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), {"--root", root});
    return migrate(std::move(args), {}, std::move(input));
  };
  Finished got = confined({root + "/src.db", "--destination", root + "/out.tvb"});
  EXPECT_EQ(got.status, 0) << got.err;
  got = confined({dir_.file("src.db"), "--destination", root + "/x.tvb"});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.err.find("Error [outside_root]: "), std::string::npos) << got.err;
  got = confined({"-", "--destination", root + "/y.tvb"}, "src.db\n");
  EXPECT_EQ(got.err,
            "Error [invalid_state]: this surface is confined to a directory with --root, and '-' reads the source from "
            "standard input, which such a surface does not have to itself. Set QUORVANDEL_SOURCE_URL instead.\n");
  got = confined({"postgres://u:secret@h/db", "--destination", root + "/z.tvb"});
  EXPECT_EQ(got.err,
            "Error [invalid_state]: this surface is confined to a directory with --root, and a migration from a server "
            "reaches a host and a port rather than a path. Run it from an unconfined command line.\n");
}

}  // namespace
}  // namespace qv::front::testing
