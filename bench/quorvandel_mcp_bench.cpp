// tools/call round trips of the MCP server (`quorvandel mcp`, a "SELECT 1"
// query) beside the MCP SDK's own stdio server serving one tool that answers
// a fixed text, both driven over raw lines from here; and a 10,000-row,
// 6-column query answered as JSON beside sqlite3 -json of it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"

extern char** environ;

namespace {

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The SDK's stdio server with one tool.
const char* kPeer = R"(
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const server = new McpServer({ name: 'peer', version: '1.0.0' });
server.registerTool('fixed', { description: 'a fixed text' }, async () => ({ content: [{ type: 'text', text: '1' }] }));
server.connect(new StdioServerTransport());
)";

class Server {
 public:
  explicit Server(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    send(kInit);
    receive();
    send(kInitialized);
  }
  ~Server() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  void send(const std::string& line) {
    const std::string whole = line + "\n";
    if (::write(to_, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) throw std::runtime_error("write");
  }
  std::string receive() {
    for (;;) {
      if (std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[65536];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the server ended");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

// Seconds per call of the last run of each server, for the ratio.
double quorvandel_per_call = 0;

double round_trips(benchmark::State& state, Server& server, const std::string& arguments) {
  std::int64_t id = 1;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":"tools/call","params":)" + arguments + "}");
    benchmark::DoNotOptimize(server.receive());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
         static_cast<double>(state.iterations());
}

void BM_QuorvandelQuery(benchmark::State& state) {
  Server server({QV_QUORVANDEL, "mcp"});
  quorvandel_per_call = round_trips(state, server, R"({"name":"quorvandel_query","arguments":{"sql":"SELECT 1"}})");
}

void BM_SdkServerFixedTool(benchmark::State& state) {
  // The SDK from the cache scripts/setup.sh fills, unless NODE_PATH says otherwise.
  if (!std::getenv("NODE_PATH") && std::getenv("HOME"))
    ::setenv("NODE_PATH", (std::string(std::getenv("HOME")) + "/.cache/quorvandel/mcp-sdk-1.32.3/node_modules").c_str(), 1);
  Server server({"node", "-e", kPeer});
  const double sdk_per_call = round_trips(state, server, R"({"name":"fixed","arguments":{}})");
  // Above 1: quorvandel takes longer per call than the SDK's server.
  if (quorvandel_per_call > 0) state.counters["quorvandel_ratio"] = quorvandel_per_call / sdk_per_call;
}

// 10,000 rows of 6 columns, made by the query itself.
const std::string kRowsSql =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
    "SELECT x, x * 0.5, 'name-' || x, x % 7, 'tag', x * 3 FROM c";
double json_rows_per_call = 0;

void BM_QuorvandelJsonRows(benchmark::State& state) {
  Server server({QV_QUORVANDEL, "mcp"});
  json_rows_per_call = round_trips(
      state, server, R"({"name":"quorvandel_query","arguments":{"sql":")" + kRowsSql + R"(","limit":10000,"output":"json"}})");
}

// sqlite3 -json of the same query, start to exit.
void BM_Sqlite3JsonRows(benchmark::State& state) {
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qv::front::testing::Launch launch;
    launch.program = "/usr/bin/sqlite3";
    launch.args = {"-json", ":memory:", kRowsSql};
    benchmark::DoNotOptimize(qv::front::testing::run(launch).out.size());
  }
  const double per_call = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                          static_cast<double>(state.iterations());
  // Above 1: one tools/call takes longer than sqlite3's whole run.
  if (json_rows_per_call > 0) state.counters["quorvandel_ratio"] = json_rows_per_call / per_call;
}

}  // namespace

BENCHMARK(BM_QuorvandelJsonRows)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3JsonRows)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvandelQuery)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkServerFixedTool)->Iterations(10000)->Unit(benchmark::kMicrosecond);
