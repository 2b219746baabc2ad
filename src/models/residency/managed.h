#pragma once
// A model session opened on first use and unloaded as its residency says:
// after every call (on-demand), never (resident), or by an idle reaper thread
// once unused for the idle duration. Shared by reference counting; the reaper
// and the exit hook hold weak references.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/result.h"
#include "models/embed_onnx/options.h"
#include "models/error.h"
#include "models/exit_hook/exit_hook.h"
#include "models/model/poison_mutex.h"
#include "models/residency/residency.h"
#include "vfs/path.h"

namespace qv::models::residency {

// A model session that can be opened from a directory, a graph file name and
// options (OnnxEmbedder, OnnxReranker).
template <class S>
concept Session = requires(const DbPath& dir, std::string_view file, embed_onnx::OnnxOptions options) {
  { S::open(dir, file, std::move(options)) } -> std::same_as<Result<std::unique_ptr<S>>>;
};

// The longest single wait of the reaper: a long idle duration is waited out
// in slices, so its clock arithmetic never overflows.
inline constexpr std::chrono::seconds kReaperSlice{60};

template <Session S>
class Managed : public std::enable_shared_from_this<Managed<S>> {
 public:
  static std::shared_ptr<Managed> create(DbPath directory, std::string file, embed_onnx::OnnxOptions options,
                                         Residency residency) {
    return std::shared_ptr<Managed>(new Managed(std::move(directory), std::move(file), std::move(options), residency));
  }

  // Runs `op` on the loaded session (loading it first), then applies the
  // profile. `op` returns a Result.
  template <class Op>
  auto call(Op&& op) -> decltype(op(std::declval<const S&>())) {
    model::PoisonMutex::Guard guard(mutex_);
    if (guard.poisoned()) return fail(error("the embedder's lock was poisoned by an earlier panic"));
    if (!session_) {
      auto opened = S::open(directory_, file_, options_.clone());
      if (!opened) {
        return fail(wrap("loading " + file_ + " from " + directory_.display() + " for the " + residency_.label() +
                             " profile",
                         opened.error()));
      }
      session_ = std::move(*opened);
      if (!exit_hook_registered_.exchange(true)) {
        std::weak_ptr<Managed> weak = this->weak_from_this();
        exit_hook::register_hook([weak] {
          if (auto self = weak.lock()) self->unload_at_exit();
        });
      }
    }
    if (!session_) return fail(error("the embedder vanished between loading and running"));
    auto result = op(static_cast<const S&>(*session_));
    last_used_ = std::chrono::steady_clock::now();
    switch (residency_.kind) {
      case Residency::Kind::Resident: break;
      case Residency::Kind::OnDemand: session_.reset(); break;
      case Residency::Kind::Idle:
        if (!reaper_started_) {
          reaper_started_ = true;
          start_reaper();
        }
        wake_.notify_all();
        break;
    }
    return result;
  }

  auto embed_prefixed(std::span<const std::string> texts) {
    return call([&](const S& s) { return s.embed_prefixed(texts); });
  }
  auto embed_query(std::string_view text) {
    return call([&](const S& s) { return s.embed_query(text); });
  }
  auto embed_documents(std::span<const std::string> texts) {
    return call([&](const S& s) { return s.embed_documents(texts); });
  }
  auto score(std::string_view question, std::span<const std::string_view> passages) {
    return call([&](const S& s) { return s.score(question, passages); });
  }

  bool loaded() {
    model::PoisonMutex::Guard guard(mutex_);
    return session_ != nullptr;
  }
  bool reaper_running() {
    model::PoisonMutex::Guard guard(mutex_);
    return reaper_started_;
  }
  // How many times a reaper has woken, for tests.
  std::uint64_t reaper_wakeups() const { return reaper_wakeups_.load(); }
  const Residency& residency() const { return residency_; }

 private:
  Managed(DbPath directory, std::string file, embed_onnx::OnnxOptions options, Residency residency)
      : directory_(std::move(directory)), file_(std::move(file)), options_(std::move(options)), residency_(residency),
        last_used_(std::chrono::steady_clock::now()) {}

  // Called with the session lock held.
  void start_reaper() {
    std::weak_ptr<Managed> weak = this->weak_from_this();
    const std::uint64_t idle = residency_.idle_seconds;
    try {
      std::thread([weak, idle] { reap(weak, idle); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "quorvandel: no idle reaper for the embedder (%s); it stays resident\n", e.what());
      reaper_started_ = false;
    }
  }

  static void reap(std::weak_ptr<Managed> weak, std::uint64_t idle_seconds) {
    // Linux names a thread in at most 15 bytes.
    pthread_setname_np(pthread_self(), "qv-embed-reaper");
    using Clock = std::chrono::steady_clock;
    while (true) {
      std::shared_ptr<Managed> self = weak.lock();
      if (!self) return;
      model::PoisonMutex::Guard guard(self->mutex_);
      if (guard.poisoned()) return;
      auto remaining = [&]() -> std::chrono::nanoseconds {
        auto elapsed = Clock::now() - self->last_used_;
        auto idle = std::chrono::seconds(std::min<std::uint64_t>(idle_seconds, std::chrono::seconds::max().count() / 1000000000 / 2));
        return elapsed >= idle ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(idle - elapsed);
      };
      auto wait = std::min<std::chrono::nanoseconds>(remaining(), kReaperSlice);
      if (wait > std::chrono::nanoseconds(0)) self->wake_.wait_for(guard.lock(), wait);
      self->reaper_wakeups_.fetch_add(1);
      if (guard.poisoned()) return;
      if (!self->session_) {
        self->reaper_started_ = false;
        return;
      }
      if (remaining() == std::chrono::nanoseconds(0)) {
        self->session_.reset();
        self->reaper_started_ = false;
        return;
      }
    }
  }

  void unload_at_exit() {
    model::PoisonMutex::Guard guard(mutex_, std::try_to_lock);
    if (guard.owns_lock() && !guard.poisoned()) session_.reset();
  }

  const DbPath directory_;
  const std::string file_;
  const embed_onnx::OnnxOptions options_;
  const Residency residency_;
  model::PoisonMutex mutex_;
  std::unique_ptr<S> session_;                       // guarded by mutex_
  std::chrono::steady_clock::time_point last_used_;  // guarded by mutex_
  bool reaper_started_ = false;                      // guarded by mutex_
  std::condition_variable wake_;
  std::atomic<bool> exit_hook_registered_{false};
  std::atomic<std::uint64_t> reaper_wakeups_{0};
};

}  // namespace qv::models::residency
