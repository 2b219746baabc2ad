// The PostgreSQL client: TLS by SSLRequest, start-up and each authentication
// method against the test servers, and the replies no real server sends
// through a scripted peer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "remote/connection_url.h"
#include "remote/digests.h"
#include "remote/pg_connection.h"
#include "remote/pg_wire.h"
#include "remote/tls.h"
#include "remote/testing/scripted_peer.h"
#include "remote/testing/servers.h"

namespace qv::remote {
namespace {

using testing::PeerSocket;
using testing::RemoteServers;
using testing::ScriptedPeer;

// Wire integers go most significant byte first: be32(258) gives the bytes 0, 0, 1, 2. The braces
// build the string from four chars, so zero bytes are kept, where a C string would end at the
// first one.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}
std::string be16(std::uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }
// The length counts its own four bytes and the body but not the type byte, hence the + 4. ready()
// has a one-byte body, so it becomes 'Z', 0, 0, 0, 5, 'I': six bytes with a length of 5.
std::string message(char type, std::string body) { return std::string(1, type) + be32(body.size() + 4) + body; }
std::string auth(std::uint32_t code, std::string rest = "") { return message('R', be32(code) + rest); }
std::string ready() { return message('Z', "I"); }

// Reads the client's start-up packet.
std::string read_startup(PeerSocket& socket) {
  // The start-up packet has no type byte, so its length comes first, unlike the messages
  // read_message handles. A client that closes early gives fewer than four bytes and an empty
  // result rather than an index past the end.
  auto length = socket.read(4);
  if (length.size() < 4) return {};
  std::uint32_t n = (length[0] << 24) | (length[1] << 16) | (length[2] << 8) | length[3];
  auto rest = socket.read(n - 4);
  return std::string(rest.begin(), rest.end());
}
// Reads one typed message from the client; its body.
std::string read_message(PeerSocket& socket) {
  // The type byte is read and dropped, so a script that cares which message came must judge by the
  // body. The length starts at head[1] and includes itself, which is why four is taken off before
  // the body is read.
  auto head = socket.read(5);
  if (head.size() < 5) return {};
  std::uint32_t n = (head[1] << 24) | (head[2] << 16) | (head[3] << 8) | head[4];
  auto rest = socket.read(n - 4);
  return std::string(rest.begin(), rest.end());
}

// The kind and the database name are the same for every test; the rest comes from the caller. A
// password of nullopt means the URL carries none, which lets the client fall back to PGPASSWORD.
ConnectionUrl url_for(std::string_view host, std::uint16_t port, std::string_view user,
                      std::optional<std::string> password, UrlParameters parameters = {}) {
  ConnectionUrl url;
  url.kind = ServerKind::Postgres;
  url.host = host;
  url.port = port;
  url.user = user;
  url.password = std::move(password);
  url.database = "qv";
  url.parameters = std::move(parameters);
  return url;
}

// Hides PGPASSWORD while a test runs, so that a value in the developer's shell cannot stand in for
// a password the test leaves out on purpose. It changes the environment of the whole process, so
// it must be declared before the first connection.
class NoPgPassword {
 public:
  NoPgPassword() {
    // The value is copied into a string before unsetenv, because the pointer from getenv may not
    // outlive a change to the environment.
    if (const char* old = getenv("PGPASSWORD")) saved_ = old;
    unsetenv("PGPASSWORD");
  }
  ~NoPgPassword() {
    if (saved_) setenv("PGPASSWORD", saved_->c_str(), 1);
  }

