#pragma once
// A loopback server for the remote clients' tests: it accepts one connection,
// plays a script against it and records every byte it received.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::remote::testing {

// The accepted connection as the script sees it.
class PeerSocket {
 public:
  explicit PeerSocket(int fd, std::vector<std::uint8_t>& received, std::mutex& lock)
      : fd_(fd), received_(received), lock_(lock) {}
  // Reads exactly `count` bytes (fewer when the client closed).
  std::vector<std::uint8_t> read(std::size_t count);
  void write(std::string_view bytes);
  void write(const std::vector<std::uint8_t>& bytes);
  // Reads until the client closes, recording everything.
  void drain();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<std::uint8_t>& received_;
  std::mutex& lock_;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(PeerSocket&)> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the script to end and gives every byte the client sent.
  std::vector<std::uint8_t> received();

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<std::uint8_t> received_;
  std::thread thread_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t free_port();

}  // namespace qv::remote::testing
