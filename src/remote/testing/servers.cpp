/*
 * Starts real PostgreSQL and MariaDB servers when a test first asks for them, one with TLS and one
 * without for each kind, and loads test data into them. RemoteServers is a single shared object:
 * each kind of server, and the certificates they depend on, is tried once, and the outcome is
 * remembered; a failure gives null and leaves its reason in failure_. Programs run through fork
 * and exec, with their files and logs under root_. The servers' process ids gather in running_,
 * which stop() works through before it removes that folder.
 */
#include "remote/testing/servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "remote/testing/scripted_peer.h"
#include "remote/testing/test_data.h"

namespace qv::remote::testing {

namespace {

// Full paths are needed because spawn uses execv, which does not search PATH.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kMariadbInstall = "/usr/bin/mariadb-install-db";
constexpr const char* kMariadbd = "/usr/sbin/mariadbd";
constexpr const char* kMariadbClient = "/usr/bin/mariadb";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kRunuser = "/usr/sbin/runuser";
// How long a server may take to accept its first client on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(90);

bool is_root() { return geteuid() == 0; }

// Starts the program with standard input on the null device and its output
// appended to `log`; gives the process id, or -1.
// A server is told to stop (SIGTERM, which runuser passes on) when the test
// program dies without running its clean-up.
int spawn(const std::vector<std::string>& argv, const std::string& log, const std::string* input = nullptr,
          bool stop_with_parent = false) {
  int in_pipe[2] = {-1, -1};
  if (input != nullptr && pipe(in_pipe) != 0) return -1;
  // Taken before the fork, so the child can tell whether its parent has changed.
  int parent = getpid();
  int pid = fork();
  if (pid == 0) {
    if (stop_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took hold, and then no signal would come. A
      // different parent id reveals that, and the child leaves at once.
      if (getppid() != parent) _exit(1);
    }
    // Append mode lets several programs run one after another share a log without erasing earlier
    // output.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    int in = input != nullptr ? in_pipe[0] : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The child must drop its own copy of the write end, or its standard input would never reach
    // end of file.
    if (input != nullptr) close(in_pipe[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the atexit handlers copied from the parent, one of
    // which would stop the parent's servers.
    _exit(127);
  }
  if (input != nullptr) {
    // With the parent's read end closed, writing to a child that has already exited fails instead
    // of filling the pipe and blocking.
    close(in_pipe[0]);
    if (pid > 0) {
      std::size_t sent = 0;
      // write may take part of the text, so the loop goes on from the bytes already sent.
      while (sent < input->size()) {
        ssize_t n = write(in_pipe[1], input->data() + sent, input->size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    // Closing the write end is what tells the child that its input is complete; psql and the
    // mariadb client read until then.
    close(in_pipe[1]);
  }
  return pid;
}

// Reaps the child and folds its end into one number: the exit status, or 128 plus the signal, so
// SIGKILL (9) gives 137. A failed fork comes in as -1 and goes out as -1, so callers need to test
// only for 0.
int wait_for(int pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& argv, const std::string& log, const std::string* input = nullptr) {
  return wait_for(spawn(argv, log, input));
}

// The command run as the postgres system user when this process is root.
std::vector<std::string> as_postgres(std::vector<std::string> argv) {
  // PostgreSQL's initdb and server refuse to run as root, so root goes through runuser; another
  // user runs the command as it stands.
  if (!is_root()) return argv;
  std::vector<std::string> out{kRunuser, "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void give_to_postgres(const std::string& path) {
  // Changing a file's owner takes root's rights, and without root the servers run as the current
  // user, who already owns the files.
  if (!is_root()) return;
  passwd* user = getpwnam("postgres");
  if (user == nullptr) return;
  // The iterator lists what lies below the path but not the path itself, hence the separate chown
  // after the loop.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    (void)chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
  }
  (void)chown(path.c_str(), user->pw_uid, user->pw_gid);
}

// Asks for execute permission, so a file that is present but cannot be run counts as missing.
bool exists(const char* path) { return access(path, X_OK) == 0; }

// The last lines of a log, for a failure message: the log itself goes with the
// servers' folder when the test program ends.
std::string log_tail(const std::string& path, std::size_t lines = 6) {
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    // Keeps a sliding window: with a limit of 6, reading the seventh line drops the first.
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string text;
  for (const auto& line : kept) text += "\n  " + line;
  return text;
}

}  // namespace

RemoteServers& RemoteServers::get() {
  // The static is initialised once, even with several threads calling. The object is not deleted,
  // so it is still there when the exit handler uses it.
  static RemoteServers* servers = [] {
    auto* made = new RemoteServers();
    std::atexit([] { RemoteServers::get().stop(); });
    return made;
  }();
  return *servers;
}

bool RemoteServers::make_certificates() {
  if (root_.empty()) {
    char pattern[] = "/tmp/qv-remote-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure_ = "no temporary directory could be made";
      return false;
    }
    root_ = pattern;
    // mkdtemp makes the folder for its owner alone; the postgres user must be able to pass through
    // it to reach its data.
    chmod(root_.c_str(), 0755);
  }
  if (!exists(kOpenssl)) {
    failure_ = std::string(kOpenssl) + " is missing: install openssl (scripts/setup.sh)";
    return false;
  }
  std::string log = root_ + "/openssl.log";
  // Makes a self-signed certificate, so each one is its own root. The key has no passphrase, which
  // lets a server load it unattended.
  auto make = [&](const std::string& name, const std::string& subject, const std::string& names) {
    return run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", root_ + "/" + name + ".key", "-out", root_ + "/" + name + ".crt", "-days", "3", "-subj",
                subject, "-addext", "subjectAltName=" + names},
               log) == 0;
  };
  if (!make("server", "/CN=localhost", "IP:127.0.0.1,DNS:localhost") ||
      !make("other", "/CN=other.example", "DNS:other.example")) {
    failure_ = "openssl req could not make the test certificates (" + log + ")";
    return false;
  }
  certificates_ = {root_ + "/server.crt", root_ + "/server.key", root_ + "/other.crt", root_ + "/other.key"};
  return true;
}

const Certificates* RemoteServers::certificates() {
  if (!certificates_tried_) {
    // Set before the attempt, so a failure is not tried again on the next call. The same pattern
    // guards postgres() and mariadb().
    certificates_tried_ = true;
    certificates_ok_ = make_certificates();
  }
  return certificates_ok_ ? &certificates_ : nullptr;
}

int RemoteServers::postgres_sql(const std::string& socket_dir, std::uint16_t port, std::string_view sql,
                                std::string_view database) {
  std::string input(sql);
  // -X skips the user's psql start-up file. ON_ERROR_STOP makes a failing statement end the run
  // with a nonzero status, which callers rely on; otherwise psql would carry on and report
  // success. "-f -" reads the SQL from standard input.
  return run({std::string(kPgBin) + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", socket_dir, "-p",
              std::to_string(port), "-U", "postgres", "-d", std::string(database), "-f", "-"},
             root_ + "/psql.log", &input);
}

int RemoteServers::mariadb_sql(const std::string& socket, std::string_view sql) {
  std::string input(sql);
  // --no-defaults has to be the first option, and it keeps the machine's own option files from
  // changing the connection.
  return run({kMariadbClient, "--no-defaults", "-S", socket, "-u", "root"}, root_ + "/mariadb-client.log", &input);
}

bool RemoteServers::start_postgres() {
  // Besides the certificates, this call creates root_, on which the paths below are built.
  if (!certificates()) return false;
  for (const char* program : {"initdb", "postgres", "psql", "pg_ctl"}) {
    std::string path = std::string(kPgBin) + "/" + program;
    if (!exists(path.c_str())) {
      failure_ = path + " is missing: install postgresql-15 (scripts/setup.sh)";
      return false;
    }
  }
  std::string base = root_ + "/pg";
  mkdir(base.c_str(), 0755);
  std::string log = base + "/setup.log";
  std::string data = base + "/data";
  // initdb runs as the postgres user and creates its data folder inside base, so the ownership
  // must change before it starts.
  give_to_postgres(base);
  if (run(as_postgres({std::string(kPgBin) + "/initdb", "-D", data, "-A", "trust", "--no-sync", "-U", "postgres"}),
          log) != 0) {
    failure_ = "initdb failed (" + log + "):" + log_tail(log);
    return false;
  }
  std::string plain_data = base + "/plain";
  // Copying the fresh cluster saves a second initdb. It has to happen before either server runs,
  // and -a keeps the owner and modes that PostgreSQL checks on a data folder.
  run({"/bin/cp", "-a", data, plain_data}, log);
  std::filesystem::copy_file(certificates_.server_cert, base + "/server.crt");
  std::filesystem::copy_file(certificates_.server_key, base + "/server.key");
  // PostgreSQL refuses to use a private key that other users can read.
  chmod((base + "/server.key").c_str(), 0600);
  {
    // The block closes the stream, so the rules are on disk before a server reads them.
    std::ofstream hba(base + "/pg_hba.conf");
    // PostgreSQL uses the first line that matches. ssl_user is therefore let in over TLS with a
    // password and turned away without TLS, and a user who matches no line is refused.
    hba << "local all all trust\n"
           "hostssl all ssl_user 127.0.0.1/32 scram-sha-256\n"
           "hostnossl all ssl_user 127.0.0.1/32 reject\n"
           "host all trust_user 127.0.0.1/32 trust\n"
           "host all postgres 127.0.0.1/32 trust\n"
           "host all password_user 127.0.0.1/32 password\n"
           "host all md5_user 127.0.0.1/32 md5\n"
           "host all scram_user 127.0.0.1/32 scram-sha-256\n";
  }
  // A second pass, because the certificate, key and rules were added after the first one and may
  // belong to root.
  give_to_postgres(base);
  postgres_.tls_socket_dir = base;
  postgres_.plain_socket_dir = plain_data;
  postgres_.tls_log = base + "/server.log";
  postgres_.tls_port = free_port();
  postgres_.plain_port = free_port();
  auto start = [&](const std::string& dir, std::uint16_t port, bool ssl, const std::string& server_log,
                   const std::string& socket_dir) {
    // Statements are logged to standard error, which spawn sends to server_log; with the collector
    // on they would go elsewhere. Turning fsync off gives up crash recovery, which data thrown
    // away at the end does not need.
    std::vector<std::string> argv{std::string(kPgBin) + "/postgres", "-D", dir, "-p", std::to_string(port), "-k",
                                  socket_dir, "-c", "listen_addresses=127.0.0.1", "-c", "hba_file=" + base + "/pg_hba.conf",
                                  "-c", "fsync=off", "-c", "log_statement=all", "-c", "logging_collector=off",
                                  "-c", "shared_buffers=32MB"};
    if (ssl) {
      for (std::string option : std::vector<std::string>{"ssl=on", "ssl_cert_file=" + base + "/server.crt",
                                                         "ssl_key_file=" + base + "/server.key"}) {
        argv.push_back("-c");
        argv.push_back(option);
      }
    } else {
      argv.push_back("-c");
      argv.push_back("ssl=off");
    }
    int pid = spawn(as_postgres(argv), server_log, nullptr, true);
    // As root the process started is runuser, so the entry also carries the data folder, by which
    // stop() finds the server itself.
    running_.push_back({pid, "pg:" + dir});
  };
  // Both servers are started before either is waited for, so their start-up times overlap.
  start(data, postgres_.tls_port, true, postgres_.tls_log, base);
  start(plain_data, postgres_.plain_port, false, base + "/plain.log", plain_data);
  auto ready = [&](const std::string& socket_dir, std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A server counts as ready once it answers a query, not when its process exists. Failed
      // tries repeat after 50 ms until the limit passes.
      if (postgres_sql(socket_dir, port, "SELECT 1;", "postgres") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  for (auto [socket_dir, port] : {std::pair{base, postgres_.tls_port}, std::pair{plain_data, postgres_.plain_port}}) {
    if (!ready(socket_dir, port)) {
      failure_ = "a PostgreSQL server did not start (" + base + ")";
      return false;
    }
    // The roles go in through the postgres database, and the data follows only if they loaded; it
    // goes to the default database of postgres_sql.
    if (postgres_sql(socket_dir, port, kPostgresRoles, "postgres") != 0 ||
        postgres_sql(socket_dir, port, kPostgresData) != 0) {
      failure_ = "the PostgreSQL test data could not be loaded (" + root_ + "/psql.log)";
      return false;
    }
  }
  return true;
}

const PostgresServers* RemoteServers::postgres() {
  if (!postgres_tried_) {
    postgres_tried_ = true;
    postgres_ok_ = start_postgres();
  }
  return postgres_ok_ ? &postgres_ : nullptr;
}

bool RemoteServers::start_mariadb() {
  if (!certificates()) return false;
  for (const char* program : {kMariadbInstall, kMariadbd, kMariadbClient}) {
    if (!exists(program)) {
      failure_ = std::string(program) + " is missing: install mariadb-server and mariadb-client (scripts/setup.sh)";
      return false;
    }
  }
  std::string base = root_ + "/mariadb";
  mkdir(base.c_str(), 0755);
  std::string log = base + "/setup.log";
  std::string data = base + "/data";
  // The install's bootstrap server keeps temporary tables in its own folder:
  // in the shared /tmp, installs run by other test programs at the same time
  // remove each other's tables and fail.
  std::string install_tmp = base + "/install-tmp";
  mkdir(install_tmp.c_str(), 0755);
  // The "normal" method gives the database's root account an empty password, so mariadb_sql can
  // log in whichever system user runs the tests.
  std::vector<std::string> install{kMariadbInstall, "--no-defaults", "--datadir=" + data,
                                   "--auth-root-authentication-method=normal", "--skip-test-db",
                                   "--tmpdir=" + install_tmp};
  // mariadbd refuses to run as root unless the user is named outright, here and again when the
  // servers start.
  if (is_root()) install.push_back("--user=root");
  if (run(install, log) != 0) {
    failure_ = "mariadb-install-db failed (" + log + "):" + log_tail(log);
    return false;
  }
  std::string plain_data = base + "/plain";
  // As with PostgreSQL, the copy is taken while no server has the data open.
  run({"/bin/cp", "-a", data, plain_data}, log);
  mariadb_.tls_port = free_port();
  mariadb_.plain_port = free_port();
  mariadb_.tls_socket = base + "/tls.sock";
  mariadb_.plain_socket = base + "/plain.sock";
  auto start = [&](const std::string& dir, std::uint16_t port, const std::string& socket, bool ssl) {
    // The process id file, error log and temporary folder sit in each server's own data folder, so
    // the two do not overwrite each other's.
    std::vector<std::string> argv{kMariadbd, "--no-defaults", "--datadir=" + dir, "--bind-address=127.0.0.1",
                                  "--port=" + std::to_string(port), "--socket=" + socket, "--skip-name-resolve",
                                  "--skip-log-bin", "--innodb-buffer-pool-size=32M", "--pid-file=" + dir + "/pid",
                                  "--log-error=" + dir + "/error.log", "--tmpdir=" + dir};
    if (ssl) {
      argv.push_back("--ssl-cert=" + certificates_.server_cert);
      argv.push_back("--ssl-key=" + certificates_.server_key);
    } else {
      argv.push_back("--skip-ssl");
    }
    if (is_root()) argv.push_back("--user=root");
    // No runuser stands in between here, so the recorded id is the server's own and a plain signal
    // is enough to stop it.
    running_.push_back({spawn(argv, base + "/server.log", nullptr, true), "kill"});
  };
  start(data, mariadb_.tls_port, mariadb_.tls_socket, true);
  start(plain_data, mariadb_.plain_port, mariadb_.plain_socket, false);
  for (const auto& [socket, dir] : {std::pair{mariadb_.tls_socket, data}, std::pair{mariadb_.plain_socket, plain_data}}) {
    bool ready = false;
    // The limit is counted afresh for each server, from the moment its turn comes.
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      ready = mariadb_sql(socket, "SELECT 1;") == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
      failure_ = "a MariaDB server did not start (" + base + "):" + log_tail(dir + "/error.log");
      return false;
    }
    if (mariadb_sql(socket, kMariadbAccounts) != 0 || mariadb_sql(socket, kMariadbData) != 0) {
      failure_ = "the MariaDB test data could not be loaded (" + root_ + "/mariadb-client.log):" +
                 log_tail(root_ + "/mariadb-client.log");
      return false;
    }
  }
  return true;
}

const MariadbServers* RemoteServers::mariadb() {
  if (!mariadb_tried_) {
    mariadb_tried_ = true;
    mariadb_ok_ = start_mariadb();
  }
  return mariadb_ok_ ? &mariadb_ : nullptr;
}

void RemoteServers::stop() {
  // All servers are told to stop before any is waited for in the second loop.
  for (auto& process : running_) {
    // A failed fork left -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (process.pid <= 0) continue;
    if (process.stop_kind.rfind("pg:", 0) == 0) {
      // Cuts off the "pg:" mark, so "pg:/tmp/x/pg/data" gives "/tmp/x/pg/data". Immediate mode
      // skips the final checkpoint, since the data is about to be deleted.
      run(as_postgres({std::string(kPgBin) + "/pg_ctl", "stop", "-D", process.stop_kind.substr(3), "-m", "immediate",
                       "-w"}),
          "/dev/null");
    } else {
      kill(process.pid, SIGTERM);
    }
  }
  for (auto& process : running_) {
    // Waiting also makes sure that the processes have ended before their folder is removed.
    if (process.pid > 0) wait_for(process.pid);
    process.pid = -1;
  }
  // With the list and root_ emptied, a second call does nothing, which matters because both the
  // test environment and the exit handler call stop(). The flags for past attempts stay set, so
  // the servers are not started again.
  running_.clear();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    root_.clear();
  }
}

namespace {

// Stops the servers when the test program ends, after failures too.
class ServersEnvironment : public ::testing::Environment {
 public:
  // If no test asked for a server, this creates the shared object and finds nothing to stop.
  void TearDown() override { RemoteServers::get().stop(); }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so it is not deleted here.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);
// A TLS write to a peer that went away raises SIGPIPE inside the TLS library;
// every program that uses TLS ignores it.
[[maybe_unused]] const auto ignored_sigpipe = signal(SIGPIPE, SIG_IGN);

}  // namespace

}  // namespace qv::remote::testing
