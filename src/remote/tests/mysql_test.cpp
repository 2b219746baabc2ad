// The MySQL client: the handshake against the MariaDB test servers, and
// packets, greetings, authentication replies and result sets no real server
// sends through a scripted peer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "remote/digests.h"
#include "remote/mysql_connection.h"
#include "remote/testing/scripted_peer.h"
#include "remote/testing/servers.h"

namespace qv::remote {
namespace {

using testing::PeerSocket;
using testing::RemoteServers;
using testing::ScriptedPeer;

// Capability bits as the greeting carries them: the first two fall in its low 16 bits, the other
// two in the high half, which is sent separately.
constexpr std::uint32_t kSsl = 0x800, kSecure = 0x8000, kPluginAuth = 0x80000, kDeprecateEof = 1u << 24;

// Little-endian: le16(45) is the bytes 2d 00. The braces build a string of fixed length, so zero
// bytes are kept.
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le24(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)}; }
// Puts the four-byte header before a payload: three length bytes, then the sequence number.
// packet("\x02", 1) is 01 00 00 01 02. It does not split, so the payload may be at most 16,777,215
// bytes.
std::string packet(std::string payload, std::uint8_t sequence = 0) {
  return le24(static_cast<std::uint32_t>(payload.size())) + std::string(1, static_cast<char>(sequence)) + payload;
}

// The greeting sends it in two parts, 8 bytes and then 12, and the client must join them before
// hashing.
const std::string kChallenge = "abcdefghijklmnopqrst";  // 20 bytes

// Builds a protocol 10 greeting. The default challenge length of 21 counts the 20 bytes and their
// closing NUL; tests pass other values to see how the client copes.
std::string greeting(std::uint32_t capabilities, std::string plugin = "mysql_native_password",
                     std::uint8_t challenge_length = 21, std::string version = "5.5.5-10.11.6-MariaDB") {
  // Literals with embedded zeros need an explicit count, because a plain conversion to std::string
  // would stop at the first NUL.
  std::string out = "\x0a" + version + std::string(1, '\0') + std::string("\1\0\0\0", 4) + kChallenge.substr(0, 8) +
                    std::string(1, '\0');
  out += std::string(1, static_cast<char>(capabilities)) + std::string(1, static_cast<char>(capabilities >> 8));
  out += "\x2d" + std::string("\2\0", 2);
  out += std::string(1, static_cast<char>(capabilities >> 16)) + std::string(1, static_cast<char>(capabilities >> 24));
  out += std::string(1, static_cast<char>(challenge_length)) + std::string(10, '\0');
  out += kChallenge.substr(8) + std::string(1, '\0');
  // The plugin name is present only when the capability says so, which lets a test play a server
  // from before plugin support.
  if (capabilities & kPluginAuth) out += plugin + std::string(1, '\0');
  return out;
}

// Header 0, no affected rows, no insert id, status 2 and no warnings.
std::string ok_packet() { return std::string("\0\0\0\2\0\0\0", 7); }

// Reads one packet from the client: its payload.
std::string read_packet(PeerSocket& socket) {
  // An empty result means either a closed connection or a packet without payload; the loops below
  // treat it as the end of the conversation.
  auto head = socket.read(4);
  if (head.size() < 4) return {};
  // The fourth header byte, the sequence number, is read but not checked.
  std::size_t length = head[0] | (head[1] << 8) | (head[2] << 16);
  auto body = socket.read(length);
  return std::string(body.begin(), body.end());
}

// A password of nullopt differs from an empty one: the first lets the client look in MYSQL_PWD,
// the second is used as given.
ConnectionUrl url_for(std::uint16_t port, std::string user, std::optional<std::string> password,
                      UrlParameters parameters = {}) {
  ConnectionUrl url;
  url.kind = ServerKind::Mysql;
  url.host = "127.0.0.1";
  url.port = port;
  url.user = std::move(user);
  url.password = std::move(password);
  url.database = "qv";
  url.parameters = std::move(parameters);
  return url;
}

