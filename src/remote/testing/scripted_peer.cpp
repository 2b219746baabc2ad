/*
 * Plays the server's side of a TCP conversation on a background thread. The constructor has the
 * listener ready before it starts the thread, so a client may connect as soon as it returns. The
 * thread accepts a connection, lends it to the script as a PeerSocket and closes it afterwards.
 * Bytes read are added to a shared buffer under the mutex, and received() joins the thread before
 * it copies them.
 */
#include "remote/testing/scripted_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::remote::testing {

namespace {

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    throw std::runtime_error("the scripted peer could not listen");
  }
  socklen_t length = sizeof address;
  // The address was bound with port 0, which lets the kernel choose; the choice is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::vector<std::uint8_t> PeerSocket::read(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // Taken after the blocking receives, so the lock is not held while waiting for the client.
  std::lock_guard guard(lock_);
  received_.insert(received_.end(), out.begin(), out.end());
  return out;
}

void PeerSocket::write(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void PeerSocket::write(const std::vector<std::uint8_t>& bytes) {
  write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void PeerSocket::drain() {
  std::uint8_t block[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) return;
    std::lock_guard guard(lock_);
    received_.insert(received_.end(), block, block + n);
  }
}

void PeerSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // The script may close the socket itself; -1 makes the thread's later close do nothing.
  fd_ = -1;
}

ScriptedPeer::ScriptedPeer(std::function<void(PeerSocket&)> script) {
  listener_ = loopback_listener(port_);
  thread_ = std::thread([this, script = std::move(script)] {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    PeerSocket socket(fd, received_, lock_);
    script(socket);
    socket.close();
  });
}

ScriptedPeer::~ScriptedPeer() {
  // Wakes an accept that is still waiting when no client came; without it the join would hang. The
  // descriptor is closed after the join because the thread uses it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<std::uint8_t> ScriptedPeer::received() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(lock_);
  return received_;
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  int fd = loopback_listener(port);
  ::close(fd);
  return port;
}

}  // namespace qv::remote::testing
