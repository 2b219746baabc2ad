// The network stream: connecting, bounded and buffered reads, lines, writes
// and the abandoned state, against a scripted loopback peer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "remote/connection_url.h"
#include "remote/open_migration_source.h"
#include "remote/openssl_library.h"
#include "remote/stream.h"
#include "remote/tls.h"
#include "remote/testing/scripted_peer.h"

namespace qv::remote {
namespace {

using testing::PeerSocket;
using testing::ScriptedPeer;

bool fcntl_is_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

Stream connect_to(const ScriptedPeer& peer) {
  auto stream = tcp_connect(peer.address(), 5);
  EXPECT_TRUE(stream) << stream.error().message();
  return std::move(*stream);
}

TEST(Stream, ReadBytesHonoursTheCeilingAndCounts) {
  ScriptedPeer peer([](PeerSocket& socket) {
    socket.write("abc");
    socket.close();
  });
  auto stream = connect_to(peer);
  auto over = stream.read_bytes(kReadCeiling + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), PrimaryCode::Corrupt);
  EXPECT_EQ(over.error().detail(),
            "the server announced a 268435457-byte message, over the 268435456-byte ceiling this client will hold; "
            "the stream is not this protocol");
  auto none = stream.read_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Nothing was consumed by the refused and the empty reads: the peer's 3
  // bytes then its close end a read of 10.
  auto short_read = stream.read_bytes(10);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().code(), PrimaryCode::Corrupt);
  EXPECT_EQ(short_read.error().detail(), "the server closed the connection after 3 of 10 bytes");
}

TEST(Stream, ReadsTheCeilingWhole) {
  ScriptedPeer peer([](PeerSocket& socket) {
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) socket.write(block);
  });
  auto stream = connect_to(peer);
  auto all = stream.read_bytes(kReadCeiling);
  ASSERT_TRUE(all) << all.error().detail();
  EXPECT_EQ(all->size(), kReadCeiling);
}

TEST(Stream, LinesAndBufferedBytes) {
  std::string exact(kLineLimit, 'a');
  ScriptedPeer peer([&](PeerSocket& socket) {
    socket.write("one\r\ntwo\r\r\nthree\n" + exact + "\nrest-of-body");
    socket.close();
  });
  auto stream = connect_to(peer);
  EXPECT_EQ(stream.read_line().value(), "one");
  EXPECT_EQ(stream.read_line().value(), "two\r");
  EXPECT_EQ(stream.read_line().value(), "three");
  EXPECT_EQ(stream.read_line().value(), exact);
  // What the line reads buffered comes out first.
  auto head = stream.read_bytes(4);
  ASSERT_TRUE(head);
  EXPECT_EQ(std::string(head->begin(), head->end()), "rest");
  std::uint8_t tail[64];
  auto got = stream.read_into(tail, sizeof tail);
  ASSERT_TRUE(got);
  std::string text(reinterpret_cast<char*>(tail), *got);
  while (text.size() < 8) {
    auto more = stream.read_into(tail, sizeof tail);
    ASSERT_TRUE(more);
    if (*more == 0) break;
    text.append(reinterpret_cast<char*>(tail), *more);
  }
  EXPECT_EQ(text, "-of-body");
  EXPECT_EQ(stream.read_into(tail, sizeof tail).value(), 0u);
  auto closed = stream.read_line();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().detail(), "the server closed the connection where a message was expected");
}

TEST(Stream, RefusesALineOverTheLimit) {
  ScriptedPeer peer([](PeerSocket& socket) { socket.write(std::string(kLineLimit + 1, 'b') + "\n"); });
  auto stream = connect_to(peer);
  auto line = stream.read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code(), PrimaryCode::Corrupt);
  EXPECT_EQ(line.error().detail(), "a line ran past 8192 bytes with no end to it; this is not an HTTP response");
}

