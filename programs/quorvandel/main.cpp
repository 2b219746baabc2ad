// quorvandel: the main command-line program.

#include <signal.h>

#include <new>
#include <string>
#include <vector>

#include "cli/large_stack.h"
#include "front_end.h"
#include "std_streams.h"
#include "vfs/path.h"

int main(int argc, char** argv) {
  // A closed standard output is reported by the write that meets it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
    if (!qv::utf8::is_valid(words.back())) {
      qv::front::print_err("quorvandel: argument " + std::to_string(i) + " is not valid UTF-8.\n");
      return 2;
    }
  }
  return qv::cli::run_on_large_stack([&] {
           // The commands report running out of memory themselves; this
           // catches what is refused outside them.
           try {
             return qv::front::run_front_end(words);
           } catch (const std::bad_alloc&) {
             qv::front::print_err("quorvandel: out of memory\n");
             return 1;
           }
         }) &
         0xFF;
}
