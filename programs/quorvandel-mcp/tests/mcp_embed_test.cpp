// The embed and setup-embeddings tools through both programs that serve:
// calls in one server reuse the sessions an earlier call pooled, and a
// read-only server refuses both before anything runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "search/testing/tiny_embedder.h"
#include "serving_forms.h"

namespace {

namespace fs = std::filesystem;
using qv::front::testing::Child;
using qv::front::testing::Finished;
using qv::front::testing::Launch;
using namespace std::chrono_literals;

using qv::mcp::testing::Form;
using qv::mcp::testing::forms;

// Ends in a line feed, so call lines can follow it directly, whether they are appended to the
// input or written later.
const std::string kStart = qv::mcp::testing::kInit + "\n" + qv::mcp::testing::kInitialized + "\n";

// Neither `tool` nor `arguments` is escaped, so `arguments` must already be JSON text. The closing
// line feed completes the request, and calls can be joined end to end.
std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

// The reply line of request `id`, or "" when there is none.
std::string reply_of(const std::string& out, int id) {
  // The comma after the number makes the match exact: looking for id 1 does not stop at the reply
  // to id 10.
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
  const std::size_t at = out.find(head);
  if (at == std::string::npos) return "";
  // When the reply has no line feed, the length wraps to a huge number and substr cuts it back to
  // the rest of the output.
  return out.substr(at, out.find('\n', at) - at);
}

// Each test gets a new directory with a tiny model and a four-row table, and runs once for each
// serving form. The tests change the model and the table, so nothing in the directory is shared
// between them.
class McpEmbed : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(QV_TEST_ORT_LIBRARY)) << "scripts/setup.sh fetches ONNX Runtime to " << QV_TEST_ORT_LIBRARY;
    // The process id keeps test processes that run at the same time apart; a directory left behind
    // under the same id is cleared first.
    dir = fs::temp_directory_path() / ("qv_mcp_embed_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    model = dir / "home" / "models" / "nomic-embed-text-v1.5";
    qv::search::testing::write_tiny_embedder(model, fs::path(QV_TEST_MODELS_DIR) / "tokens.onnx");
    db = (dir / "e.tvb").string();
    // The main program fills the table even when the test serves through the other one. One of the
    // four bodies is NULL, which gives three rows to embed and one to skip; v starts out NULL in
    // all of them.
    const Finished done = qv::front::testing::run(
        launch({"--db", db, "batch",
                "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, v BLOB);"
                "INSERT INTO t(body) VALUES ('the cat sat'), (NULL), ('a dog'), ('the mat')"},
               false));
    ASSERT_EQ(done.status, 0) << done.err;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The server of this form with `args`, or the main program with them.
  Launch launch(std::vector<std::string> args, bool served = true) const {
    Launch l;
    l.program = served ? GetParam().program : std::string(QV_QUORVANDEL);
    // The form's own words come before `args`, because the main program needs its "mcp" ahead of
    // the server's options.
    if (served) l.args = GetParam().words;
    l.args.insert(l.args.end(), args.begin(), args.end());
    // The home directory is the one the tiny model was written under. Both hosts name a loopback
    // port, so a download cannot reach an outside server.
    l.env = {{"QUORVANDEL_HOME", (dir / "home").string()},
             {"ORT_DYLIB_PATH", QV_TEST_ORT_LIBRARY},
             {"QUORVANDEL_RUNTIME_HOST", "http://127.0.0.1:9"},
             {"QUORVANDEL_MODEL_HOST", "http://127.0.0.1:9"}};
    // Settings from the shell that runs the tests would otherwise choose another database, key,
    // model place, device or thread count.
    l.unset = {"QUORVANDEL_DB", "QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE", "QUORVANDEL_ONNX_DIR",
               "QUORVANDEL_MODEL_ROOTS", "QUORVANDEL_EMBED_DEVICE", "QUORVANDEL_EMBED_THREADS"};
    return l;
  }

  fs::path dir, model;
  std::string db;
};

