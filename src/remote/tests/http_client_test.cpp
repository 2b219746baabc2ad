// The built-in HTTP/1.1 client: URLs, redirects, resume and every framing,
// against the scripted Python server, plain and over TLS.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "remote/http_client.h"
#include "remote/testing/http_server.h"

namespace qv::remote {
namespace {

using testing::HttpTestServer;

// Prefers the detail and falls back to the message when the detail is empty, so a test compares
// one string whichever field the client filled.
std::string text_of(const DbError& error) {
  return std::string(error.detail().empty() ? error.message() : error.detail());
}

using TempDir = testing::TestDir;

// Raw replies hold CR and LF, which cannot stand unescaped in a JSON string, so they reach the
// server's route table as hex.
std::string hex_of(std::string_view bytes) {
  return hash::to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Deterministic filler: i = 0 gives 'a', i = 1 gives 'f' (31 % 26 = 5), i = 7 gives 'k' (218 % 26
// = 10). The i / 7 term stretches the repeat from 26 bytes to 182, so a body shifted by 26 bytes
// still compares unequal. A shorter result is a prefix of a longer one.
std::string numbered(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>('a' + (i * 31 + i / 7) % 26));
  return out;
}

// The whole body, or the first failure's text.
struct Fetched {
  // Size of the whole resource, not of this body: resuming a 1000-byte file at 900 yields 100
  // bytes but announces 1000. Empty when the reply gives no size, as with chunked or
  // read-until-close bodies.
  std::optional<std::uint64_t> announced;
  // Set when an offset was asked for but the server sent the file from its first byte, so the body
  // must not be appended to an earlier part.
  bool restart = false;
  // Bytes that arrived before a read failure stay here, so body and failure can both be non-empty.
  std::string body;
  std::string failure;
};

// Parses, requests and reads to the end. A URL or request error returns early with an empty body;
// a read error keeps what had arrived.
Fetched fetch(const std::string& url_text, std::uint64_t offset = 0) {
  Fetched out;
  auto url = HttpUrl::parse(url_text);
  if (!url) {
    out.failure = text_of(url.error());
    return out;
  }
  auto reply = http_get(*url, offset);
  if (!reply) {
    out.failure = text_of(reply.error());
    return out;
  }
  out.announced = reply->announced;
  out.restart = reply->restart;
  // read() is given a pointer without a size, so the buffer must have the length the client's own
  // constant names.
  std::vector<std::uint8_t> piece(kHttpReadPiece);
  for (;;) {
    auto n = reply->response.read(piece.data());
    if (!n) {
      out.failure = text_of(n.error());
      // Leaves the loop rather than the function, so the partial body is kept and the response is
      // still closed.
      break;
    }
    if (*n == 0) break;
    out.body.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  // value_or(1) turns an error into a non-zero count, so a second read that fails is caught as
  // well as one that returns bytes.
  if (out.failure.empty()) { EXPECT_EQ(reply->response.read(piece.data()).value_or(1), 0u); }  // ended stays ended
  reply->response.close();
  return out;
}

TEST(HttpUrl, ParseDisplayAndFailures) {
  // Surrounding blanks and the newline are dropped, while the query and the fragment both stay in
  // the path.
  auto url = HttpUrl::parse("  https://example.com:8443/d/file.bin?x=1#frag \n");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, (HttpUrl{"example.com", "/d/file.bin?x=1#frag", 8443, true}));
  EXPECT_EQ(url->display_text(), "https://example.com:8443/d/file.bin?x=1#frag");
  // The scheme's default port is left out of the display text, and on the next line an empty path
  // becomes "/".
  EXPECT_EQ(HttpUrl::parse("https://example.com:443/a")->display_text(), "https://example.com/a");
  EXPECT_EQ(HttpUrl::parse("http://h")->display_text(), "http://h/");
  EXPECT_EQ(HttpUrl::parse("http://[::1]:81/x")->host, "[::1]");
  // A colon followed by letters is not taken as a port separator, so the text stays in the host.
  // The brackets of the IPv6 literal above are kept too.
  EXPECT_EQ(HttpUrl::parse("http://host:abc/x")->host, "host:abc");
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"https://user:pw@example.com/x", "this client does not send credentials, and the URL carries some"},
      {"ftp://example.com/x", "ftp://example.com/x is not an http or https URL, and this client speaks nothing else"},
      {"HTTP://example.com/x", "HTTP://example.com/x is not an http or https URL, and this client speaks nothing else"},
      {"http://example.com:/x", " is not a port number"},
      {"http://example.com:65536/x", "65536 is not a port number"},
      {"https:///x", "https:///x names no host"},
  };
  for (const auto& [text, message] : failures) {
    auto failed = HttpUrl::parse(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(failed.error().message(), message);
  }
}

TEST(HttpUrl, JoinsRedirectTargets) {
  const HttpUrl base = *HttpUrl::parse("https://h.example:8443/d/file.bin");
  // A relative target replaces what follows the last slash of the base path; an empty one
  // therefore leaves the directory /d/.
  EXPECT_EQ(HttpUrl::join(base, "other.bin")->display_text(), "https://h.example:8443/d/other.bin");
  EXPECT_EQ(HttpUrl::join(base, "")->display_text(), "https://h.example:8443/d/");
  EXPECT_EQ(HttpUrl::join(base, " /top ")->display_text(), "https://h.example:8443/top");
  // A target with its own host keeps the base's scheme but not its port 8443.
  EXPECT_EQ(HttpUrl::join(base, "//cdn.example/x/y")->display_text(), "https://cdn.example/x/y");
  // join itself allows a step from https to http. The refusal comes later, when the redirect is
  // followed, and the HTTPS test below checks it.
  EXPECT_EQ(HttpUrl::join(base, "http://plain.example/z")->display_text(), "http://plain.example/z");
  // Dot segments are not resolved: the target is appended to the base's "/" as it stands.
  EXPECT_EQ(HttpUrl::join(*HttpUrl::parse("http://h"), "../a")->path, "/../a");
}

class HttpClient : public ::testing::Test {
 protected:
  // One server process serves the whole suite, and each test installs its own routes. The
  // directory comes first because the server is started on its path, and teardown deletes them in
  // reverse.
  static void SetUpTestSuite() {
    dir = new TempDir;
    server = new HttpTestServer(dir->path.string());
    ASSERT_TRUE(server->running());
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  static std::string url(const std::string& path) { return server->origin() + path; }
  static TempDir* dir;
  static HttpTestServer* server;
};
TempDir* HttpClient::dir = nullptr;
HttpTestServer* HttpClient::server = nullptr;

TEST_F(HttpClient, FramingsResumeAndRequestHead) {
  const std::string body = numbered(1000);
  const std::string file = dir->write("file.bin", body);
  const std::string big = numbered(700'000);
  const std::string big_file = dir->write("big.bin", big);
  // "length": false omits the size so that closing ends the body, "range": false ignores the
  // offset, and "cut" with "announce" promises 10 bytes but sends 4.
  server->set_routes(R"({"/counted": {"file": ")" + file + R"("},
    "/chunked": {"file": ")" + big_file + R"(", "chunked": true},
    "/close": {"file": ")" + file + R"(", "length": false},
    "/norange": {"file": ")" + file + R"(", "range": false},
    "/cut": {"file": ")" + file + R"(", "cut": 4, "announce": 10}})");
  Fetched counted = fetch(url("/counted"));
  EXPECT_EQ(counted.failure, "");
  EXPECT_EQ(counted.body, body);
  EXPECT_EQ(counted.announced, 1000u);
  Fetched chunked = fetch(url("/chunked"));
  EXPECT_EQ(chunked.failure, "");
  EXPECT_EQ(chunked.body, big);
  EXPECT_EQ(chunked.announced, std::nullopt);
  Fetched until_close = fetch(url("/close"));
  EXPECT_EQ(until_close.body, body);
  EXPECT_EQ(until_close.announced, std::nullopt);
  // Resumed: 206 with a Content-Range total, or the whole file again.
  Fetched resumed = fetch(url("/counted"), 900);
  EXPECT_EQ(resumed.body, body.substr(900));
  EXPECT_EQ(resumed.announced, 1000u);
  EXPECT_FALSE(resumed.restart);
  Fetched restarted = fetch(url("/norange"), 900);
  EXPECT_EQ(restarted.body, body);
  EXPECT_TRUE(restarted.restart);
  // A connection closed early must surface as an error, since a short body alone would look like a
  // complete file.
  EXPECT_EQ(fetch(url("/cut")).failure, "the server closed the connection after 4 of 10 body bytes");
  const std::string requests = server->requests();
  // The match runs from the request line to the blank line, so an extra header, such as a Range on
  // a fetch from offset 0, would break it.
  EXPECT_NE(requests.find("GET /counted HTTP/1.1\nHost: 127.0.0.1\nUser-Agent: quorvandel/2.2.0\nAccept: */*\n"
                          "Accept-Encoding: identity\nConnection: close\n\n"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("Range: bytes=900-\n"), std::string::npos);
}

TEST_F(HttpClient, ScriptedReplies) {
  // 99 fillers and Content-Length make 100 header lines, the limit. X-Late is then read as body,
  // and Content-Length: 5 cuts it to "X-Lat".
  const std::string hundred_and_one = [] {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 99; ++i) head += "X-Filler: " + std::to_string(i) + "\r\n";
    // The hundredth line ends the head: the 101st is body.
    return head + "Content-Length: 5\r\nX-Late: 1\r\n";
  }();
  struct Case {
    std::string raw;
    std::string body;
    std::string failure;
    std::optional<std::uint64_t> announced;
  };
  // Each reply is fetched at offset 900. A 206 without a usable total announces 900 plus its
  // length: 100 gives 1000, and 2 gives 902. A 200 announces its length alone. When both framings
  // are present, the later header decides: chunked last gives "ab", Content-Length last gives
  // "abc". Chunk lengths are hex, so "10" promises 16 bytes and three fall short.
  const std::vector<Case> cases = {
      {"HTTP/1.1 206 Partial\r\nContent-Length: 100\r\n\r\n" + numbered(100), numbered(100), "", 1000},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
       "hello", "", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "zz is not a chunk length", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "abc",
       "the server closed the connection mid-chunk", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "ab", "",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", "abc", "", 3},
      {"HTTP/1.1 206 OK\r\nContent-Range: bytes 900-999/1000\r\n\r\nxy", "xy", "", 1000},
      {"HTTP/1.1 206 OK\r\nContent-Range: bytes 900-999/*\r\nContent-Length: 2\r\n\r\nxy", "xy", "", 902},
      {hundred_and_one + "\r\nhello", "X-Lat", "", 5},
      {"SSH-2.0-OpenSSH\r\n\r\n", "", "the reply began \"SSH-2.0-OpenSSH\", which is not an HTTP status line",
       std::nullopt},
      {"HTTP/1.1 OK\r\n\r\n", "", "the reply began \"HTTP/1.1 OK\" with no status code", std::nullopt},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "", "URL answered 302 with no Location to go to",
       std::nullopt},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "", "URL answered HTTP 500. Nothing was fetched",
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    server->set_routes(R"({"/raw": {"raw": ")" + hex_of(c.raw) + R"("}})");
    Fetched got = fetch(url("/raw"), 900);
    std::string failure = c.failure;
    // The server's port is known only at run time, so a leading "URL" in the table stands for the
    // real address.
    if (failure.starts_with("URL")) failure = url("/raw") + failure.substr(3);
    EXPECT_EQ(got.failure, failure) << i;
    EXPECT_EQ(got.body, c.body) << i;
    if (c.failure.empty()) {
      EXPECT_EQ(got.announced, c.announced) << i;
    }
  }
}

TEST_F(HttpClient, RedirectChains) {
  const std::string file = dir->write("target.bin", "target");
  // r0 to r7 redirect and r8 serves the file, so starting at r0 takes exactly the eight allowed
  // hops. r0 uses a relative target, the others an absolute path.
  std::string routes = R"({"/d/r0": {"status": 301, "location": "r1"},)";
  for (int i = 1; i < 8; ++i) {
    routes += "\"/d/r" + std::to_string(i) + "\": {\"status\": 307, \"location\": \"/d/r" + std::to_string(i + 1) + "\"},";
  }
  routes += R"("/d/r8": {"file": ")" + file + R"("}, "/d/r9": {"status": 302, "location": "/d/r0"},
    "/loop": {"status": 302, "location": "/d/r9"}})";
  server->set_routes(routes);
  Fetched eight = fetch(url("/d/r0"));
  EXPECT_EQ(eight.failure, "");
  EXPECT_EQ(eight.body, "target");
  // r9 adds a ninth hop in front. The error names the URL first asked for, not the one where the
  // chain stopped.
  EXPECT_EQ(fetch(url("/d/r9")).failure, url("/d/r9") + " redirected more than 8 times");
}

