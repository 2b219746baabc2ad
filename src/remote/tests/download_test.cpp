// The download driver over both transports against the scripted server: the
// bytes and digest curl -o and sha256sum give, resume and restart, and what
// each failure leaves on disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/hash.h"
#include "remote/download.h"
#include "remote/testing/http_server.h"

namespace qv::remote {
namespace {

using testing::HttpTestServer;
using testing::TestDir;
namespace fs = std::filesystem;

// Prefers the detail and falls back to the message when there is none.
std::string text_of(const DbError& error) {
  return std::string(error.detail().empty() ? error.message() : error.detail());
}

// Makes repeatable bytes, so a second call with the same size gives the expected content again.
// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
// 1, so a block written at the wrong place shows up.
std::string numbered(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((i * 131 + i / 251) & 0xFF));
  return out;
}

// A file that cannot be opened reads as an empty string, so comparisons with expected content fail
// rather than throw.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns standard output only; the exit status is dropped, so a failed command shows just through
// what it printed or wrote.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

struct Transport {
  const char* setting;
  bool builtin;
};

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TestDir;
    fs::create_directories(dir->path / "server");
    server = new HttpTestServer((dir->path / "server").string());
    ASSERT_TRUE(server->running());
    body = numbered(1000);
    big = numbered(3'000'000);
    const std::string file = dir->write("file.bin", body);
    const std::string big_file = dir->write("big.bin", big);
    // The paths returned by write are spliced into the JSON. file.bin has 1000 bytes, so /cut
    // stops halfway and /short announces one byte too many. /missing redirects to a path that has
    // no route, which gives a 404 after a redirect.
    server->set_routes(R"({"/f/file.bin": {"file": ")" + file + R"("},
      "/big.bin": {"file": ")" + big_file + R"("},
      "/norange": {"file": ")" + file + R"(", "range": false},
      "/cut": {"file": ")" + file + R"(", "cut": 500},
      "/short": {"file": ")" + file + R"(", "length": false, "announce": 1001},
      "/missing": {"status": 302, "location": "/nowhere"}})");
  }
  // The server goes first, since its own directory and the files it serves lie inside dir.
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  // Clears the choice of transport even when an ASSERT ended the test early, so it cannot reach
  // the next test.
  void TearDown() override { ::unsetenv("QUORVANDEL_HTTP"); }

  // The built-in setting is written with blanks and mixed case on purpose, so each use also
  // exercises the trimming and case folding of the variable. Leaving it unset selects curl.
  static void use(bool builtin) {
    if (builtin) {
      ::setenv("QUORVANDEL_HTTP", " BuiltIn\t", 1);
    } else {
      ::unsetenv("QUORVANDEL_HTTP");
    }
  }
  static std::string url(const std::string& path) { return server->origin() + path; }
  std::string target(const std::string& name) const { return (dir->path / name).string(); }

  Result<Downloaded> fetch(const std::string& path, const std::string& destination,
                           std::optional<std::string_view> digest = std::nullopt) {
    // Plain lines are collected in lines, and the clock stands still, so the output does not
    // depend on how long a transfer takes.
    Progress progress(false, [this](std::string_view line) { lines += line; }, [] {
      return std::chrono::steady_clock::time_point{};
    });
    return download(url(path), destination, digest, progress);
  }

  static TestDir* dir;
  static HttpTestServer* server;
  static std::string body, big;
  // Gathers output across the fetches of one test; googletest makes a new fixture object for each
  // test, so it starts empty there.
  std::string lines;
};
TestDir* Download::dir = nullptr;
HttpTestServer* Download::server = nullptr;
std::string Download::body, Download::big;