TEST(Stream, WritesReachThePeerAndAnAbandonedStreamFailsEverything) {
  ScriptedPeer peer([](PeerSocket& socket) { socket.read(5); });
  auto stream = connect_to(peer);
  ASSERT_TRUE(stream.write_all(std::string_view("hello")));
  ASSERT_TRUE(stream.write_all(std::string_view()));
  EXPECT_EQ(peer.received(), std::vector<std::uint8_t>({'h', 'e', 'l', 'l', 'o'}));

  // An upgrade through a library that never loaded closes the socket and abandons the stream.
  auto missing = OpenSslLibrary::load({"/nonexistent/libssl.so.3", "/nonexistent/libssl.so.1.1"});
  EXPECT_FALSE(missing.usable);
  int socket = stream.socket();
  auto upgraded = tls_connect_with(missing, stream, "localhost", std::nullopt);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(upgraded.error().message(),
            "this migration asks for verified TLS and no TLS implementation is reachable here: none of "
            "/nonexistent/libssl.so.3, /nonexistent/libssl.so.1.1 could be loaded (on Debian: apt-get install "
            "libssl3). Install the platform's TLS library, or - only for a loopback address or a network you trust - "
            "write sslmode=disable in the URL and pass --insecure-plaintext.");
  EXPECT_EQ(stream.transport(), StreamTransport::Abandoned);
  EXPECT_EQ(fcntl_is_closed(socket), true);
  const std::string abandoned = "this connection was abandoned part way through a TLS upgrade";
  std::uint8_t byte;
  EXPECT_EQ(stream.read_bytes(1).error().message(), "the connection failed after 0 of 1 bytes: " + abandoned);
  EXPECT_EQ(stream.read_into(&byte, 1).error().message(), "the connection failed: " + abandoned);
  EXPECT_EQ(stream.read_line().error().message(), "the connection failed: " + abandoned);
  EXPECT_EQ(stream.write_all(std::string_view("x")).error().message(),
            "the connection could not be written: " + abandoned);
  EXPECT_EQ(tls_connect_with(missing, stream, "localhost", std::nullopt).error().detail(),
            "this connection is already encrypted");
  stream.shutdown();
}

TEST(Stream, ConnectFailuresNameTheAddress) {
  std::uint16_t closed_port = testing::free_port();
  std::string address = "127.0.0.1:" + std::to_string(closed_port);
  auto refused = tcp_connect(address, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::CantOpen);
  EXPECT_EQ(refused.error().message(), address + " could not be reached: Connection refused (os error 111)");
  auto unresolved = tcp_connect("no-such-host.invalid:80", 2);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(std::string(unresolved.error().message()).rfind("no-such-host.invalid:80 could not be resolved: ", 0), 0u);
  auto no_port = tcp_connect("localhost", 2);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(std::string(no_port.error().message()).rfind("localhost could not be resolved: ", 0), 0u);
}

// A listener whose backlog is full leaves a new connect unanswered; the
// time-out ends the wait.
TEST(Stream, ConnectTimesOutOnAFullBacklog) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string text = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Fill the backlog with connections nobody accepts.
  std::vector<Stream> fillers;
  for (int i = 0; i < 4; ++i) {
    auto filler = tcp_connect(text, 1);
    if (!filler) break;
    fillers.push_back(std::move(*filler));
  }
  auto start = std::chrono::steady_clock::now();
  auto late = tcp_connect(text, 2);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), text + " could not be reached: connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // The same through a URL's connect_timeout.
  auto url = ConnectionUrl::parse("mysql://u:p@" + text + "/db?connect_timeout=2");
  ASSERT_TRUE(url);
  start = std::chrono::steady_clock::now();
  auto opened = open_migration_source(*url, false);
  waited = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), text + " could not be reached: connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// A refused transport never opens a socket.
TEST(Stream, RefusedTransportsOpenNothing) {
  bool accepted = false;
  {
    ScriptedPeer peer([&](PeerSocket&) { accepted = true; });
    for (std::string query : {"?sslmode=prefer", "?sslmode=bogus"}) {
      auto url = ConnectionUrl::parse("postgres://u@" + peer.address() + "/db" + query);
      ASSERT_TRUE(url);
      auto opened = open_migration_source(*url, false);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code(), PrimaryCode::Misuse);
    }
  }
  EXPECT_FALSE(accepted);
}

TEST(Tls, VerifyFailureTexts) {
  const auto& library = OpenSslLibrary::get();
  ASSERT_TRUE(library.usable);
  EXPECT_EQ(verify_failure_text(62),
            "it was issued for a different name than the one this migration connected to (hostname mismatch). Connect "
            "by the name on the certificate");
  EXPECT_EQ(verify_failure_text(64),
            "it was issued for a different name than the one this migration connected to (IP address mismatch). "
            "Connect by the name on the certificate");
  EXPECT_EQ(verify_failure_text(10),
            "certificate has expired. If the server uses a private authority, name it with sslrootcert=<file>; if the "
            "name is wrong, connect by the name on the certificate");
  OpenSslLibrary empty;
  EXPECT_EQ(verify_failure_text(empty, 10).rfind("verification result 10. ", 0), 0u);
}

}  // namespace
}  // namespace qv::remote