struct Handshake {
  Result<void> result;
  std::vector<std::string> sent;  // the client's packets after the greeting
};

// Plays the greeting and then each reply in turn, one after each client packet.
Handshake scripted_handshake(const std::string& greeting_payload, std::vector<std::string> replies,
                             Transport transport = Transport::Plaintext, std::optional<std::string> password = "pw") {
  Handshake out;
  ScriptedPeer peer([&](PeerSocket& socket) {
    socket.write(packet(greeting_payload));
    for (const auto& reply : replies) {
      std::string sent = read_packet(socket);
      // An empty reply is a case of its own: it is written as an empty packet if the client did
      // send something, and ends the script if it did not.
      if (sent.empty() && reply.empty()) break;
      out.sent.push_back(sent);
      // A fast-authentication notice is followed by the OK without waiting.
      if (reply.size() > 2 && reply.substr(0, 2) == "\x01\x03") {
        // Needs more than two bytes, so a bare notice would go out as one packet. Here bytes 01 03
        // become packet 2 and the rest, the OK, packet 3.
        socket.write(packet(reply.substr(0, 2), 2) + packet(reply.substr(2), 3));
      } else {
        // Replies carry sequence 2 even in a second round, so these scripts rely on the client not
        // insisting on the numbers it receives.
        socket.write(packet(reply, 2));
      }
    }
    // Collects whatever the client still sends until it closes. Tests that expect silence depend
    // on this loop to catch a stray packet.
    for (;;) {
      std::string more = read_packet(socket);
      if (more.empty()) break;
      out.sent.push_back(more);
    }
  });
  auto stream = tcp_connect(peer.address(), 5);
  EXPECT_TRUE(stream);
  MysqlConnection connection(std::move(*stream), url_for(peer.port(), "u", password));
  out.result = connection.handshake(transport);
  connection.stream = Stream(-1);  // closes the socket, so the peer stops reading
  // Comes after the close, because the script sits in its read loop until the socket ends, and
  // before the return, because the script writes into out.
  peer.received();
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MysqlAuth, ResponsesByPlugin) {
  auto password = bytes("pw");
  auto challenge = bytes(kChallenge);
  // The expected value is built by hand: SHA1(password) XOR SHA1(challenge +
  // SHA1(SHA1(password))). The challenge must come first in the mixed input.
  auto native = mysql_auth_response("mysql_native_password", password, challenge);
  ASSERT_TRUE(native);
  auto first = sha1(password);
  auto second = sha1(first);
  auto mixed = bytes(kChallenge);
  mixed.insert(mixed.end(), second.begin(), second.end());
  auto third = sha1(mixed);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*native)[i], first[i] ^ third[i]);
  // Only the length is checked here: a SHA-256 result has 32 bytes.
  EXPECT_EQ(mysql_auth_response("caching_sha2_password", password, challenge)->size(), 32u);
  EXPECT_EQ(*mysql_auth_response("mysql_clear_password", password, challenge), bytes(std::string("pw\0", 3)));
  // An empty password gives an empty answer before the plugin matters, so even a plugin the client
  // does not speak is accepted. With a password the same plugin is refused.
  EXPECT_TRUE(mysql_auth_response("client_ed25519", {}, challenge)->empty());
  auto refused = mysql_auth_response("client_ed25519", password, challenge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the account authenticates with the client_ed25519 plugin, which this migration client does not speak. It "
            "speaks mysql_native_password and caching_sha2_password's fast path.");
}

