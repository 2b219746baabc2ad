#pragma once
// A temporary home whose models directory holds the model layer's tiny test
// models under the embedder's and the reranker's names, with a tokenizer and
// the embedder's manifest at the tiny model's width.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "models/model/manifest.h"
#include "search/testing/tiny_embedder.h"

namespace qv::search::testing {

// A home (under the temporary directory, named by `which` and the process)
// holding `embedder` and `reranker` from `models` (an empty name leaves that
// model out), each with `tokenizer`.
inline std::filesystem::path make_home(const std::filesystem::path& models, const std::string& which,
                                       const std::string& embedder, const std::string& reranker,
                                       const std::string& tokenizer) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("qv_search_models_" + which + "_" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (auto [name, model] : {std::pair{std::string("nomic-embed-text-v1.5"), embedder},
                             std::pair{std::string("gte-reranker-modernbert-base"), reranker}}) {
    if (model.empty()) continue;
    const fs::path d = home / "models" / name;
    fs::create_directories(d);
    fs::copy_file(models / model, d / "model.onnx");
    std::ofstream(d / "tokenizer.json") << tokenizer;
    if (name == "nomic-embed-text-v1.5") {
      // The built-in manifest with the tiny model's width.
      models::model::ModelManifest m = models::model::ModelManifest::nomic_v1_5();
      m.dims = kTinyDims;
      m.mrl_widths = {kTinyDims};
      EXPECT_TRUE(m.write(DbPath::from(d.string())));
    }
  }
  fs::create_directories(home);
  return home;
}

struct Child {
  int status = -1;
  std::string output;
};

// This test program again in a child, running only the tests `filter`
// selects, with the ONNX Runtime at `runtime`, none of the model settings of
// this process's environment, and `env` set: its exit status and output.
inline Child run_self(const std::string& filter, const std::string& runtime,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  int fd[2];
  EXPECT_EQ(::pipe(fd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd[1], 1);
    ::dup2(fd[1], 2);
    ::close(fd[0]);
    // The child runs the one test it is given, whatever shard its parent runs.
    for (const char* k : {"QUORVANDEL_ONNX_DIR", "QUORVANDEL_MODEL_ROOTS", "QUORVANDEL_EMBED_DEVICE", "GTEST_SHARD_INDEX",
                          "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"})
      ::unsetenv(k);
    ::setenv("ORT_DYLIB_PATH", runtime.c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string selected = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "child", selected.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd[1]);
  Child c;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd[0], buf, sizeof buf)) > 0) c.output.append(buf, static_cast<std::size_t>(n));
  ::close(fd[0]);
  ::waitpid(pid, &c.status, 0);
  return c;
}

}  // namespace qv::search::testing
