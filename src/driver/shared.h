#pragma once
// One database served from an owner thread of its own: other threads hold
// handles that send each call as a request and wait for its reply. Only the
// owner thread touches the engine database, its connection and statements.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "driver/channel.h"
#include "driver/database.h"
#include "driver/rows.h"

namespace qv::driver::shared {

struct Query {
  channel::Sender<Outcome<rows::Rows>> reply;
  std::string sql;
  std::vector<value::Value> params;
  std::uint64_t limit;
};
struct Batch {
  channel::Sender<Outcome<void>> reply;
  std::string sql;
};
// COMMIT, then ROLLBACK when the COMMIT failed and left the transaction open.
struct Commit {
  channel::Sender<Outcome<void>> reply;
};
struct Stop {};
using OwnerRequest = std::variant<Query, Batch, Commit, Stop>;

using Requests = channel::Sender<OwnerRequest>;

// The owner thread's body: opens, reports the path or the open's error on
// `ready`, then serves requests until Stop or until every sender is gone.
void own(std::string path, DatabaseOptions options, const channel::Sender<Outcome<std::string>>& ready,
         const channel::Receiver<OwnerRequest>& requests);

// One exchange with the owner thread; internal (13) when it is gone.
Outcome<rows::Rows> send_query(const Requests& requests, std::string_view sql, const std::vector<value::Value>& params,
                               std::uint64_t limit);
Outcome<void> send_batch(const Requests& requests, std::string_view sql);
Outcome<void> send_commit(const Requests& requests);

// The shared core of one served database.
class Owner {
 public:
  Owner(Requests requests, std::thread thread) : requests_(std::move(requests)), thread_(std::move(thread)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // Stops the owner thread after the requests already queued and waits for its end.
  ~Owner();

  const Requests& requests() const { return requests_; }
  std::mutex& lock() { return lock_; }
  // The thread whose open transaction holds the lock; a default id when none does.
  std::atomic<std::thread::id>& transaction_thread() { return transaction_thread_; }

 private:
  Requests requests_;
  std::mutex lock_;
  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<std::thread::id> transaction_thread_{};
};

class SharedTransaction;

// The calls every handle on a served database shares: each takes the lock for one exchange.
class SharedHandle {
 public:
  Outcome<void> execute_batch(std::string_view sql) const;
  Outcome<rows::Rows> query(std::string_view sql, const std::vector<value::Value>& params, std::uint64_t limit) const;
  Outcome<rows::Rows> query_all(std::string_view sql, const std::vector<value::Value>& params) const;
  Outcome<std::uint64_t> execute(std::string_view sql, const std::vector<value::Value>& params) const;

 protected:
  explicit SharedHandle(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  // The lock for one exchange, or the refusal of a call from the thread holding the transaction.
  Outcome<std::unique_lock<std::mutex>> take_lock() const;
  std::shared_ptr<Owner> owner_;
};

class SharedConnection : public SharedHandle {
 public:
  explicit SharedConnection(std::shared_ptr<Owner> owner) : SharedHandle(std::move(owner)) {}
};

class SharedDatabase : public SharedHandle {
 public:
  // Starts the owner thread and waits for its open.
  static Outcome<SharedDatabase> open(std::string path, DatabaseOptions options);

  Outcome<SharedTransaction> begin() const;
  SharedConnection connection() const { return SharedConnection(owner_); }
  const std::string& path() const { return path_; }

 private:
  SharedDatabase(std::string path, std::shared_ptr<Owner> owner) : SharedHandle(std::move(owner)), path_(std::move(path)) {}
  std::string path_;
};

// Holds the lock from its BEGIN to its end; commit, rollback and its release
// run on the thread that began it.
class SharedTransaction {
 public:
  SharedTransaction(SharedTransaction&& other) noexcept = default;
  SharedTransaction& operator=(SharedTransaction&&) = delete;
  ~SharedTransaction();

  Outcome<void> execute_batch(std::string_view sql) const { return send_batch(owner_->requests(), sql); }
  Outcome<rows::Rows> query(std::string_view sql, const std::vector<value::Value>& params, std::uint64_t limit) const {
    return send_query(owner_->requests(), sql, params, limit);
  }
  Outcome<std::uint64_t> execute(std::string_view sql, const std::vector<value::Value>& params) const;
  Outcome<void> commit() &&;
  Outcome<void> rollback() &&;
  bool open() const { return lock_.owns_lock(); }

 private:
  friend class SharedDatabase;
  SharedTransaction(std::shared_ptr<Owner> owner, std::unique_lock<std::mutex> lock)
      : owner_(std::move(owner)), lock_(std::move(lock)) {}
  void end();
  std::shared_ptr<Owner> owner_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qv::driver::shared
