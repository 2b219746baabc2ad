#pragma once
// Runs a function on a thread with a large stack (64 MiB by default, the
// programs' own): deep-nesting tests and fuzzing run there, because under the
// sanitizers a deeply nested parse can outgrow an ordinary 8 MiB stack.

#include <pthread.h>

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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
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
  if (rc != 0) throw std::runtime_error("could not start a thread with a large stack");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace qv::sql::testing