TEST_P(McpEmbed, ALaterCallReusesThePooledSessions) {
  Launch served = launch({"--db", db});
  served.input = kStart;
  // The input stays open after the opening requests, since each later call is written only once
  // the one before it has been answered.
  served.hold_input = true;
  Child server(served);
  const std::string embed = R"({"table":"t","text":"body","vector":"v","sessions":2,"all":true})";
  ASSERT_TRUE(server.write_input(call(1, "quorvandel_embed", embed)));
  // The tokenizer may be overwritten only after this reply, when the first call has loaded its two
  // sessions. A failed tool call is a "result" as well, so the wait alone does not prove success;
  // the checks at the end do.
  ASSERT_TRUE(server.wait_for_output(R"("id":1,"result")", 60s));
  // From here on a new session cannot load the tokenizer: only the two the
  // first call pooled can embed.
  std::ofstream(model / "tokenizer.json", std::ios::trunc) << "not a tokenizer";
  ASSERT_TRUE(server.write_input(call(2, "embed", embed)));
  ASSERT_TRUE(server.wait_for_output(R"("id":2,"result")", 60s));
  // Three sessions are one more than the pool holds, so this call has to load a new one and meets
  // the broken tokenizer. That shows the file really was unusable while call 2 succeeded.
  ASSERT_TRUE(server.write_input(
      call(3, "embed", R"({"table":"t","text":"body","vector":"v","sessions":3,"all":true})")));
  ASSERT_TRUE(server.wait_for_output(R"("id":3,"result")", 60s));
  server.close_input();
  const Finished done = server.finish();
  EXPECT_EQ(done.status, 0) << done.err;
  for (const int id : {1, 2}) {
    const std::string reply = reply_of(done.out, id);
    EXPECT_NE(reply.find(R"("text":"embedded 3 rows in )"), std::string::npos) << reply;
    EXPECT_NE(reply.find("on cpu with 2 sessions. 1 skipped because the text was NULL or empty."), std::string::npos)
        << reply;
    EXPECT_TRUE(reply.ends_with(R"("isError":false}})")) << reply;
  }
  const std::string third = reply_of(done.out, 3);
  EXPECT_NE(third.find(R"("text":"Error [invalid_state]: embed: loading )" + (model / "tokenizer.json").string() +
                       ": "),
            std::string::npos)
      << third;
  EXPECT_TRUE(third.ends_with(R"("isError":true}})")) << third;
}

// Setup is refused even when it only asks for the status, as the third call does.
TEST_P(McpEmbed, AReadOnlyServerRefusesEmbedAndSetup) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"quorvandel_embed", R"({"table":"t","text":"body","vector":"v"})"},
      {"quorvandel_setup_embeddings", R"({"component":"all"})"},
      {"setup-embeddings", R"({"status":true})"},
  };
  Launch served = launch({"--readonly", "--db", db});
  served.input = kStart;
  // Ids start at 1 because the initialize request already uses 0.
  for (std::size_t i = 0; i < calls.size(); ++i) served.input += call(static_cast<int>(i + 1), calls[i].first, calls[i].second);
  const Finished done = qv::front::testing::run(served);
  EXPECT_EQ(done.status, 0) << done.err;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The message names the command, not the tool name that was called: both spellings of the
    // setup tool give "setup-embeddings".
    const std::string command = i == 0 ? "embed" : "setup-embeddings";
    EXPECT_EQ(reply_of(done.out, static_cast<int>(i + 1)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                  R"(,"result":{"content":[{"type":"text","text":"Error [readonly]: ')" + command +
                  R"(' changes the database, and this is read only."}],"isError":true}})");
  }
  // Nothing was written, and nothing was installed.
  EXPECT_FALSE(fs::exists(dir / "home" / "runtime"));
  const Finished vectors =
      qv::front::testing::run(launch({"--db", db, "query", "SELECT count(*) AS n FROM t WHERE v IS NOT NULL"}, false));
  // The output is a header, a rule and the count; 0 means no row received a vector.
  EXPECT_EQ(vectors.out, "n\n-\n0\n") << vectors.err;
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, McpEmbed, ::testing::ValuesIn(forms()), qv::mcp::testing::form_name);

}  // namespace
