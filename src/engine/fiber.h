#pragma once
// A body of code run on a stack of its own that can pause and later go on
// from where it paused. The stack is as large as the thread's own (at least
// 8 MiB), and while the body runs the checks of how much stack is left
// measure against it. The stack comes from those the process keeps
// (engine/fiber_stacks.h) and goes back to them when the fiber ends.

#include <functional>
#include <memory>

namespace qv::engine {

class Fiber {
 public:
  // The body starts at the first resume.
  explicit Fiber(std::function<void(Fiber&)> body);
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  // Leave a fiber only once its body returned: one still paused is unwound
  // by an exception thrown through its frames.
  ~Fiber();

  // Runs the body until it pauses or returns. An exception the body let out
  // is thrown again here.
  void resume();
  // Called by the body: back to the code that resumed it.
  void pause();
  bool finished() const { return finished_; }

 private:
  struct Switch;
  std::unique_ptr<Switch> switch_;
  bool finished_ = false;
};

}  // namespace qv::engine