 private:
  // Empty means the variable was not set; a variable set to "" is kept as an empty string, which
  // is a different state.
  std::optional<std::string> saved_;
};

// Follows the order the protocol demands: TCP, then the TLS request, then start-up. The upgrade
// has to come before connect_postgres, which sends the user name and the password. A failure at
// one step returns its error and skips the rest.
Result<std::unique_ptr<PgConnection>> connect(const ConnectionUrl& url, bool tls) {
  QV_TRY(auto stream, tcp_connect(server_address(url.host, url.port), 5));
  if (tls) QV_TRY_VOID(pg_request_tls(stream, url));
  return connect_postgres(std::move(stream), url);
}

TEST(PostgresServer, EachMethodAuthenticates) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  // The server's own certificate serves as the root, since it is self-signed and no system
  // authority vouches for it. The cases without TLS carry the parameter too, where it has no
  // effect on the outcome.
  std::string roots = servers.certificates()->server_cert;
  NoPgPassword no_environment;
  struct Case {
    const char* user;
    std::optional<std::string> password;
    bool tls;
  };
  // scram_user appears twice to show that the same exchange works in the clear and inside TLS.
  // ssl_user is listed with TLS alone because the server turns it away on a plain connection, as
  // RefusalsNameNoPassword checks.
  const Case cases[] = {
      {"trust_user", std::nullopt, false},
      {"password_user", "pw-clear", false},
      {"md5_user", "pw-md5", false},
      {"scram_user", "pw-scram", false},
      {"scram_user", "pw-scram", true},
      {"ssl_user", "pw-ssl", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.tls ? " over TLS" : ""));
    auto connection = connect(url_for("127.0.0.1", pg->tls_port, c.user, c.password, {{"sslrootcert", roots}}), c.tls);
    ASSERT_TRUE(connection) << connection.error().message();
    // connect_postgres opens the transaction itself, so a connection it returns is already inside
    // one.
    EXPECT_TRUE((*connection)->in_transaction);
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
    // minor release open and ties the test to major version 15.
    EXPECT_EQ((*connection)->server_name().rfind("PostgreSQL 15.", 0), 0u) << (*connection)->server_name();
    // peer() describes the verified certificate, so it has a value exactly in the cases that used
    // TLS.
    EXPECT_EQ((*connection)->peer().has_value(), c.tls);
    if (c.tls) {
      EXPECT_EQ((*connection)->peer(), "a certificate trusted by this machine, for 127.0.0.1, over TLSv1.3");
    }
    // The snapshot is read-only.
    PgRowCollector rows;
    // The statement runs in the transaction opened by the connect. The server's refusal also puts
    // that transaction in the failed state, so the finish() below ends a transaction that can no
    // longer commit anything.
    auto write = pg_simple_query((*connection)->stream, "CREATE TABLE nope (x int)", pg_collect_rows(rows));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "postgres 25006: cannot execute CREATE TABLE in a read-only transaction");
    (*connection)->finish();
  }
}

