// quorvandel-shell: the SQL shell over one database.

#include <signal.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli/large_stack.h"
#include "cli/shell_program.h"

int main(int argc, char** argv) {
  // A closed standard output is reported by the write that meets it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return qv::cli::run_on_large_stack([&] {
           // Statements and dot-commands report running out of memory
           // themselves; this catches what is refused outside them.
           try {
             return qv::cli::run_shell(arguments);
           } catch (const std::bad_alloc&) {
             std::fputs("Error: out of memory\n", stderr);
             return 1;
           }
         }) &
         0xFF;
}
