/*
 * Runs a Python HTTP server as a child process and talks to it through files: routes.json carries
 * the routes in, requests.log carries the record of requests out. The constructor writes both
 * files before the spawn, then blocks until the child prints its port on a pipe; a port of 0 means
 * that the server did not start. The certificate helpers run openssl through the shell and leave
 * their files in the caller's directory, which has to outlive the server.
 */
#include "remote/testing/http_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace qv::remote::testing {

namespace {

// This file's directory: __FILE__ is absolute, or relative to the build
// directory, which lies somewhere above the test program.
std::filesystem::path source_dir() {
  const std::filesystem::path file(__FILE__);
  if (file.is_absolute()) return file.parent_path();
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  // With the program in /w/build/tests and __FILE__ as ../src/a.cpp, the first try is
  // /w/build/src/a.cpp and the next is /w/src/a.cpp.
  for (std::filesystem::path dir = program.parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    const std::filesystem::path candidate = (dir / file).lexically_normal();
    if (std::filesystem::exists(candidate)) return candidate.parent_path();
  }
  return file.parent_path();
}

bool quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool signed_certificate(const std::string& dir, const std::string& name, const std::string& host) {
  const std::string base = dir + "/" + name;
  // Needs ca.pem and ca.key in the directory already. The request, the extension file and the
  // signing run in that order, and the first failure ends the chain.
  return quiet("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + base +
               ".key' -out '" + base + ".csr' -subj /CN=" + host) &&
         quiet("printf 'subjectAltName=DNS:" + host + "\\n' > '" + base + ".ext'") &&
         quiet("openssl x509 -req -in '" + base + ".csr' -CA '" + dir + "/ca.pem' -CAkey '" + dir +
               "/ca.key' -CAcreateserial -days 3 -out '" + base + ".pem' -extfile '" + base + ".ext'");
}

}  // namespace

TestDir::TestDir() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-http-XXXXXX").string();
  path = ::mkdtemp(pattern.data());
}

TestDir::~TestDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string TestDir::write(const std::string& name, const std::string& body) const {
  std::ofstream(path / name, std::ios::binary) << body;
  return (path / name).string();
}

bool make_test_certificates(const std::string& directory, TestCertificates& out) {
  if (!quiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -keyout '" +
             directory + "/ca.key' -out '" + directory + "/ca.pem' -subj /CN=qv-test-ca")) {
    return false;
  }
  if (!signed_certificate(directory, "localhost", "localhost")) return false;
  if (!signed_certificate(directory, "elsewhere", "elsewhere.invalid")) return false;
  out = {directory + "/ca.pem", directory + "/localhost.pem", directory + "/localhost.key",
         directory + "/elsewhere.pem", directory + "/elsewhere.key"};
  return true;
}

HttpTestServer::HttpTestServer(std::string directory, std::string cert, std::string key)
    : directory_(std::move(directory)), tls_(!cert.empty()) {
  set_routes("{}");
  std::ofstream(directory_ + "/requests.log", std::ios::trunc);
  const std::string script = (source_dir() / "http_server.py").string();
  std::vector<std::string> args = {"/usr/bin/python3", script, directory_ + "/routes.json",
                                   directory_ + "/requests.log"};
  if (tls_) {
    args.push_back(cert);
    args.push_back(key);
  }
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next; while it stayed open, the read below would not see end
  // of file if the child died silently.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // Collects the first line or whatever comes before end of file. No output leaves the line empty,
  // which atoi turns into port 0.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
}

HttpTestServer::~HttpTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie stays behind, trying again when a signal interrupts
    // the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string HttpTestServer::origin() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HttpTestServer::set_routes(const std::string& json) const {
  const std::string path = directory_ + "/routes.json";
  // The stream closes at the end of this statement, so the text is complete before the rename puts
  // it in place. A reader sees the old routes or the new ones, not half a file.
  std::ofstream(path + ".new", std::ios::trunc) << json;
  std::filesystem::rename(path + ".new", path);
}

std::string HttpTestServer::requests() const {
  std::ifstream in(directory_ + "/requests.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::remote::testing
