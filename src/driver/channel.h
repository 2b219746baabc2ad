#pragma once
// A channel between threads: many sending ends, one receiving end, first in
// first out, unbounded. A send fails once the receiving end is gone; a
// receive fails once every sending end is gone and nothing is queued.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::driver::channel {

template <typename T>
class Core {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver = true;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Core<T>> core) : core_(std::move(core)) { add(); }
  Sender(const Sender& other) : core_(other.core_) { add(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!core_) return;
    std::lock_guard guard(core_->mutex);
    if (--core_->senders == 0) core_->ready.notify_all();
  }

  // False, with the value released, when nobody receives any more.
  bool send(T value) const {
    {
      std::lock_guard guard(core_->mutex);
      if (!core_->receiver) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  void add() {
    std::lock_guard guard(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<Core<T>> core_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::deque<T> dropped;
    std::lock_guard guard(core_->mutex);
    core_->receiver = false;
    dropped.swap(core_->queue);  // released after the lock
  }

  // The next value, waiting for it; none once every sender is gone and nothing is queued.
  std::optional<T> receive() const {
    std::unique_lock guard(core_->mutex);
    core_->ready.wait(guard, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<Core<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto core = std::make_shared<Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qv::driver::channel
