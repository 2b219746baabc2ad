/*
 * Runs a database on one thread and lets other threads use it by message. A call on a handle takes
 * the owner's lock, sends a request that carries its own reply channel, and blocks until the
 * answer is back. A transaction keeps that lock from BEGIN to its end, so calls through other
 * handles wait, and its thread id is recorded so that its own thread is refused there instead of
 * deadlocking.
 */
#include "driver/shared.h"

#include "driver/connection.h"

namespace qv::driver::shared {
namespace {

std::unexpected<error::Error> thread_gone() {
  return std::unexpected(error::Error::of(
      Status::Internal, "the thread this database runs on is no longer there, so the statement was not run."));
}

// Two layers of failure meet here: an empty optional means the reply channel closed unanswered,
// while an error inside the Outcome is the statement's own and is passed on.
template <typename T, typename Make>
Outcome<T> exchange(const Requests& requests, Make make) {
  auto [reply, answer] = channel::make<Outcome<T>>();
  if (!requests.send(make(std::move(reply)))) return thread_gone();
  std::optional<Outcome<T>> got = answer.receive();
  if (!got) return thread_gone();
  return std::move(*got);
}

// Serves one request; false for Stop.
bool serve(OwnerRequest& request, Connection& conn) {
  struct Visit {
    Connection& conn;
    bool operator()(Query& q) const {
      (void)q.reply.send(conn.query(q.sql, q.params, q.limit));
      return true;
    }
    bool operator()(Batch& b) const {
      (void)b.reply.send(conn.execute_batch(b.sql));
      return true;
    }
    bool operator()(Commit& c) const {
      (void)c.reply.send(conn.commit_batch());
      return true;
    }
    bool operator()(Stop&) const { return false; }
  };
  return std::visit(Visit{conn}, request);
}

}  // namespace

void own(std::string path, DatabaseOptions options, const channel::Sender<Outcome<std::string>>& ready,
         const channel::Receiver<OwnerRequest>& requests) {
  Outcome<Database> db = Database::open(path, std::move(options));
  if (!db) {
    (void)ready.send(std::unexpected(std::move(db.error())));
    return;
  }
  if (!ready.send(db->path())) return;
  // One connection serves all requests, so a transaction opened by one BEGIN request is still open
  // for the requests after it.
  Connection conn = db->connect();
  while (std::optional<OwnerRequest> request = requests.receive())
    if (!serve(*request, conn)) break;
}

Outcome<rows::Rows> send_query(const Requests& requests, std::string_view sql, const std::vector<value::Value>& params,
                               std::uint64_t limit) {
  return exchange<rows::Rows>(requests, [&](channel::Sender<Outcome<rows::Rows>> reply) {
    // The text and parameters are copied, so the request owns what the other thread reads.
    return OwnerRequest(Query{std::move(reply), std::string(sql), params, limit});
  });
}

Outcome<void> send_batch(const Requests& requests, std::string_view sql) {
  return exchange<void>(requests, [&](channel::Sender<Outcome<void>> reply) {
    return OwnerRequest(Batch{std::move(reply), std::string(sql)});
  });
}

Outcome<void> send_commit(const Requests& requests) {
  return exchange<void>(requests,
                        [&](channel::Sender<Outcome<void>> reply) { return OwnerRequest(Commit{std::move(reply)}); });
}

Owner::~Owner() {
  (void)requests_.send(Stop{});
  std::thread thread;
  {
    std::lock_guard guard(thread_mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

Outcome<std::unique_lock<std::mutex>> SharedHandle::take_lock() const {
  // Tested before locking, since a thread that locks a std::mutex it already holds never gets a
  // defined result. A change made meanwhile by another thread does no harm: a thread stores only
  // its own id or the empty one.
  if (owner_->transaction_thread().load() == std::this_thread::get_id())
    return std::unexpected(error::Error::of(
        Status::InvalidState,
        "this thread holds an open transaction on this database; run the statement through it, or end it first."));
  return std::unique_lock<std::mutex>(owner_->lock());
}

Outcome<void> SharedHandle::execute_batch(std::string_view sql) const {
  // The lock lives until the function returns, thus until the reply is in.
  QV_TRY(std::unique_lock<std::mutex> lock, take_lock());
  return send_batch(owner_->requests(), sql);
}

Outcome<rows::Rows> SharedHandle::query(std::string_view sql, const std::vector<value::Value>& params,
                                        std::uint64_t limit) const {
  QV_TRY(std::unique_lock<std::mutex> lock, take_lock());
  return send_query(owner_->requests(), sql, params, limit);
}

Outcome<rows::Rows> SharedHandle::query_all(std::string_view sql, const std::vector<value::Value>& params) const {
  return query(sql, params, kEveryRow);
}

Outcome<std::uint64_t> SharedHandle::execute(std::string_view sql, const std::vector<value::Value>& params) const {
  // A limit of 0 keeps no rows; a statement that reports no changed count gives 0.
  QV_TRY(rows::Rows rows, query(sql, params, 0));
  return rows.affected.value_or(0);
}

Outcome<SharedDatabase> SharedDatabase::open(std::string path, DatabaseOptions options) {
  auto [ready, report] = channel::make<Outcome<std::string>>();
  auto [requests, incoming] = channel::make<OwnerRequest>();
  std::thread thread([path, options = std::move(options), ready = std::move(ready),
                      incoming = std::move(incoming)]() mutable {
    own(std::move(path), std::move(options), ready, incoming);
  });
  std::optional<Outcome<std::string>> opened = report.receive();
  // The thread must be joined on both failures, because destroying a joinable std::thread ends the
  // program.
  if (!opened || !*opened) {
    thread.join();
    if (!opened) return thread_gone();
    return std::unexpected(std::move(opened->error()));
  }
  auto owner = std::make_shared<Owner>(std::move(requests), std::move(thread));
  return SharedDatabase(std::move(**opened), std::move(owner));
}

Outcome<SharedTransaction> SharedDatabase::begin() const {
  QV_TRY(std::unique_lock<std::mutex> lock, take_lock());
  QV_TRY_VOID(send_batch(owner_->requests(), "BEGIN"));
  // Set only after BEGIN succeeded; on failure the early return releases the lock and leaves no id
  // behind.
  owner_->transaction_thread().store(std::this_thread::get_id());
  return SharedTransaction(owner_, std::move(lock));
}

Outcome<std::uint64_t> SharedTransaction::execute(std::string_view sql, const std::vector<value::Value>& params) const {
  QV_TRY(rows::Rows rows, query(sql, params, 0));
  return rows.affected.value_or(0);
}

void SharedTransaction::end() {
  // The id is cleared while the lock is still held. The other way round, a thread could begin in
  // between and have its fresh id wiped.
  owner_->transaction_thread().store(std::thread::id());
  lock_.unlock();
}

Outcome<void> SharedTransaction::commit() && {
  Outcome<void> done = send_commit(owner_->requests());
  // Runs whether or not the commit succeeded, so the other handles are not left waiting.
  end();
  return done;
}

Outcome<void> SharedTransaction::rollback() && {
  Outcome<void> done = send_batch(owner_->requests(), "ROLLBACK");
  end();
  return done;
}

SharedTransaction::~SharedTransaction() {
  // True after commit, rollback or a move; a moved-from object has no owner to send to.
  if (!lock_.owns_lock()) return;
  (void)send_batch(owner_->requests(), "ROLLBACK");
  end();
}

}  // namespace qv::driver::shared
