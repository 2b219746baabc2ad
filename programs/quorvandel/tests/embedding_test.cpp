// The embedding setup end to end through the program: a runtime version this
// build pins nothing for, installed from a served release archive of the test
// runtime; then, with a tiny model in the same home, embed() and the embed
// command run on the runtime the install state alone names.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "models/install/install.h"
#include "remote/testing/http_server.h"
#include "search/testing/tiny_embedder.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddingSetup, AnUnpinnedRuntimeInstalledThenEmbedOnIt) {
  ASSERT_TRUE(fs::exists(QV_TEST_ORT_LIBRARY)) << "scripts/setup.sh fetches ONNX Runtime to " << QV_TEST_ORT_LIBRARY;
  ScratchDir dir;
  const std::string home = dir.file("home");
  // A release archive of the test runtime, as the project lays one out.
  const fs::path lib = dir.path() / "tree" / "onnxruntime-linux-x64-7.7.7" / "lib";
  fs::create_directories(lib);
  fs::copy_file(QV_TEST_ORT_LIBRARY, lib / "libonnxruntime.so.7.7.7");
  fs::create_symlink("libonnxruntime.so.7.7.7", lib / "libonnxruntime.so.1");
  const std::string archive = dir.file("onnxruntime-linux-x64-7.7.7.tgz");
  ASSERT_EQ(std::system(("tar -czf '" + archive + "' -C '" + (dir.path() / "tree").string() +
                         "' onnxruntime-linux-x64-7.7.7").c_str()),
            0);
  fs::create_directories(dir.path() / "server");
  remote::testing::HttpTestServer server((dir.path() / "server").string());
  ASSERT_TRUE(server.running());
  server.set_routes(R"({"/microsoft/onnxruntime/releases/download/v7.7.7/onnxruntime-linux-x64-7.7.7.tgz": {"file": ")" +
                    archive + R"("}})");
  const auto with_home = [&](std::vector<std::string> args, bool builtin) {
    Launch launch = quorvandel(std::move(args), dir);
    launch.env = {{"QUORVANDEL_HOME", home},
                  {"QUORVANDEL_RUNTIME_HOST", server.origin()},
                  {"QUORVANDEL_MODEL_HOST", "http://127.0.0.1:9"}};
    if (builtin) launch.env["QUORVANDEL_HTTP"] = "builtin";
    launch.unset.insert(launch.unset.end(), {"QUORVANDEL_ONNX_DIR", "QUORVANDEL_MODEL_ROOTS", "ORT_DYLIB_PATH",
                                             "QUORVANDEL_EMBED_DEVICE", "QUORVANDEL_EMBED_THREADS"});
    if (!builtin) launch.unset.push_back("QUORVANDEL_HTTP");
    return run(launch);
  };
  const Finished installed = with_home({"setup-embeddings", "runtime", "--onnxruntime-version", "7.7.7"}, false);
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string library =
      home + "/runtime/onnxruntime-7.7.7/lib/" + std::string(models::install::kRuntimeLibraryName);
  EXPECT_NE(installed.out.find("ONNX Runtime 7.7.7 -> " + library + "  (digest not pinned in this build)"),
            std::string::npos)
      << installed.out;
  // Again with the built-in client and --force: the same library, replaced.
  const Finished forced = with_home({"setup-embeddings", "runtime", "--onnxruntime-version", "7.7.7", "--force"}, true);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(fs::file_size(library), fs::file_size(QV_TEST_ORT_LIBRARY));

  // The tiny model under the embedder's name, with a manifest of its width.
  search::testing::write_tiny_embedder(fs::path(home) / "models" / "nomic-embed-text-v1.5",
                                       fs::path(QV_TEST_MODELS_DIR) / "tokens.onnx");
  const Finished status = with_home({"setup-embeddings", "--status", "--output", "json"}, false);
  EXPECT_NE(status.out.find("\"ready\": true"), std::string::npos) << status.out << status.err;
  const std::string db = dir.file("e.tvb");
  const Finished made = with_home({"--db", db, "batch",
                                   "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, v BLOB);"
                                   "INSERT INTO t(body) VALUES ('the cat sat'), (NULL), ('a dog')"},
                                  false);
  ASSERT_EQ(made.status, 0) << made.err;
  const Finished embedded =
      with_home({"--db", db, "embed", "--table", "t", "--text", "body", "--vector", "v", "--sessions", "2"}, false);
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  EXPECT_NE(embedded.out.find("embedded 2 rows in "), std::string::npos) << embedded.out;
  const Finished same = with_home(
      {"--db", db, "query", "SELECT count(*) AS n FROM t WHERE v = embed(body) AND length(v) = 24"}, false);
  EXPECT_NE(same.out.find("2"), std::string::npos) << same.out << same.err;
}

}  // namespace
}  // namespace qv::front::testing