TEST(MysqlScripted, HandshakeReplies) {
  // The server offers TLS here, yet the runs use the plaintext transport and must still finish
  // their handshakes.
  std::uint32_t caps = kSecure | kPluginAuth | kSsl;
  std::string full_exchange =
      "the account uses caching_sha2_password and the server's cache does not hold it, so it is asking for the full "
      "RSA or TLS exchange this migration client does not speak. Connect once with the mysql client to prime the "
      "cache, or run the migration as an account created with IDENTIFIED WITH mysql_native_password.";
  struct Case {
    std::string greeting;
    std::vector<std::string> replies;
    std::string error;  // empty: success
  };
  // Reply 01 carries more authentication data: 03 means the cache matched, 04 asks for the full
  // exchange. Reply ff is an error whose code is little-endian, so 15 04 is 0x0415 = 1045 and 6a
  // 04 is 1130; the SQL state is read only after a '#'. The greeting cut at 40 bytes ends one byte
  // into its status field, since the fields before that take 1 + 21 + 1 + 4 + 8 + 1 + 2 + 1 = 39.
  const Case cases[] = {
      {greeting(caps, "caching_sha2_password"), {std::string("\x01\x03", 2) + ok_packet()}, ""},
      {greeting(caps, "caching_sha2_password"), {std::string("\x01\x04", 2)}, full_exchange},
      {greeting(caps, "caching_sha2_password"), {std::string("\x01", 1)},
       "the server sent auth data this client does not understand: None"},
      {greeting(caps), {std::string("\x01\x07", 2)}, "the server sent auth data this client does not understand: Some(7)"},
      {greeting(caps), {std::string("")}, "unexpected handshake reply None from the server"},
      {greeting(caps), {std::string("\x05")}, "unexpected handshake reply Some(5) from the server"},
      {greeting(caps), {std::string("\xff\x15\x04#28000Access denied")}, "mysql 1045 (28000): Access denied"},
      {greeting(caps), {std::string("\xfe") + "client_ed25519" + std::string(1, '\0') + "0123456789"},
       "the account authenticates with the client_ed25519 plugin, which this migration client does not speak. It "
       "speaks mysql_native_password and caching_sha2_password's fast path."},
      {std::string("\x09") + "old" + std::string(1, '\0'), {}, "the server greeted with protocol version Some(9); this client speaks 10"},
      {std::string(""), {}, "the server greeted with protocol version None; this client speaks 10"},
      {std::string("\xff\x6a\x04#HY000Host '1.2.3.4' is not allowed"), {},
       "mysql 1130 (HY000): Host '1.2.3.4' is not allowed"},
      {std::string("\xff\x6a\x04no state"), {}, "mysql 1130: no state"},
      {std::string("\x0a") + "v" + std::string(1, '\0') + "1234abcd", {}, "the greeting carried no challenge"},
      {std::string("\x0a") + "v" + std::string(1, '\0') + "1234abcdefgh" + std::string(3, '\0'), {},
       "the greeting ended before its capability flags"},
      {greeting(caps).substr(0, 40), {}, "the greeting's challenge is shorter than it declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = scripted_handshake(c.greeting, c.replies);
    if (c.error.empty()) {
      EXPECT_TRUE(run.result) << run.result.error().detail();
    } else {
      ASSERT_FALSE(run.result);
      // Some failures carry the text as message and others as detail, so a match in either counts.
      EXPECT_EQ(run.result.error().message() == c.error || run.result.error().detail() == c.error, true)
          << run.result.error().message() << " | " << run.result.error().detail();
      // The password of these runs is "pw", and an error message must not repeat it.
      EXPECT_EQ(std::string(run.result.error().message()).find("pw"), std::string::npos);
    }
  }
}

TEST(MysqlScripted, HandshakeResponseFields) {
  // A switch to mysql_clear_password is answered with the password and a NUL.
  auto run = scripted_handshake(greeting(kSecure | kPluginAuth | kDeprecateEof),
                                {std::string("\xfe") + "mysql_clear_password" + std::string(1, '\0'), ok_packet()});
  ASSERT_TRUE(run.result) << run.result.error().detail();
  ASSERT_EQ(run.sent.size(), 2u);
  EXPECT_EQ(run.sent[1], std::string("pw\0", 3));
  const std::string& response = run.sent[0];
  // Each char goes through uint8_t first; where char is signed, a byte such as 0xA2 would
  // otherwise extend its sign over the higher bits.
  std::uint32_t flags = std::uint8_t(response[0]) | (std::uint8_t(response[1]) << 8) | (std::uint8_t(response[2]) << 16) |
                        (std::uint32_t(std::uint8_t(response[3])) << 24);
  // The reply includes kSecure and kPluginAuth and, as the server offered it, kDeprecateEof. The
  // bit for TLS is absent on a plaintext run.
  EXPECT_EQ(flags, 0x0028A20Du | kDeprecateEof);
  // The largest packet the client accepts, little-endian: 0x01000000, or 16 MiB.
  EXPECT_EQ(response.substr(4, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(response[8], 45);
  EXPECT_EQ(response.substr(9, 23), std::string(23, '\0'));
  // The user starts at 4 + 4 + 1 + 23 = 32. With the one-letter user and its NUL, the answer's
  // length byte falls at 34 and the answer at 35 to 54. A longer user name would move these
  // offsets.
  EXPECT_EQ(response.substr(32, 2), std::string("u\0", 2));
  EXPECT_EQ(response[34], 20);
  auto expected = mysql_auth_response("mysql_native_password", bytes("pw"), bytes(kChallenge));
  EXPECT_EQ(response.substr(35, 20), std::string(expected->begin(), expected->end()));
  // What remains is the database, a NUL, the plugin name and a NUL: 3 + 21 + 1 = 25 bytes.
  EXPECT_EQ(response.substr(55), std::string("qv\0mysql_native_password\0", 25));

  // Challenge lengths 21 and 0 both read 13 bytes of part 2; without plugin
  // support the answer is mysql_native_password.
  for (std::uint8_t length : {21, 0}) {
    // 21 minus the 8 bytes of part 1 leaves 13. A declared 0 must not shrink part 2, or the hash
    // would cover the wrong challenge.
    auto same = scripted_handshake(greeting(kSecure | kPluginAuth, "mysql_native_password", length), {ok_packet()});
    ASSERT_TRUE(same.result);
    EXPECT_EQ(same.sent[0].substr(35, 20), std::string(expected->begin(), expected->end()));
  }
  auto old = scripted_handshake(greeting(kSecure), {ok_packet()});
  ASSERT_TRUE(old.result);
  EXPECT_EQ(old.sent[0].substr(55), std::string("qv\0mysql_native_password\0", 25));

  // An empty URL password is sent as it is, even with MYSQL_PWD set.
  setenv("MYSQL_PWD", "from-env", 1);
  auto empty = scripted_handshake(greeting(kSecure | kPluginAuth), {ok_packet()}, Transport::Plaintext, "");
  // Offset 34 is the answer's length byte. Zero shows that the empty password won over the
  // variable, while the run below, with no password, hashes the variable into 20 bytes.
  EXPECT_EQ(empty.sent[0][34], 0);
  auto from_env = scripted_handshake(greeting(kSecure | kPluginAuth), {ok_packet()}, Transport::Plaintext, std::nullopt);
  EXPECT_EQ(from_env.sent[0][34], 20);
  // Removed again because later tests in this process also build URLs without a password.
  unsetenv("MYSQL_PWD");

  // Verified TLS against a server without CLIENT_SSL stops after the greeting.
  auto no_tls = scripted_handshake(greeting(kSecure | kPluginAuth), {}, Transport::VerifiedTls);
  ASSERT_FALSE(no_tls.result);
  // The greeting alone was enough to stop: not even a user name left the client.
  EXPECT_TRUE(no_tls.sent.empty());
  EXPECT_NE(std::string(no_tls.result.error().message()).find(" does not offer TLS, so this migration stopped before it sent a password."), std::string::npos);
}

// A connection to a script that answers one query with canned bytes.
struct QueryRun {
  // On success, the number of rows the query delivered.
  Result<std::uint64_t> result = 0;
  // nullopt stands for SQL NULL and is kept apart from an empty string.
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::string> columns;
  std::string after;  // what the client sent after its query
};

// Skips the handshake and waits for one query packet before sending the reply. The reply must
// already be framed, so a test can send several packets, or broken ones, in one write.
QueryRun scripted_query(const std::string& reply, std::uint32_t capabilities = kDeprecateEof) {
  QueryRun run;
  ScriptedPeer peer([&](PeerSocket& socket) {
    read_packet(socket);
    socket.write(reply);
    // Reads until the client closes or 1 MiB has come, so this ends only after the stream is
    // dropped below.
    auto rest = socket.read(1 << 20);
    run.after.assign(rest.begin(), rest.end());
  });
  auto stream = tcp_connect(peer.address(), 5);
  MysqlConnection connection(std::move(*stream), url_for(peer.port(), "u", std::nullopt));
  // No greeting was read, so the capabilities are set by hand. They decide whether an EOF packet
  // is expected between the column definitions and the rows.
  connection.capabilities = capabilities;
  run.result = connection.query("SELECT x", [&](const std::vector<MysqlColumn>& columns, MysqlRow row) -> Result<void> {
    // Names are taken with the first row, so a result without rows leaves the list empty.
    if (run.columns.empty()) {
      for (const auto& column : columns) run.columns.push_back(column.name);
    }
    auto& copy = run.rows.emplace_back();
    for (auto value : row) copy.emplace_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    return {};
  });
  // Must precede received(): the script is still reading and stops when the socket closes.
  connection.stream = Stream(-1);
  peer.received();
  return run;
}

// Six strings with one-byte lengths, so a name must stay under 251 bytes, then a fixed block whose
// length byte 0x0c covers 2 + 4 + 1 + 2 + 3 = 12 bytes.
std::string column_definition(std::string name) {
  std::string out;
  for (std::string field : {"def", "qv", "t", "t"}) out += std::string(1, static_cast<char>(field.size())) + field;
  out += std::string(1, static_cast<char>(name.size())) + name + std::string(1, static_cast<char>(name.size())) + name;
  out += "\x0c" + le16(45) + std::string("\x10\0\0\0", 4) + "\xfd" + le16(0) + std::string("\0\0\0", 3);
  return out;
}

// Starts with 0xfe like a row whose first value has an eight-byte length, but is only seven bytes
// long, which is how the two can be told apart.
std::string eof_ok() { return std::string("\xfe\0\0\2\0\0\0", 7); }

TEST(MysqlScripted, ResultSets) {
  {
    // In a row, fb is NULL and 00 an empty string. The third row begins with fe, an eight-byte
    // length of 1 and then "z"; at 11 bytes it must be read as data and not as the end of the
    // rows.
    auto run = scripted_query(packet("\x02", 1) + packet(column_definition("a"), 2) + packet(column_definition("b"), 3) +
                              packet(std::string("\xfb\x00", 2), 4) + packet("\x01x\x03yyy", 5) +
                              packet(std::string("\xfe\x01\0\0\0\0\0\0\0z\x00", 11), 6) + packet(eof_ok(), 7));
    ASSERT_TRUE(run.result) << run.result.error().detail();
    EXPECT_EQ(*run.result, 3u);
    EXPECT_EQ(run.columns, (std::vector<std::string>{"a", "b"}));
    using Row = std::vector<std::optional<std::string>>;
    EXPECT_EQ(run.rows, (std::vector<Row>{{std::nullopt, ""}, {"x", "yyy"}, {"z", ""}}));
  }
  {
    // Without CLIENT_DEPRECATE_EOF the definitions end with an EOF packet.
    auto run = scripted_query(packet("\x01", 1) + packet(column_definition("a"), 2) + packet(eof_ok(), 3) +
                                  packet("\x01q", 4) + packet(eof_ok(), 5),
                              0);
    ASSERT_TRUE(run.result) << run.result.error().detail();
    EXPECT_EQ(*run.result, 1u);
    // The row arrives where the EOF is due. The client has to report that rather than drop the row
    // as if it were the marker.
    auto missing = scripted_query(packet("\x01", 1) + packet(column_definition("a"), 2) + packet("\x01q", 3), 0);
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error().detail(),
              "the column definitions were not followed by the EOF this server's capabilities promised");
  }
  // An OK in place of a column count means a statement without a result set: success with zero
  // rows.
  EXPECT_EQ(*scripted_query(packet(std::string("\0", 1), 1)).result, 0u);
  {
    // fc announces a two-byte count: 00 10 is 0x1000 = 4096, the highest number accepted. The
    // sequence byte wraps after 255 on the way, and that must not stop the read.
    std::string many = packet(std::string("\xfc\x00\x10", 3), 1);
    for (int i = 0; i < 4096; ++i) many += packet(column_definition("c"), static_cast<std::uint8_t>(i + 2));
    many += packet(eof_ok(), 0);
    auto run = scripted_query(many);
    ASSERT_TRUE(run.result) << run.result.error().detail();
  }
  // As the first byte of a query reply, fb asks the client for a file. The literal is split
  // because "da" would otherwise be read as part of the hex escape.
  auto infile = scripted_query(packet("\xfb" "data.csv", 1));
  ASSERT_FALSE(infile.result);
  EXPECT_EQ(infile.result.error().message(),
            "the server asked for a LOCAL INFILE upload, which a read-only migration never sends");
  // The client may not answer the request at all, not even with an empty packet.
  EXPECT_TRUE(infile.after.empty());
  // Each reply breaks off or overstates one length: fc with one byte of its count, 01 10 = 4097
  // columns, a definition without its fixed block, one value for two columns, and a value claiming
  // 5 bytes where 2 follow.
  const std::pair<std::string, std::string> faults[] = {
      {packet("", 1), "the result set did not begin with a column count"},
      {packet("\xfc\x01", 1), "the result set did not begin with a column count"},
      {packet("\xfc\x01\x10", 1), "the result set claims 4097 columns, past the 4096 a MySQL server can have"},
      {packet("\x01", 1) + packet(std::string("\x03" "def\0\0\0\0\0", 9), 2), "a column definition carried no type"},
      {packet("\x02", 1) + packet(column_definition("a"), 2) + packet(column_definition("b"), 3) + packet("\x01x", 4),
       "a row ended before all of its columns"},
      {packet("\x01", 1) + packet(column_definition("a"), 2) + packet("\x05xy", 3), "a row value runs past the packet"},
  };
  for (const auto& [reply, detail] : faults) {
    auto run = scripted_query(reply);
    ASSERT_FALSE(run.result);
    // Malformed data is Corrupt with its text in the detail, unlike an error the server reports
    // itself, which arrives in the message below.
    EXPECT_EQ(run.result.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(run.result.error().detail(), detail);
  }
  // An error packet can also come after the definitions, where a row is expected. 28 04 is 0x0428
  // = 1064.
  auto server = scripted_query(packet("\x01", 1) + packet(column_definition("a"), 2) +
                               packet("\xff\x28\x04#42S02Table 'qv.x' doesn't exist", 3));
  ASSERT_FALSE(server.result);
  EXPECT_EQ(server.result.error().message(), "mysql 1064 (42S02): Table 'qv.x' doesn't exist");
}

TEST(MysqlScripted, LongPayloadsSpanPackets) {
  // 0xffffff, the largest length three bytes can hold. A packet of this size says that the payload
  // goes on in the next one.
  constexpr std::size_t kFull = 16'777'215;
  std::vector<std::uint8_t> received;
  ScriptedPeer peer([&](PeerSocket& socket) {
    socket.write(packet(std::string(kFull, 'a'), 0) + packet(std::string(10, 'b'), 1));
    // A payload of exactly this size needs an empty packet after it; otherwise the reader would
    // wait for more or join the next payload to it.
    socket.write(packet(std::string(kFull, 'c'), 2) + packet("", 3));
    // Two four-byte headers around one full payload, the second belonging to the empty closing
    // packet.
    received = socket.read(kFull + 8);
  });
  auto stream = tcp_connect(peer.address(), 5);
  MysqlConnection connection(std::move(*stream), url_for(peer.port(), "u", std::nullopt));
  auto joined = connection.read_packet();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size(), kFull + 10);
  // The first byte after the full packet shows that the second header was removed and not joined
  // into the payload.
  EXPECT_EQ((*joined)[kFull], 'b');
  EXPECT_EQ(connection.read_packet()->size(), kFull);
  // Starting at 7 shows that writing uses the current number and counts on: the full packet
  // carries 7 and the empty one 8.
  connection.sequence = 7;
  std::vector<std::uint8_t> payload(kFull, 'd');
  ASSERT_TRUE(connection.write_packet(payload));
  peer.received();
  ASSERT_EQ(received.size(), kFull + 8);
  EXPECT_EQ(std::vector<std::uint8_t>(received.begin(), received.begin() + 4), (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 7}));
  EXPECT_EQ(std::vector<std::uint8_t>(received.end() - 4, received.end()), (std::vector<std::uint8_t>{0, 0, 0, 8}));
}

// finish commits, says goodbye and closes whatever the server answers.
TEST(MysqlScripted, FinishDropsACommitError) {
  std::string commit, quit;
  ScriptedPeer peer([&](PeerSocket& socket) {
    commit = read_packet(socket);
    socket.write(packet("\xff\x28\x04#HY000server gone", 1));
    quit = read_packet(socket);
    socket.drain();
  });
  auto stream = tcp_connect(peer.address(), 5);
  MysqlConnection connection(std::move(*stream), url_for(peer.port(), "u", std::nullopt));
  // Set by hand, as no transaction was opened here; with it set, finish() sends the COMMIT.
  connection.in_transaction = true;
  connection.finish();
  peer.received();
  // 03 is the query command and 01 the quit command. The literal is split because the C of COMMIT
  // is a hex digit and would join the escape.
  EXPECT_EQ(commit, "\x03" "COMMIT");
  EXPECT_EQ(quit, "\x01");
  // The flag is cleared even though the server refused the commit.
  EXPECT_FALSE(connection.in_transaction);
}

Result<void> real_handshake(const testing::MariadbServers& db, std::uint16_t port, std::string user,
                            std::optional<std::string> password, Transport transport, std::string host = "127.0.0.1",
                            std::optional<std::string> roots = std::nullopt) {
  auto stream = tcp_connect(server_address("127.0.0.1", port), 5);
  if (!stream) return fail(stream.error());
  // Without explicit roots the test server's own certificate serves as the authority, so
  // verification can succeed without touching the system's store.
  auto url = url_for(port, user, password, {{"ssl-ca", roots.value_or(RemoteServers::get().certificates()->server_cert)}});
  url.host = host;
  MysqlConnection connection(std::move(*stream), url);
  (void)db;
  // Errors from the handshake or the opening return to the caller, which compares their text. The
  // checks below them run on a working session.
  QV_TRY_VOID(connection.handshake(transport));
  QV_TRY_VOID(connection.open());
  EXPECT_EQ(connection.server_name().rfind("MariaDB ", 0), 0u);
  // Peer details exist exactly when the session ran over verified TLS.
  EXPECT_EQ(connection.peer().has_value(), transport == Transport::VerifiedTls);
  connection.finish();
  return {};
}

TEST(MariadbServer, AccountsAndTransports) {
  auto& servers = RemoteServers::get();
  const auto* db = servers.mariadb();
  // Without the MariaDB servers this test fails with their start-up error; it is not skipped.
  ASSERT_NE(db, nullptr) << servers.failure();
  EXPECT_TRUE(real_handshake(*db, db->tls_port, "native", "native-pw", Transport::Plaintext));
  auto tls = real_handshake(*db, db->tls_port, "native", "native-pw", Transport::VerifiedTls);
  EXPECT_TRUE(tls) << tls.error().message();
  auto ssl_tls = real_handshake(*db, db->tls_port, "needs_ssl", "ssl-pw", Transport::VerifiedTls);
  EXPECT_TRUE(ssl_tls) << ssl_tls.error().message();
  // The client has no objection to plaintext here; the refusal comes from the server, because this
  // account demands TLS.
  auto ssl_plain = real_handshake(*db, db->tls_port, "needs_ssl", "ssl-pw", Transport::Plaintext);
  ASSERT_FALSE(ssl_plain);
  EXPECT_EQ(std::string(ssl_plain.error().message()).rfind("mysql 1045 (28000): Access denied for user 'needs_ssl'", 0), 0u)
      << ssl_plain.error().message();
  auto wrong = real_handshake(*db, db->tls_port, "native", "wrong-pw", Transport::Plaintext);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(std::string(wrong.error().message()).find("wrong-pw"), std::string::npos);
  auto ed = real_handshake(*db, db->tls_port, "ed", "ed-pw", Transport::Plaintext);
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error().message(),
            "the account authenticates with the client_ed25519 plugin, which this migration client does not speak. It "
            "speaks mysql_native_password and caching_sha2_password's fast path.");
  // The plain port offers no TLS, so the verified transport must give up, and the message names
  // the address. The same account on the same port works once plaintext is asked for.
  auto skip_ssl = real_handshake(*db, db->plain_port, "native", "native-pw", Transport::VerifiedTls);
  ASSERT_FALSE(skip_ssl);
  EXPECT_EQ(skip_ssl.error().message(),
            "127.0.0.1:" + std::to_string(db->plain_port) +
                " does not offer TLS, so this migration stopped before it sent a password. Turn TLS on at the server, "
                "or - only for a loopback address or a network you trust - write ssl-mode=disable in the URL and pass "
                "--insecure-plaintext.");
  EXPECT_TRUE(real_handshake(*db, db->plain_port, "native", "native-pw", Transport::Plaintext));

  // The certificate failures below share this ending and differ in the reason before it.
  const std::string frame_end =
      ". Nothing was sent - the connection stopped before this migration wrote a password. Fix the certificate, or "
      "name its authority with sslrootcert=<file> if it is a private one.";
  // The name does not have to resolve, because the connection still goes to loopback. Only the
  // comparison with the certificate can fail.
  auto other = real_handshake(*db, db->tls_port, "native", "native-pw", Transport::VerifiedTls, "other.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "the TLS certificate other.example presented did not verify: it was issued for a different name than the "
            "one this migration connected to (hostname mismatch). Connect by the name on the certificate" + frame_end);
  // An authority file that cannot be read is an error of its own; the client does not fall back to
  // other roots.
  auto no_roots = real_handshake(*db, db->tls_port, "native", "native-pw", Transport::VerifiedTls, "127.0.0.1",
                                 "/nonexistent/ca.pem");
  ASSERT_FALSE(no_roots);
  EXPECT_EQ(no_roots.error().message(), "the TLS certificate 127.0.0.1 presented did not verify: the authority file "
                                        "/nonexistent/ca.pem could not be read" + frame_end);
  auto localhost = real_handshake(*db, db->tls_port, "native", "native-pw", Transport::VerifiedTls, "localhost");
  EXPECT_TRUE(localhost) << localhost.error().message();
}

}  // namespace
}  // namespace qv::remote