TEST(DownloadTransport, ChosenByTheVariable) {
  // Only the word builtin, trimmed and in any case, selects the built-in client. Other values mean
  // curl, even the path of another program or "built in" with its inner space.
  const std::vector<std::pair<const char*, DownloadTransport>> cases = {
      {"builtin", DownloadTransport::Builtin}, {"  BUILTIN \n", DownloadTransport::Builtin},
      {"", DownloadTransport::Curl},          {"curl", DownloadTransport::Curl},
      {"/usr/bin/wget", DownloadTransport::Curl}, {"built in", DownloadTransport::Curl},
  };
  for (const auto& [value, transport] : cases) {
    ::setenv("QUORVANDEL_HTTP", value, 1);
    EXPECT_EQ(chosen_transport(), transport) << value;
  }
  ::unsetenv("QUORVANDEL_HTTP");
  EXPECT_EQ(chosen_transport(), DownloadTransport::Curl);
  const auto https = curl_arguments("https://h/x");
  // curl honours --disable only as its first argument, so its place matters as much as its
  // presence.
  EXPECT_EQ(https.front(), "--disable");  // no ~/.curlrc
  // For an https URL redirects are limited to https as well. An http URL does not end with this
  // pair, as the last check shows.
  EXPECT_EQ(https[https.size() - 2], "--proto-redir");
  EXPECT_EQ(https.back(), "=https");
  EXPECT_EQ(curl_arguments("http://h/x").back(), "Accept-Encoding: identity");
}

TEST_F(Download, BothTransportsWriteWhatCurlAndSha256sumSee) {
  const std::string bare = target("bare.bin");
  // A plain curl run gives the reference file, so the expected bytes and digest do not come from
  // the code under test.
  shell("/usr/bin/curl --disable -s -o '" + bare + "' '" + url("/big.bin") + "'");
  // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are kept.
  const std::string want_digest = shell("sha256sum '" + bare + "'").substr(0, 64);
  for (const bool builtin : {false, true}) {
    use(builtin);
    // None of these directories exists yet, so the download has to create them. Each transport
    // gets its own, while the file name stays big.bin because the progress label is taken from it.
    const std::string destination = target(std::string("nested/dir/") + (builtin ? "b" : "c") + "/big.bin");
    auto done = fetch("/big.bin", destination, want_digest);
    ASSERT_TRUE(done) << text_of(done.error());
    EXPECT_EQ(done->sha256, want_digest);
    EXPECT_EQ(done->bytes, big.size());
    EXPECT_FALSE(done->resumed || done->restarted);
    EXPECT_EQ(read_file(destination), read_file(bare));
    EXPECT_FALSE(fs::exists(destination + ".part"));
    EXPECT_NE(lines.find("  big.bin: 100%\n"), std::string::npos) << lines;
  }
}

TEST_F(Download, ResumeRestartAndUpperCaseDigests) {
  const std::string digest = hash::sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  std::string upper = digest;
  // toupper is undefined for negative values, hence the step through unsigned char. The digest is
  // passed in capitals below to show that letter case does not matter, while the one returned is
  // in lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Built in: 900 bytes kept, 100 fetched by range.
  use(true);
  const std::string resumed = target("resumed.bin");
  // The temporary stream closes at the end of this statement, so the 900 bytes are on disk before
  // the fetch looks for them.
  std::ofstream(resumed + ".part", std::ios::binary) << body.substr(0, 900);
  auto kept = fetch("/f/file.bin", resumed, upper);
  ASSERT_TRUE(kept) << text_of(kept.error());
  EXPECT_TRUE(kept->resumed);
  EXPECT_FALSE(kept->restarted);
  EXPECT_EQ(kept->bytes, 1000u);
  // The digest covers the whole file, so the 900 bytes already on disk must be hashed along with
  // the 100 that arrive.
  EXPECT_EQ(kept->sha256, digest);
  EXPECT_EQ(read_file(resumed), body);
  EXPECT_NE(lines.find("  resumed.bin: resuming at 0.0 MB\n"), std::string::npos);
  // A server that ignores the range: the partial file goes, the whole body comes.
  const std::string restarted = target("restarted.bin");
  std::ofstream(restarted + ".part", std::ios::binary) << "garbage garbage";
  auto whole = fetch("/norange", restarted, digest);
  ASSERT_TRUE(whole) << text_of(whole.error());
  // resumed and restarted exclude each other: restarted says that a partial file was found and
  // thrown away.
  EXPECT_TRUE(whole->restarted);
  EXPECT_FALSE(whole->resumed);
  EXPECT_EQ(read_file(restarted), body);
  // Curl never continues: any partial file is discarded.
  use(false);
  const std::string by_curl = target("curl.bin");
  std::ofstream(by_curl + ".part", std::ios::binary) << body.substr(0, 900);
  // An older file at the destination does not stop the download; a finished one replaces it.
  std::ofstream(by_curl, std::ios::binary) << "the old file";
  auto fetched = fetch("/f/file.bin", by_curl, digest);
  ASSERT_TRUE(fetched) << text_of(fetched.error());
  EXPECT_TRUE(fetched->restarted);
  EXPECT_FALSE(fetched->resumed);
  EXPECT_EQ(read_file(by_curl), body);
}

