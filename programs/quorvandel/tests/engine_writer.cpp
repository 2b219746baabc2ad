// A child for the recovery tests: opens a database through the engine, runs
// the SQL texts it is given in order, writes "ready" and waits to be killed.
// The log is folded only by a clean close, which never comes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/connect.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qv::engine::OpenOptions options;
  // Never fold on a commit: what the test writes stays in the log.
  options.fold_after_bytes = ~0ull;
  auto db = qv::connect::Database::open(argv[1], options);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().to_string().c_str());
    return 1;
  }
  qv::connect::Connection connection = db->connect();
  for (int i = 2; i < argc; ++i) {
    if (auto done = connection.execute_batch(argv[i]); !done) {
      std::fprintf(stderr, "%s: %s\n", argv[i], done.error().to_string().c_str());
      return 1;
    }
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}