TEST(HttpsClient, TrustedUntrustedMisnamedAndNoWayDown) {
  TempDir dir;
  testing::TestCertificates certificates;
  ASSERT_TRUE(testing::make_test_certificates(dir.path.string(), certificates));
  std::filesystem::create_directories(dir.path / "good");
  std::filesystem::create_directories(dir.path / "other");
  HttpTestServer good((dir.path / "good").string(), certificates.cert, certificates.key);
  HttpTestServer other((dir.path / "other").string(), certificates.other_cert, certificates.other_key);
  ASSERT_TRUE(good.running() && other.running());
  const std::string file = dir.write("secret.bin", numbered(5000));
  // The file is given by its full path, so both servers can share one route table although their
  // directories differ.
  const std::string routes = R"({"/f": {"file": ")" + file +
                             R"("}, "/down": {"status": 302, "location": "http://localhost:9/f"}})";
  good.set_routes(routes);
  other.set_routes(routes);

  ::unsetenv("SSL_CERT_FILE");
  // The test authority is not among the default roots, so the first fetch has to fail. The same
  // fetch succeeds once the variable names the authority, which shows that the client reads it
  // again within one process.
  EXPECT_NE(fetch(good.origin() + "/f").failure, "");
  ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
  Fetched trusted = fetch(good.origin() + "/f");
  EXPECT_EQ(trusted.failure, "");
  EXPECT_EQ(trusted.body, numbered(5000));
  // Connects to the second server as localhost while the test authority is set, so the failure
  // must come from checking that server's own certificate.
  const std::string misnamed = fetch("https://localhost:" + std::to_string(other.port()) + "/f").failure;
  EXPECT_NE(misnamed, "");
  // Even on the same host, TLS is never given up for plain HTTP.
  EXPECT_EQ(fetch(good.origin() + "/down").failure,
            good.origin() + "/down redirected to http://localhost:9/f, which is not encrypted; nothing was fetched");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(good.requests().find("GET /f") != std::string::npos, true);
}

}  // namespace
}  // namespace qv::remote
