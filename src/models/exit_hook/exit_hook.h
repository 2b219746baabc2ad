#pragma once
// One-shot callables run at process exit, in registration order, by a runner
// installed once with atexit. The runner only tries the list's lock, so exit
// never waits on a thread that was stopped while holding it.

#include <functional>

namespace qv::models::exit_hook {

// ("register" itself is a reserved word.)
void register_hook(std::function<void()> hook);

}  // namespace qv::models::exit_hook