TEST_F(Download, WhatFailuresLeaveOnDisk) {
  for (const bool builtin : {false, true}) {
    use(builtin);
    const std::string name = builtin ? "builtin" : "curl";
    // A wrong digest: the partial file goes, the destination stays.
    const std::string wrong = target(name + "-wrong.bin");
    std::ofstream(wrong, std::ios::binary) << "old";
    // A digest of 64 zeros has the right form, so the refusal comes from comparing it with the
    // received bytes and not from its shape.
    auto refused = fetch("/f/file.bin", wrong, std::string(64, '0'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(text_of(refused.error()),
              url("/f/file.bin") + " does not have the digest this build expects.\n  expected " + std::string(64, '0') +
                  "\n  received " +
                  hash::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                                 body.size())) +
                  "\nNothing was installed. Either the file was replaced upstream or the download was interfered "
                  "with; do not install it by hand");
    EXPECT_FALSE(fs::exists(wrong + ".part"));
    EXPECT_EQ(read_file(wrong), "old");
    // Announced 1001, 1000 delivered before a clean close.
    const std::string short_file = target(name + "-short.bin");
    // No digest is given, so the length is the only thing that could reveal a missing byte.
    auto cut_short = fetch("/short", short_file);
    if (builtin) {
      // Nothing framed the body and the GET announced no length: as far as
      // the built-in client can tell the file is whole.
      EXPECT_TRUE(cut_short.has_value());
    } else {
      // curl's length probe (a HEAD) announced 1001.
      ASSERT_FALSE(cut_short);
      EXPECT_EQ(text_of(cut_short.error()),
                url("/short") + " ended after 1000 bytes and announced 1001. Nothing was installed; run the command again");
      EXPECT_FALSE(fs::exists(short_file + ".part"));
    }
    // Cut mid-body: the partial file keeps what came.
    const std::string cut = target(name + "-cut.bin");
    auto broken = fetch("/cut", cut);
    ASSERT_FALSE(broken);
    // The final name appears only after a complete download; an interrupted one is seen only as
    // its .part file.
    EXPECT_FALSE(fs::exists(cut));
    // The route stops after 500 of the 1000 bytes, and those 500 stay on disk.
    EXPECT_EQ(fs::file_size(cut + ".part"), 500u);
    if (builtin) {
      EXPECT_EQ(text_of(broken.error()), "the server closed the connection after 500 of 1000 body bytes");
    } else {
      // Exit status 18 is curl's code for a partial transfer. The text after it is curl's own and
      // varies, so only the beginning is compared.
      EXPECT_TRUE(text_of(broken.error()).starts_with(url("/cut") + " could not be fetched: curl ended with 18: "))
          << text_of(broken.error());
    }
    // Not found.
    auto missing = fetch("/missing", target(name + "-missing.bin"));
    ASSERT_FALSE(missing);
    // curl's failure shows only at its end, after the partial file was made:
    // empty, it is removed.
    EXPECT_FALSE(fs::exists(target(name + "-missing.bin.part")));
    if (builtin) {
      // The built-in client follows the redirect itself and names the address that answered 404.
      // With curl the message names the address that was asked for, and status 22 stands for an
      // HTTP error.
      EXPECT_EQ(text_of(missing.error()), url("/nowhere") + " answered HTTP 404. Nothing was fetched");
    } else {
      EXPECT_TRUE(text_of(missing.error()).starts_with(url("/missing") + " could not be fetched: curl ended with 22: "))
          << text_of(missing.error());
    }
  }
}

