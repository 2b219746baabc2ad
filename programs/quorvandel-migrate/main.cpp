// quorvandel-migrate: builds a new database from a PostgreSQL or MySQL
// server, a SQLite file or a search-index directory of the earlier layout.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "migration_program.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-write must show as an error, not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = qv::migrate_program::run_migration_program(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
