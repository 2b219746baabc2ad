// The migrate command's own pieces: the JSON arrays, the error conversion,
// the line-end trim, a SQLite migration's failed checks joined into one
// error, and standard input that carries a server's requests.
#include <gtest/gtest.h>

#include "base/testing/sqlite_oracle.h"
#include "cli/handlers.h"
#include "cli/migrate_output.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

using testing::TempDir;

// One element of each type fixes the key names and their order in the JSON arrays, since the
// comparison is on the whole compact text.
TEST(MigrateOutput, ArraysErrorsAndLineEnds) {
  std::vector<remote::MigrationCheck> checks = {{"count.t", true, "2 rows"}};
  EXPECT_EQ(checks_json(checks).compact(), "[{\"name\":\"count.t\",\"passed\":true,\"detail\":\"2 rows\"}]");
  std::vector<remote::MigratedTable> tables = {{"public.t", "t", 12, "ab"}};
  EXPECT_EQ(tables_json(tables).compact(), "[{\"source\":\"public.t\",\"destination\":\"t\",\"rows\":12,\"digest\":\"ab\"}]");
  std::vector<remote::SourceObject> objects = {{"view", "v"}};
  EXPECT_EQ(objects_json(objects).compact(), "[{\"kind\":\"view\",\"name\":\"v\"}]");
  // With nothing to report the result is still an array, so a reader of the JSON can loop over it
  // without testing for null.
  EXPECT_EQ(checks_json({}).compact(), "[]");

  // The detail, when one is set, replaces the standard text of the code. Without it, the same code
  // gives SQLite's own wording, as the second DbError shows.
  DbError protocol(code::kCorrupt);
  protocol.context_mut().detail = "the server closed the connection";
  EXPECT_EQ(error_message(protocol).message, "the server closed the connection");
  EXPECT_EQ(error_message(protocol).kind, ErrorKind::Io);
  EXPECT_EQ(error_message(DbError(code::kCorrupt)).message, "database disk image is malformed");
  EXPECT_FALSE(error_message(protocol).feature);

  // Carriage returns and newlines go from the end in whatever mix they come: "a\nb\n\r\n\r" loses
  // four characters and keeps its inner newline. Spaces stay, and a text made of line ends alone
  // becomes empty.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a.db\r\n", "a.db"}, {"a\nb\n\r\n\r", "a\nb"}, {"\r\n\n", ""}, {" a ", " a "}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(trim_line_end(c.in), c.out);
}

TEST(MigrateOutput, FailedChecksJoinInOrder) {
  TempDir dir;
  {
    // The inner scope closes the source database before the migration opens the same file.
    oracle::Database db(dir.file("src.db"));
    // Each table fails for a reason of its own: an fts5 table with content='' does not store its
    // text, and rtree is a module the engine cannot rebuild. Two failures are needed to see the ";
    // " between them.
    ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE a USING fts5(x, content=''); CREATE VIRTUAL TABLE b USING rtree(id, x0, x1);").ok());
  }
  auto result = migrate_sqlite_output(dir.file("src.db"), dir.file("out.tvb"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Corrupt);
  EXPECT_EQ(result.error().message,
            dir.file("out.tvb") +
                " was not published: carried.a: a keeps no content table, so its text is not in this file to carry; "
                "carried.b: b uses the rtree module, whose storage is SQLite's own; this engine has no content table to "
                "rebuild it from");
}

TEST(MigrateCommand, StandardInputOfAServerIsNeverRead) {
  TempDir dir;
  Shell shell = std::move(*Shell::open(":memory:", false));
  // This marks the shell as a server's, whose standard input must not be consumed. The variable
  // cleared next is the other way to name a source.
  shell.stdin_is_callers = false;
  ::unsetenv("QUORVANDEL_SOURCE_URL");
  auto refused = handle_migrate(shell, {{"source", Json::text("-")}, {"destination", Json::text(dir.file("m.tvb"))}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidState);
  EXPECT_EQ(refused.error().message,
            "standard input carries this server's requests, so '-' cannot read the source from it. Set "
            "QUORVANDEL_SOURCE_URL instead.");
  // The source is still "-", yet the message is about the destination, so that argument is checked
  // before standard input is refused.
  auto missing = handle_migrate(shell, {{"source", Json::text("-")}});
  EXPECT_EQ(missing.error().message, "'destination' is required.");
}

}  // namespace
}  // namespace qv::cli
