#pragma once
// The scripted HTTP(S) server of the download tests (http_server.py beside
// this file), run by /usr/bin/python3 on 127.0.0.1 at a free port and killed
// by its process id when the fixture ends; and the certificates its TLS
// instances present: a CA and server certificates it signed, made by openssl
// in the fixture's directory.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::remote::testing {

// A fresh directory under the system's temporary one, removed with its contents.
struct TestDir {
  std::filesystem::path path;
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  // Writes the file and gives its path.
  std::string write(const std::string& name, const std::string& body) const;
};

struct TestCertificates {
  std::string ca;            // the CA that signed the two below
  std::string cert, key;     // for DNS:localhost
  std::string other_cert, other_key;  // for DNS:elsewhere.invalid
};

// Makes the CA and the two certificates in `directory`; false when openssl fails.
bool make_test_certificates(const std::string& directory, TestCertificates& out);

class HttpTestServer {
 public:
  // Serves the routes file in `directory` ("routes.json", written empty) over
  // plain HTTP, or over TLS with the certificate and key given.
  explicit HttpTestServer(std::string directory, std::string cert = "", std::string key = "");
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string origin() const;
  // Replaces the routes (a JSON object text).
  void set_routes(const std::string& json) const;
  // The requests received so far, as the server logged them.
  std::string requests() const;

 private:
  std::string directory_;
  bool tls_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::remote::testing