TEST_F(Download, ACurlThatWillNotStart) {
  const std::string not_executable = dir->write("curl-not-executable", "#!/bin/sh\n");
  // Three ways for the start to fail: no such file, a file without the execute bit, and a
  // directory. The system reports the last two alike, as error 13.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir->path / "no-such-curl").string(), "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
      {dir->path.string(), "Permission denied (os error 13)"},
  };
  const std::string file = url("/f/file.bin");
  auto parsed = HttpUrl::parse(file);
  ASSERT_TRUE(parsed);
  for (const auto& [program, reason] : cases) {
    // Calls the opening step directly because it takes the program to run as an argument, which
    // lets the test put another path in the place of curl.
    auto opened = open_download(file, *parsed, 0, DownloadTransport::Curl, program);
    ASSERT_FALSE(opened) << program;
    EXPECT_EQ(opened.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(text_of(opened.error()), file + " could not be fetched: " + program + " would not start (" + reason +
                                           "). This system downloads through curl; install it, or set "
                                           "QUORVANDEL_HTTP=builtin");
  }
}

TEST_F(Download, ADestinationWithoutADirectoryIsWrittenHere) {
  use(true);
  const fs::path before = fs::current_path();
  fs::create_directories(dir->path / "here");
  fs::current_path(dir->path / "here");
  auto done = fetch("/f/file.bin", "plain.bin");
  // The working directory belongs to the whole process, so it is put back before the first ASSERT
  // can leave the test.
  fs::current_path(before);
  ASSERT_TRUE(done) << text_of(done.error());
  EXPECT_EQ(read_file(dir->path / "here" / "plain.bin"), body);
  // file.bin is a regular file, so no directory can be made beneath it. The error names the
  // directory that could not be created, not the destination.
  auto bad = fetch("/f/file.bin", (dir->path / "file.bin" / "under-a-file" / "x").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(text_of(bad.error()).starts_with((dir->path / "file.bin" / "under-a-file").string() +
                                                " could not be created: "))
      << text_of(bad.error());
}

TEST(DownloadTls, BothTransportsTrustTheirRootsAndRefusePlainRedirects) {
  TestDir dir;
  testing::TestCertificates certificates;
  ASSERT_TRUE(testing::make_test_certificates(dir.path.string(), certificates));
  fs::create_directories(dir.path / "server");
  // Declared after dir and so destroyed before it, while the directory the server works in still
  // exists.
  HttpTestServer server((dir.path / "server").string(), certificates.cert, certificates.key);
  ASSERT_TRUE(server.running());
  const std::string file = dir.write("payload.bin", numbered(20'000));
  server.set_routes(R"({"/p": {"file": ")" + file + R"("}, "/down": {"status": 302, "location": "http://localhost:)" +
                    std::to_string(server.port()) + R"(/p"}})");
  ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", certificates.ca.c_str(), 1);
  // The curl pass has to come first: nothing inside the loop unsets the variable, so once it is
  // set it stays for the rest of the loop. The first pass also relies on the variable not being
  // set on entry.
  for (const bool builtin : {false, true}) {
    if (builtin) ::setenv("QUORVANDEL_HTTP", "builtin", 1);
    Progress progress(false, [](std::string_view) {}, [] { return std::chrono::steady_clock::time_point{}; });
    auto done = download(server.origin() + "/p", (dir.path / "out" / "p.bin").string(), std::nullopt, progress);
    ASSERT_TRUE(done) << text_of(done.error());
    EXPECT_EQ(read_file(dir.path / "out" / "p.bin"), numbered(20'000));
    auto down = download(server.origin() + "/down", (dir.path / "out" / "down.bin").string(), std::nullopt, progress);
    EXPECT_FALSE(down);
    // A refused redirect must leave nothing under the final name, whichever transport was used.
    EXPECT_FALSE(fs::exists(dir.path / "out" / "down.bin"));
  }
  ::unsetenv("QUORVANDEL_HTTP");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
}  // namespace qv::remote
