/*
 * Hands the work to a new thread through a small record and collects its status from the same
 * record.
 */
#include "cli/large_stack.h"

#include <pthread.h>

namespace qv::cli {

namespace {

struct Work {
  const std::function<int()>* body;
  int status = 0;
};

void* run_work(void* argument) {
  Work& work = *static_cast<Work*>(argument);
  work.status = (*work.body)();
  return nullptr;
}

}  // namespace

int run_on_large_stack(const std::function<int()>& work) {
  Work state{&work};
  pthread_attr_t attributes;
  pthread_t worker;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, kLargeStackBytes) == 0 &&
              pthread_create(&worker, &attributes, run_work, &state) == 0;
    pthread_attr_destroy(&attributes);
  }
  // The record lives in this frame, so the thread must end before the function returns; the join
  // also makes its status visible here.
  if (started) pthread_join(worker, nullptr);
  else run_work(&state);
  return state.status;
}

}  // namespace qv::cli
