// A server that holds the migration open a byte at a time, one that claims a
// message far larger than what it sends, and the password kept out of the
// command line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "remote/testing/scripted_peer.h"
#include "remote/testing/servers.h"
#include "temp_dir.h"

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;
using front::testing::Finished;
using front::testing::Launch;

class MigrationSource : public testing::TempDirTest {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
};

Finished run_program(std::vector<std::string> args) {
  Launch launch;
  launch.program = QV_MIGRATE;
  launch.args = std::move(args);
  launch.unset = {"PGPASSWORD", "MYSQL_PWD"};
  return front::testing::run(launch);
}

// The server's side of a connection: what it sends after the client's first
// message, then silence until the client goes.
void trickle(remote::testing::PeerSocket& peer, const std::string& bytes, std::chrono::milliseconds every) {
  (void)peer.read(8);  // the start of the client's first message
  for (char byte : bytes) {
    peer.write(std::string(1, byte));
    std::this_thread::sleep_for(every);
  }
  peer.drain();
}

TEST_F(MigrationSource, TheConnectTimeOutBoundsTheWholeStartOfTheSession) {
  struct Case {
    const char* name;
    std::string scheme;
    std::string bytes;
  };
  // PostgreSQL: an authentication request one byte at a time; MySQL: a
  // greeting's header the same way; then a length of nearly 256 MiB that no
  // bytes follow. Each byte comes well inside the per-receive time-out.
  const Case cases[] = {
      {"postgres trickle", "postgres", std::string("R\0\0\0\x0c\0\0\0\x03\0\0\0\0", 13)},
      {"mysql trickle", "mysql", std::string("\x30\0\0\0\x0a" "5.5.5-10.11", 16)},
      {"postgres claimed length", "postgres", std::string("R\x0f\xff\xff\xf0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes;
    const bool first_speaks = c.scheme == "mysql";
    remote::testing::ScriptedPeer peer([&bytes, first_speaks](remote::testing::PeerSocket& socket) {
      if (first_speaks) {
        for (char byte : bytes) {
          socket.write(std::string(1, byte));
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        socket.drain();
        return;
      }
      trickle(socket, bytes, std::chrono::milliseconds(500));
    });
    const std::string url = c.scheme + "://someone:pw@" + peer.address() + "/qv?connect_timeout=2";
    const auto started = std::chrono::steady_clock::now();
    // Under an address-space cap a claimed length is never allocated up front.
    Launch launch;
    launch.program = "/bin/sh";
    const char* command =
        front::testing::kMemoryCapsApply ? "ulimit -v 200000; exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\"";
    launch.args = {"-c", command, QV_MIGRATE, "--from", url, at("out.tvb")};
    const Finished done = front::testing::run(launch);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_EQ(done.signal_number, 0);
    EXPECT_LT(took, std::chrono::seconds(5)) << done.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.tvb"));
  }
}

TEST_F(MigrationSource, ThePasswordComesFromAFile) {
  auto& servers = remote::testing::RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  std::ofstream(dir_ / "pw") << remote::testing::kPgScramPassword << "\n";
  const std::string url = "postgres://scram_user@127.0.0.1:" + std::to_string(pg->tls_port) + "/qv";
  // Signed in: the copy ran and reported its tables (a refused password ends
  // before, with the server's one line and nothing on standard output).
  const Finished done = run_program({"--password-file", at("pw"), "--from", url, at("qv.tvb")});
  EXPECT_NE(done.out.find(" tables, "), std::string::npos) << done.out << done.err;
  std::ofstream(dir_ / "wrong") << "not the password\n";
  const Finished wrong = run_program({"--password-file", at("wrong"), "--from", url, at("wrong.tvb")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  const Finished missing = run_program({"--password-file", at("none"), "--from", url, at("none.tvb")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "cannot read the password file " + at("none") + "\n");
}

}  // namespace
}  // namespace qv::migrate_program
