// quorvandel: the main command-line program.

#include <pthread.h>
#include <signal.h>

#include <new>
#include <string>
#include <vector>

#include "front_end.h"
#include "std_streams.h"
#include "vfs/path.h"

namespace {

struct Work {
  std::vector<std::string> words;
  int status = 0;
};

void* run_work(void* argument) {
  Work& work = *static_cast<Work*>(argument);
  // The commands report running out of memory themselves; this catches what
  // is refused outside them.
  try {
    work.status = qv::front::run_front_end(work.words);
  } catch (const std::bad_alloc&) {
    qv::front::print_err("quorvandel: out of memory\n");
    work.status = 1;
  }
  return nullptr;
}

constexpr std::size_t kWorkerStack = 64ull << 20;

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is reported by the write that meets it.
  ::signal(SIGPIPE, SIG_IGN);
  Work work;
  for (int i = 1; i < argc; ++i) {
    work.words.emplace_back(argv[i]);
    if (!qv::utf8::is_valid(work.words.back())) {
      qv::front::print_err("quorvandel: argument " + std::to_string(i) + " is not valid UTF-8.\n");
      return 2;
    }
  }

  // The work runs on a thread with a deep stack (deeply nested SQL recurses);
  // where that thread cannot be made, it runs here.
  pthread_attr_t attributes;
  pthread_t worker;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, kWorkerStack) == 0 &&
              pthread_create(&worker, &attributes, run_work, &work) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (started) {
    pthread_join(worker, nullptr);
  } else {
    run_work(&work);
  }
  return work.status & 0xFF;
}