TEST(PostgresServer, RefusalsNameNoPassword) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  NoPgPassword no_environment;
  // This call passes no TLS parameters and runs in the clear, so the refusal comes from the
  // password check. The server's SQLSTATE is mapped to Misuse and its text is passed on.
  auto wrong = connect(url_for("127.0.0.1", pg->tls_port, "scram_user", "not-the-password"), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(wrong.error().message(), "postgres 28P01: password authentication failed for user \"scram_user\"");
  // md5 gets a search instead of an exact text: what matters is that the password the client was
  // given does not turn up in the error.
  auto md5_wrong = connect(url_for("127.0.0.1", pg->tls_port, "md5_user", "not-the-password"), false);
  ASSERT_FALSE(md5_wrong);
  EXPECT_EQ(std::string(md5_wrong.error().message()).find("not-the-password"), std::string::npos);

  auto missing = connect(url_for("127.0.0.1", pg->tls_port, "password_user", std::nullopt), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the server asked for cleartext password authentication and the connection URL carries no password. Put "
            "it in the URL, or set PGPASSWORD.");
  // The URL still has no password, so success here can only come from the environment. The next
  // step sets the variable to an empty string, which must not let the client in.
  setenv("PGPASSWORD", "pw-clear", 1);
  EXPECT_TRUE(connect(url_for("127.0.0.1", pg->tls_port, "password_user", std::nullopt), false));
  setenv("PGPASSWORD", "", 1);
  EXPECT_FALSE(connect(url_for("127.0.0.1", pg->tls_port, "password_user", std::nullopt), false));

  // The user and password are right and only TLS is missing, so the error is the server's own
  // 28000 refusal. The text after the prefix is left unchecked.
  auto hostssl_only = connect(url_for("127.0.0.1", pg->tls_port, "ssl_user", "pw-ssl"), false);
  ASSERT_FALSE(hostssl_only);
  EXPECT_EQ(std::string(hostssl_only.error().message()).rfind("postgres 28000: ", 0), 0u);

  // A server with ssl=off answers "N", and no start-up message follows.
  auto plain = tcp_connect(server_address("127.0.0.1", pg->plain_port), 5);
  ASSERT_TRUE(plain);
  auto refused = pg_request_tls(*plain, url_for("127.0.0.1", pg->plain_port, "trust_user", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "127.0.0.1:" + std::to_string(pg->plain_port) +
                " refused a TLS connection, so this migration stopped before it sent a password. Turn TLS on at the "
                "server (PostgreSQL's `ssl = on`), or - only for a loopback address or a network you trust - write "
                "sslmode=disable in the URL and pass --insecure-plaintext.");
}

TEST(PostgresServer, CertificateChecks) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  std::string roots = servers.certificates()->server_cert;
  const std::string frame_end =
      ". Nothing was sent - the connection stopped before this migration wrote a password. Fix the certificate, or "
      "name its authority with sslrootcert=<file> if it is a private one.";
  auto attempt = [&](std::string_view host, UrlParameters parameters) {
    auto stream = tcp_connect(server_address("127.0.0.1", pg->tls_port), 5);
    EXPECT_TRUE(stream);
    auto result = pg_request_tls(*stream, url_for(host, pg->tls_port, "trust_user", std::nullopt, parameters));
    // After a failed handshake the stream is Abandoned, not Plain, so it cannot be taken for a
    // connection still usable in the clear.
    EXPECT_EQ(stream->transport(), result ? StreamTransport::Tls : StreamTransport::Abandoned);
    return result;
  };
  // The root is trusted here, so the name is the one thing left to fail. The next attempt turns
  // this round: the name fits, but without a root the self-signed certificate is not accepted.
  auto other = attempt("other.example", {{"sslrootcert", roots}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "the TLS certificate other.example presented did not verify: it was issued for a different name than the "
            "one this migration connected to (hostname mismatch). Connect by the name on the certificate" + frame_end);
  auto untrusted = attempt("127.0.0.1", {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(),
            "the TLS certificate 127.0.0.1 presented did not verify: self-signed certificate. If the server uses a "
            "private authority, name it with sslrootcert=<file>; if the name is wrong, connect by the name on the "
            "certificate" + frame_end);
  // Shows two things at once: ssl-ca is accepted as another key for the roots file, and the
  // certificate covers localhost as well as 127.0.0.1.
  auto localhost = attempt("localhost", {{"ssl-ca", roots}});
  ASSERT_TRUE(localhost) << localhost.error().message();

  // Upgrading again is refused and leaves the stream usable.
  auto stream = tcp_connect(server_address("127.0.0.1", pg->tls_port), 5);
  ASSERT_TRUE(stream);
  auto url = url_for("127.0.0.1", pg->tls_port, "trust_user", std::nullopt, {{"sslrootcert", roots}});
  ASSERT_TRUE(pg_request_tls(*stream, url));
  // The second upgrade must fail before it touches the session. The transport check and the full
  // start-up that follow prove that the first TLS session still works.
  auto again = tls_connect(*stream, "127.0.0.1", roots);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), PrimaryCode::Corrupt);
  EXPECT_EQ(again.error().detail(), "this connection is already encrypted");
  EXPECT_EQ(stream->transport(), StreamTransport::Tls);
  auto connection = connect_postgres(std::move(*stream), url);
  ASSERT_TRUE(connection) << connection.error().message();
  (*connection)->finish();
}

