#pragma once
// Runs a function on a thread with a stack of a chosen size (64 MiB by
// default, the programs' own): deep-nesting tests and fuzzing run there,
// because under the sanitizers a deeply nested parse can outgrow an ordinary
// 8 MiB stack, and the stack tests run statements on ordinary 1 and 8 MiB
// stacks. The stack is mapped here, exactly the size asked for above a guard
// page, so that the thread never gets a larger one from the C library's
// cache of thread stacks.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace qv::sql::testing {

inline constexpr std::size_t kBigStack = std::size_t{64} << 20;

inline void run_with_big_stack(std::function<void()> body, std::size_t stack_bytes = kBigStack) {
  struct Job {
    std::function<void()> body;
    std::exception_ptr error;
  } job{std::move(body), nullptr};
  const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, guard + stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("could not map a thread stack");
  mprotect(mapping, guard, PROT_NONE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(mapping) + guard, stack_bytes);
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->body();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, entry, &job);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(thread, nullptr);
  munmap(mapping, guard + stack_bytes);
  if (rc != 0) throw std::runtime_error("could not start a thread with a large stack");
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace qv::sql::testing
