#include "engine/fiber.h"

#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "base/stack_room.h"
#include "engine/fiber_stacks.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_FIBER_ADDRESS_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_FIBER_ADDRESS_CHECKS 1
#endif
#endif
#ifdef QV_FIBER_ADDRESS_CHECKS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace qv::engine {
namespace {

namespace context = boost::context;

// As large as the thread's own stack, so that whatever depth the thread's
// checks allow a walk also fits here; a thread without a limit gets 256 MiB
// (the checks measure against this stack, so a deeper walk fails cleanly).
std::size_t fiber_stack_size() {
  constexpr std::size_t kLeast = std::size_t{8} << 20;
  constexpr std::size_t kMost = std::size_t{256} << 20;
  return std::clamp(stack::thread_stack_size(), kLeast, kMost);
}

// Takes the fiber's stack from those the process keeps, and gives it back
// when the fiber ends.
class KeptStack {
 public:
  context::stack_context allocate() { return fiber_stacks::take(fiber_stack_size()); }
  void deallocate(context::stack_context& stack) noexcept {
#ifdef QV_FIBER_ADDRESS_CHECKS
    // The frames the ended body left poisoned would read as errors to the next one.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
    fiber_stacks::give_back(stack);
  }
};

}  // namespace

struct Fiber::Switch {
  std::function<void(Fiber&)> body;
  context::fiber inside;   // the paused body, held by the resumer
  context::fiber outside;  // the resumer, held by the running body
  stack::Bounds bounds;    // of the body's stack, for the depth checks
  const void* low = nullptr;
  std::size_t usable = 0;
  std::exception_ptr escaped;
#ifdef QV_FIBER_ADDRESS_CHECKS
  void* outside_fake = nullptr;
  void* inside_fake = nullptr;
  const void* outside_low = nullptr;
  std::size_t outside_size = 0;
#endif
};

Fiber::Fiber(std::function<void(Fiber&)> body) : switch_(std::make_unique<Switch>()) {
  Switch& s = *switch_;
  s.body = std::move(body);
  KeptStack stacks;
  context::stack_context stack = stacks.allocate();
  // The lowest page of the mapping is its guard.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  s.low = static_cast<char*>(stack.sp) - stack.size + page;
  s.usable = stack.size - page;
  s.bounds = stack::bounds_of(s.low, s.usable);
  s.inside = context::fiber(std::allocator_arg, context::preallocated(stack.sp, stack.size, stack), stacks,
                            [this](context::fiber&& from) -> context::fiber {
                              Switch& in = *switch_;
                              in.outside = std::move(from);
#ifdef QV_FIBER_ADDRESS_CHECKS
                              __sanitizer_finish_switch_fiber(nullptr, &in.outside_low, &in.outside_size);
#endif
                              try {
                                in.body(*this);
                              } catch (const context::detail::forced_unwind&) {
                                throw;
                              } catch (...) {
                                in.escaped = std::current_exception();
                              }
#ifdef QV_FIBER_ADDRESS_CHECKS
                              __sanitizer_start_switch_fiber(nullptr, in.outside_low, in.outside_size);
#endif
                              return std::move(in.outside);
                            });
}

Fiber::~Fiber() = default;

void Fiber::resume() {
  if (finished_) return;
  Switch& s = *switch_;
  const stack::Bounds outside = stack::exchange_bounds(s.bounds);
#ifdef QV_FIBER_ADDRESS_CHECKS
  __sanitizer_start_switch_fiber(&s.outside_fake, s.low, s.usable);
#endif
  s.inside = std::move(s.inside).resume();
#ifdef QV_FIBER_ADDRESS_CHECKS
  __sanitizer_finish_switch_fiber(s.outside_fake, nullptr, nullptr);
#endif
  stack::exchange_bounds(outside);
  if (!s.inside) finished_ = true;
  if (s.escaped) std::rethrow_exception(std::exchange(s.escaped, nullptr));
}

void Fiber::pause() {
  Switch& s = *switch_;
#ifdef QV_FIBER_ADDRESS_CHECKS
  __sanitizer_start_switch_fiber(&s.inside_fake, s.outside_low, s.outside_size);
#endif
  s.outside = std::move(s.outside).resume();
#ifdef QV_FIBER_ADDRESS_CHECKS
  __sanitizer_finish_switch_fiber(s.inside_fake, &s.outside_low, &s.outside_size);
#endif
}

}  // namespace qv::engine