TEST(PostgresScripted, TlsRequestAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"E", " answered the TLS request with an error, which is what a server older than 8.0 does. This client "
            "requires TLS unless it is told otherwise."},
      {"A", " answered a TLS request with 0x41, which is not one of the two bytes the protocol allows"},
  };
  for (const auto& [answer, text] : cases) {
    // The peer reads the whole eight-byte request before it answers, then drains, so anything more
    // the client sent would show up in received().
    ScriptedPeer peer([&](PeerSocket& socket) {
      socket.read(8);
      socket.write(answer);
      socket.drain();
    });
    auto stream = tcp_connect(peer.address(), 5);
    ASSERT_TRUE(stream);
    auto result = pg_request_tls(*stream, url_for("127.0.0.1", peer.port(), "u", std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), peer.address() + text);
    // The client's end is shut down before received() is asked for, so that the peer's drain can
    // reach the end of the input.
    stream->shutdown();
    // The exact SSLRequest: a length of 8, then the request code, whose halves are 4 * 256 + 210 =
    // 1234 and 22 * 256 + 47 = 5679. Equality also proves that no start-up message followed the
    // bad answer.
    EXPECT_EQ(peer.received(), std::vector<std::uint8_t>({0, 0, 0, 8, 4, 210, 22, 47}));
  }
  // Bytes sent after the agreement and before the handshake are never read as TLS.
  {
    ScriptedPeer peer([](PeerSocket& socket) {
      socket.read(8);
      // The 'S' and the eight extra bytes go out in one write, so they can reach the client
      // together, before it has started its handshake.
      socket.write("Sinjected");
      socket.drain();
    });
    auto stream = tcp_connect(peer.address(), 5);
    ASSERT_TRUE(stream);
    auto result = pg_request_tls(*stream, url_for("127.0.0.1", peer.port(), "u", std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(result.error().detail(),
              "the server sent bytes after agreeing to TLS and before the handshake, which this client will not read");
    // The stream stays Plain because the refusal comes before the handshake starts; a handshake
    // that fails leaves it Abandoned.
    EXPECT_EQ(stream->transport(), StreamTransport::Plain);
  }
  // A plaintext peer answering the handshake, and a roots file that is not there.
  for (bool missing_roots : {false, true}) {
    ScriptedPeer peer([&](PeerSocket& socket) {
      socket.read(8);
      socket.write("S");
      if (!missing_roots) {
        // Waits for the first bytes of the client's handshake before answering. Sent right after
        // the 'S', the greeting could arrive early and trigger the error for bytes before the
        // handshake instead of the one tested here.
        socket.read(5);
        socket.write("HTTP/1.1 400 Bad Request\r\n\r\n");
      }
      socket.drain();
    });
    auto stream = tcp_connect(peer.address(), 5);
    ASSERT_TRUE(stream);
    UrlParameters parameters;
    if (missing_roots) parameters = {{"sslrootcert", "/nonexistent/roots.pem"}};
    auto result = pg_request_tls(*stream, url_for("127.0.0.1", peer.port(), "u", std::nullopt, parameters));
    ASSERT_FALSE(result);
    std::string reason = missing_roots ? "the authority file /nonexistent/roots.pem could not be read"
                                       : "the TLS handshake failed. A server speaking its protocol in the clear on "
                                         "this port answers a handshake with its own greeting, which is what this "
                                         "looks like";
    EXPECT_EQ(result.error().message(), "the TLS certificate 127.0.0.1 presented did not verify: " + reason +
                                            ". Nothing was sent - the connection stopped before this migration wrote "
                                            "a password. Fix the certificate, or name its authority with "
                                            "sslrootcert=<file> if it is a private one.");
    auto received = peer.received();
    if (missing_roots) {
      // The roots file is read before the first handshake byte is written, so the peer has seen
      // nothing but the request.
      EXPECT_EQ(received.size(), 8u);  // the SSLRequest alone
    }
  }
}

// Runs the client's start-up against a script; gives the error and what the client sent.
std::pair<DbError, std::string> scripted_startup(std::function<void(PeerSocket&)> script,
                                                 std::optional<std::string> password = "secret") {
  ScriptedPeer peer(std::move(script));
  auto stream = tcp_connect(peer.address(), 5);
  EXPECT_TRUE(stream);
  auto connection = connect_postgres(std::move(*stream), url_for("127.0.0.1", peer.port(), "u", password));
  EXPECT_FALSE(connection);
  // The error is copied out here because the next statement overwrites connection. If start-up
  // wrongly succeeds, the EXPECT above has already recorded it and a default DbError keeps the
  // function going.
  DbError error = connection ? DbError() : connection.error();
  connection = fail(DbError());  // closes the client's socket so the peer's drain ends
  auto received = peer.received();
  return {error, std::string(received.begin(), received.end())};
}

TEST(PostgresScripted, AuthenticationRefusals) {
  NoPgPassword no_environment;
  {
    auto [error, sent] = scripted_startup(
        [](PeerSocket& socket) {
          read_startup(socket);
          socket.write(auth(3));
          socket.drain();
        },
        std::nullopt);
    EXPECT_EQ(error.message(),
              "the server asked for cleartext password authentication and the connection URL carries no password. "
              "Put it in the URL, or set PGPASSWORD.");
    // Nothing follows the start-up message, whose length leads it.
    ASSERT_GE(sent.size(), 4u);
    // char may be signed, so each byte goes through uint8_t first; otherwise a byte of 0x80 or
    // more would be sign-extended and spoil the bits above it. The start-up length covers the
    // whole packet, so equality with sent.size() means nothing came after it.
    std::uint32_t startup_length = (std::uint8_t(sent[0]) << 24) | (std::uint8_t(sent[1]) << 16) |
                                   (std::uint8_t(sent[2]) << 8) | std::uint8_t(sent[3]);
    EXPECT_EQ(sent.size(), startup_length);
    EXPECT_NE(sent.find("quorvandel-migrate"), std::string::npos);
    // These settings fix the text form in which the server returns bytea, dates and times, so that
    // it does not depend on the server's configuration.
    EXPECT_NE(sent.find("-c bytea_output=hex -c datestyle=ISO,YMD -c timezone=UTC"), std::string::npos);
  }
  {
    auto [error, sent] = scripted_startup([](PeerSocket& socket) {
      read_startup(socket);
      // The mechanism list is a run of NUL-terminated names closed by an empty one: 18 characters
      // and two NULs make 20. The size is passed because the constructor would otherwise stop at
      // the first NUL.
      socket.write(auth(10, std::string("SCRAM-SHA-256-PLUS\0\0", 20)));
      socket.drain();
    });
    EXPECT_EQ(error.message(), "the server offered SCRAM-SHA-256-PLUS and this client speaks SCRAM-SHA-256");
  }
  {
    std::string initial;
    auto [error, sent] = scripted_startup([&](PeerSocket& socket) {
      read_startup(socket);
      socket.write(auth(10, std::string("SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0", 34)));
      initial = read_message(socket);
      // A valid server nonce starts with the client's own. This one does not, so the client must
      // stop before it computes a proof from the salt and iteration count.
      socket.write(auth(11, "r=someone-else,s=QSXCR+Q6sek8bf92,i=4096"));
      socket.drain();
    });
    EXPECT_EQ(initial.substr(0, 14), std::string("SCRAM-SHA-256\0", 14));
    // Offset 18 is the 14 bytes of the mechanism name with its NUL plus a four-byte length. The
    // SCRAM text begins there with an empty user name, since the user was already given at
    // start-up; the nonce takes the last 24 bytes.
    EXPECT_EQ(initial.substr(18, 8), "n,,n=,r=");
    EXPECT_EQ(initial.size(), 18u + 8u + 24u);
    EXPECT_EQ(error.detail(), "the server's nonce does not extend the one this client sent");
    EXPECT_EQ(sent.find("c=biws"), std::string::npos);  // no proof was sent
  }
  // Two ways for the server to fail its side of the proof: a signature that does not match, and an
  // error in place of a signature. Both must end in failure, because a server that cannot sign has
  // not shown that it knows the password.
  for (std::string final_message : {std::string("v=") + std::string(44, 'A'), std::string("e=invalid-proof")}) {
    auto [error, sent] = scripted_startup([&](PeerSocket& socket) {
      read_startup(socket);
      socket.write(auth(10, std::string("SCRAM-SHA-256\0\0", 15)));
      std::string initial = read_message(socket);
      // The nonce is the last field of the client's first message, so everything after "r="
      // belongs to it. Adding "server" to it below makes a nonce the client accepts, which carries
      // the exchange on to the final message.
      std::string nonce = initial.substr(initial.find("r=") + 2);
      socket.write(auth(11, "r=" + nonce + "server,s=QSXCR+Q6sek8bf92,i=2"));
      // Waits for the client's proof, so that the final reply comes in its proper turn.
      read_message(socket);
      socket.write(auth(12, final_message));
      socket.drain();
    });
    EXPECT_EQ(error.detail(), final_message[0] == 'v'
                                  ? "the server's SCRAM signature does not verify; this is not the server that holds "
                                    "this password"
                                  : "the SASL result carried no server signature");
    // By now the client has sent its proof, so this shows that a complete exchange does not put
    // the password itself on the wire.
    EXPECT_EQ(sent.find("secret"), std::string::npos);
  }
  // Each reply is the first thing the client sees after start-up. The md5 case has two salt bytes
  // where four are needed. auth(11) continues a SASL exchange that auth(10) never opened. The 'E'
  // case has an empty D field, which adds nothing to the message. The last one claims a length of
  // 3, less than the four bytes the length itself takes, so subtracting four without a check would
  // wrap round.
  const std::pair<std::string, std::string> replies[] = {
      {auth(5, "ab"), "the md5 challenge carried no salt"},
      {auth(11), "the server continued a SASL exchange this client did not start"},
      {auth(7), "the server asked for authentication method 7, which this migration client does not implement. It "
                "speaks trust, cleartext, md5 and scram-sha-256."},
      {message('D', ""), "unexpected message 'D' during authentication"},
      {message('E', std::string("SFATAL\0C28P01\0Mno\0D\0", 20)), "postgres 28P01: no"},
      {message('R', ""), "a 4-byte field at 0 runs past the message"},
      {std::string("R") + be32(3), "the server sent a message of 3 bytes, which cannot hold its own length"},
  };
  for (const auto& [reply, detail] : replies) {
    auto [error, sent] = scripted_startup([&](PeerSocket& socket) {
      read_startup(socket);
      socket.write(reply);
      socket.drain();
    });
    EXPECT_EQ(error.detail(), detail);
  }
}

TEST(PostgresScripted, StartupReadsTheServerVersionAndAnswersMd5) {
  std::string answer;
  ScriptedPeer peer([&](PeerSocket& socket) {
    read_startup(socket);
    socket.write(auth(5, "salt"));
    answer = read_message(socket);
    // The whole rest of start-up arrives in one write, so the client must split it by message
    // lengths and pass over what it does not need. The literal is split before "15.9" because
    // "\015" would be read as a single octal escape and lose both the NUL and the digits.
    socket.write(auth(0) + message('S', std::string("TimeZone\0UTC\0", 13)) +
                 message('S', std::string("server_version\0" "15.9\xff\0", 21)) + message('K', be32(1) + be32(2)) +
                 message('N', "Sx") + ready());
    read_message(socket);  // BEGIN
    socket.write(message('C', std::string("BEGIN\0", 6)) + ready());
    socket.drain();
  });
  auto stream = tcp_connect(peer.address(), 5);
  ASSERT_TRUE(stream);
  auto connection = connect_postgres(std::move(*stream), url_for("127.0.0.1", peer.port(), "alice", "pw"));
  ASSERT_TRUE(connection) << connection.error().detail();
  // The password message is the md5 answer followed by a NUL. The client must use the four salt
  // bytes from this challenge and the user name from the URL.
  EXPECT_EQ(answer, pg_md5_answer("pw", "alice", byte_span("salt")) + std::string(1, '\0'));
  // The 0xff in the reported version is not valid UTF-8, so it comes out as U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ((*connection)->server_name(), "PostgreSQL 15.9\xEF\xBF\xBD");
  connection = fail(DbError());
}

TEST(PostgresScripted, FinishDropsACommitErrorAndTerminates) {
  std::string commit, rest;
  ScriptedPeer peer([&](PeerSocket& socket) {
    commit = read_message(socket);
    // The size 17 takes in the literal's own closing NUL: 7 bytes for the code field, 9 for the
    // message field, and one zero that ends the field list.
    socket.write(message('E', std::string("C25P02\0Maborted\0", 17)) + ready());
    auto terminate = socket.read(5);
    rest.assign(terminate.begin(), terminate.end());
    socket.drain();
  });
  auto stream = tcp_connect(peer.address(), 5);
  PgConnection connection(std::move(*stream), url_for("127.0.0.1", peer.port(), "u", std::nullopt));
  // The connection is built straight from the stream, with no start-up, so the flag is set by hand
  // to make finish() send its COMMIT.
  connection.in_transaction = true;
  connection.finish();
  peer.received();
  EXPECT_EQ(commit, std::string("COMMIT\0", 7));
  // Terminate is a bare header, 'X' and a length of 4. finish() must still send it after the
  // failed COMMIT, and must clear in_transaction as well.
  EXPECT_EQ(rest, std::string("X\0\0\0\4", 5));
  EXPECT_FALSE(connection.in_transaction);
}

// A query answered by canned messages; the receiver sees the rows.
struct QueryRun {
  Result<std::uint64_t> result = 0;
  // Rows are held as owned strings so that they can be compared after the query and its stream are
  // gone; nullopt stands for SQL NULL, which keeps it apart from an empty string.
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// fail_at_row counts from 1, because the row is stored before its number is compared; the default
// of -1 matches no row. All replies are written at once, whatever the client does with them.
QueryRun scripted_query(const std::string& replies, int fail_at_row = -1) {
  ScriptedPeer peer([&](PeerSocket& socket) {
    read_message(socket);
    socket.write(replies);
    socket.drain();
  });
  auto stream = tcp_connect(peer.address(), 5);
  QueryRun run;
  run.result = pg_simple_query(*stream, "SELECT 1", [&](const std::vector<PgColumn>&, PgRow row) -> Result<void> {
    auto& copy = run.rows.emplace_back();
    for (auto value : row) copy.emplace_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    if (static_cast<int>(run.rows.size()) == fail_at_row) return fail(DbError::with_text(code::kAbort, "stop"));
    return {};
  });
  stream = fail(DbError());
  return run;
}

std::string row_description(std::size_t columns) {
  std::string body = be16(static_cast<std::uint16_t>(columns));
  // Every column takes 20 bytes: the name "c" with its NUL, then 18 bytes of fixed fields. The -1
  // arguments wrap to bytes of all ones, which is how the protocol writes a negative number.
  for (std::size_t i = 0; i < columns; ++i) body += "c" + std::string(1, '\0') + be32(0) + be16(1) + be32(25) + be16(-1) + be32(-1) + be16(0);
  return message('T', body);
}

// lengths matters just for null values, where it replaces the usual -1; a value that is present
// writes its real size. When given, it needs an entry at the index of every null value.
std::string data_row(std::vector<std::optional<std::string>> values, std::vector<std::int32_t> lengths = {}) {
  std::string body = be16(static_cast<std::uint16_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      body += be32(static_cast<std::uint32_t>(lengths.empty() ? -1 : lengths[i]));
    } else {
      body += be32(values[i]->size()) + *values[i];
    }
  }
  return message('D', body);
}

TEST(PostgresScripted, SimpleQueries) {
  std::string complete = message('C', std::string("SELECT 1\0", 9));
  {
    // The result is 2 although the completion tag says "SELECT 1", so the count comes from the
    // rows delivered and not from the tag. The notice between the rows is passed over, and the
    // length of -2 in the second row reads as NULL just as -1 does.
    auto run = scripted_query(row_description(2) + data_row({"a", std::nullopt}, {0, -1}) +
                              message('N', std::string("Mhello\0", 7)) + data_row({std::nullopt, "b"}, {-2, 0}) +
                              complete + ready());
    ASSERT_TRUE(run.result);
    EXPECT_EQ(*run.result, 2u);
    ASSERT_EQ(run.rows.size(), 2u);
    EXPECT_EQ(run.rows[0], (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    EXPECT_EQ(run.rows[1], (std::vector<std::optional<std::string>>{std::nullopt, "b"}));
  }
  {
    // The receiver fails on row 1 while two more rows are already on their way. Its error must
    // come back unchanged, and it must not be called again, so one row is stored.
    auto run = scripted_query(row_description(1) + data_row({"1"}) + data_row({"2"}) + data_row({"3"}) + complete +
                                  ready(),
                              1);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "stop");
    EXPECT_EQ(run.rows.size(), 1u);
  }
  {
    auto run = scripted_query(message('E', std::string("SERROR\0C42P01\0Mno table\0D\0", 27)) + ready());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "postgres 42P01: no table");
    EXPECT_EQ(run.result.error().code(), PrimaryCode::Misuse);
    // When a field is repeated the last one wins, so "last" replaces "first"; a D field that is
    // not empty is added in brackets.
    auto detailed = scripted_query(message('E', std::string("CXX000\0Mfirst\0Mlast\0Dmore", 26)) + ready());
    EXPECT_EQ(detailed.result.error().message(), "postgres XX000: last (more)");
  }
  EXPECT_EQ(*scripted_query(message('I', "") + ready()).result, 0u);
  // A completion with no rows before it counts 0, again despite the 1 in its tag.
  EXPECT_EQ(*scripted_query(complete + ready()).result, 0u);
  {
    // The highest column count allowed; 1601, the first of the faults below, is refused.
    auto run = scripted_query(row_description(1600) + ready());
    EXPECT_TRUE(run.result);
  }
  // Offsets count from the start of the body. In the third case the first column ends at 2 + 2 +
  // 18 = 22, which is also the end of the body, so the second has no name. In the fourth the name
  // ends at 4 and six bytes are skipped, so the first checked read is at 10, past the 9 bytes
  // there are. In the seventh the first value ends at 2 + 4 + 1 = 7, where the next length should
  // start.
  const std::pair<std::string, std::string> faults[] = {
      {row_description(1601), "RowDescription claims 1601 columns, past the 1600 a PostgreSQL table can have"},
      {message('T', "\x00"), "a 2-byte field at 0 runs past the message"},
      {message('T', be16(2) + std::string("a\0", 2) + std::string(18, '\0')), "a column name in RowDescription is not terminated"},
      {message('T', be16(1) + std::string("a\0", 2) + std::string(5, '\0')), "a 4-byte field at 10 runs past the message"},
      {message('D', be16(1601)), "a DataRow claims 1601 values, past the 1600 columns a PostgreSQL table can have"},
      {message('D', be16(1) + be32(5) + "abc"), "a DataRow value runs past the message"},
      {message('D', be16(2) + be32(1) + "a"), "a 4-byte field at 7 runs past the message"},
      {message('W', ""), "unexpected message 'W' while running a query"},
  };
  for (const auto& [reply, detail] : faults) {
    // ready() follows every fault, so the client always has a well-formed end of reply at hand and
    // must still report the fault, not success.
    auto run = scripted_query(reply + ready());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(run.result.error().detail(), detail);
  }
}

}  // namespace
}  // namespace qv::remote
