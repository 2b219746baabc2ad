/*
 * Keeps callables in a mutex-guarded list and runs them at process exit, each at most once.
 */
#include "models/exit_hook/exit_hook.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "models/model/poison_mutex.h"

namespace qv::models::exit_hook {

namespace {

struct HookList {
  model::PoisonMutex mutex;
  std::vector<std::function<void()>> hooks;  // guarded by mutex
};

// Never destroyed: the runner may run after static destructors have begun.
HookList& list() {
  static HookList* l = new HookList;
  return *l;
}

void run_hooks() {
  std::vector<std::function<void()>> taken;
  {
    model::PoisonMutex::Guard guard(list().mutex, std::try_to_lock);
    if (!guard.owns_lock() || guard.poisoned()) return;
    // Taken out under the lock but called without it, so a hook may call register_hook without
    // deadlock.
    taken.swap(list().hooks);
  }
  for (auto& hook : taken) hook();
}

}  // namespace

void register_hook(std::function<void()> hook) {
  {
    model::PoisonMutex::Guard guard(list().mutex);
    if (guard.poisoned()) return;
    list().hooks.push_back(std::move(hook));
  }
  static std::once_flag installed;
  // The function-local flag keeps further registrations from installing the runner again.
  std::call_once(installed, [] { std::atexit(run_hooks); });
}

}  // namespace qv::models::exit_hook
