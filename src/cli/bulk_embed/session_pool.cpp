/*
 * Keeps embedder sessions alive between runs and spreads one page of texts over several of them. A
 * run takes sessions out of the pool, so no other run can use them meanwhile, and gives them back
 * when it is done. For each page, embed_page has deal_positions split the texts, run_shares embed
 * each share on its own session, and then puts the vectors back in page order. The pool is shared
 * by the whole process behind one mutex; once that is poisoned, take yields nothing and give_back
 * closes what it is handed.
 */
#include "cli/bulk_embed/session_pool.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "models/error.h"
#include "models/exit_hook/exit_hook.h"
#include "models/model/poison_mutex.h"

namespace qv::cli::bulk_embed {

namespace {

using models::model::PoisonMutex;

constexpr std::string_view kStoppedThread = "an embedding thread stopped unexpectedly";

struct Pool {
  PoisonMutex mutex;
  std::vector<std::pair<std::string, Session>> entries;  // guarded by mutex, oldest first
};

// Never destroyed: the exit hook may run after static destructors began.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

// Only tries the lock, because a thread still holding it at exit could make a waiting hook hang
// the process. When the lock is busy or poisoned, the sessions are left as they are.
void close_kept_at_exit() {
  Pool& p = pool();
  PoisonMutex::Guard guard(p.mutex, std::try_to_lock);
  if (!guard.owns_lock() || guard.poisoned()) return;
  p.entries.clear();
}

}  // namespace

// Unset threads become "-", which cannot collide with a number, so sessions opened with the
// default are kept apart from those with an explicit count.
std::string session_key(const models::embed_onnx::Device& device, std::optional<std::uint64_t> threads,
                        std::uint64_t batch_size) {
  return device.label() + "|" + (threads ? std::to_string(*threads) : std::string("-")) + "|" +
         std::to_string(batch_size);
}

std::vector<Session> SessionPool::take(const std::string& key, std::size_t wanted) {
  std::vector<Session> found;
  {
    Pool& p = pool();
    PoisonMutex::Guard guard(p.mutex);
    // An empty answer makes the caller open all its sessions anew, so a poisoned pool costs time
    // but does not fail the run.
    if (guard.poisoned()) return {};
    std::vector<std::pair<std::string, Session>> others;
    for (auto& entry : p.entries) {
      if (entry.first == key) {
        found.push_back(std::move(entry.second));
      } else {
        others.push_back(std::move(entry));
      }
    }
    p.entries = std::move(others);
  }
  // All matches were moved out above, so the surplus has to go back: with 5 kept and 3 wanted, the
  // first 3 are returned and 2 are appended to the pool again. This stands outside the block
  // because give_back takes the same lock.
  if (found.size() > wanted) {
    std::vector<Session> extra;
    for (std::size_t i = wanted; i < found.size(); ++i) extra.push_back(std::move(found[i]));
    found.resize(wanted);
    give_back(key, std::move(extra));
  }
  return found;
}

void SessionPool::give_back(const std::string& key, std::vector<Session> sessions) {
  // The hook is registered once, at the first return of sessions, since before that the pool holds
  // nothing to close.
  static std::once_flag hook;
  std::call_once(hook, [] { models::exit_hook::register_hook(close_kept_at_exit); });
  Pool& p = pool();
  PoisonMutex::Guard guard(p.mutex);
  if (guard.poisoned()) return;  // the sessions close as they go out of scope
  for (Session& s : sessions) p.entries.emplace_back(key, std::move(s));
}

std::size_t SessionPool::kept(const std::string& key) {
  Pool& p = pool();
  PoisonMutex::Guard guard(p.mutex);
  return static_cast<std::size_t>(
      std::count_if(p.entries.begin(), p.entries.end(), [&](const auto& e) { return e.first == key; }));
}

void SessionPool::mark_unusable() {
  Pool& p = pool();
  PoisonMutex::Guard guard(p.mutex);
  p.mutex.poison();
}

Result<Session> open_session(const DbPath& directory, const models::model::ModelManifest& manifest,
                             const models::embed_onnx::OnnxOptions& options) {
  // Cloned because the caller opens several sessions from the same options.
  return models::embed_onnx::OnnxEmbedder::open(directory, manifest.model_file, options.clone());
}

// Sorting by length puts texts of similar size next to each other, and dealing in turn gives each
// session a like mix of short and long ones. With byte lengths 30, none, 10, 20 and two sessions,
// the sorted positions are 2, 3, 0; session 0 gets 2 and 0, session 1 gets 3.
std::vector<std::vector<std::size_t>> deal_positions(const std::vector<PageRow>& page, std::size_t sessions) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i].text) positions.push_back(i);
  }
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return page[a].text->size() < page[b].text->size(); });
  // At least one share, so the modulo below never divides by zero.
  std::vector<std::vector<std::size_t>> dealt(std::max<std::size_t>(sessions, 1));
  for (std::size_t k = 0; k < positions.size(); ++k) dealt[k % dealt.size()].push_back(positions[k]);
  return dealt;
}

std::vector<ShareOutcome> run_shares(std::size_t count, const std::function<ShareOutcome(std::size_t)>& work) {
  // Each slot starts as a failure, so a share whose thread never started already has its outcome.
  // Each thread writes just its own slot, so no lock is needed.
  std::vector<ShareOutcome> outcomes(count, std::unexpected(std::string(kStoppedThread)));
  const auto run_share = [&](std::size_t i) {
    // An exception that left a thread's function would terminate the whole process.
    try {
      outcomes[i] = work(i);
    } catch (...) {
      outcomes[i] = std::unexpected(std::string(kStoppedThread));
    }
  };
  if (count == 1) {
    run_share(0);
    return outcomes;
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(run_share, i);
    } catch (...) {
      // A thread that cannot start fails as one that ended abnormally.
    }
  }
  // The threads hold references to the outcomes and to the caller's data, so they must end before
  // this returns.
  for (std::thread& t : threads) t.join();
  return outcomes;
}

// Needs at least one session, because deal_positions gives at least one share and share i runs on
// sessions[i].
std::expected<std::vector<std::optional<RowResult>>, std::string> embed_page(const std::vector<Session>& sessions,
                                                                            const std::vector<PageRow>& page,
                                                                            const std::string& prefix) {
  const std::vector<std::vector<std::size_t>> dealt = deal_positions(page, sessions.size());
  const std::vector<ShareOutcome> outcomes = run_shares(dealt.size(), [&](std::size_t i) -> ShareOutcome {
    std::vector<std::string> inputs;
    inputs.reserve(dealt[i].size());
    // The text is present here, since deal_positions leaves out rows without one.
    for (const std::size_t position : dealt[i]) inputs.push_back(prefix + *page[position].text);
    auto embedded = sessions[i]->embed_prefixed_counted(inputs);
    if (!embedded) return std::unexpected(models::text_of(embedded.error()));
    return std::move(*embedded);
  });
  // One failed share fails the whole page, so the caller never writes part of it.
  for (const ShareOutcome& outcome : outcomes) {
    if (!outcome) return std::unexpected("embed: " + outcome.error());
  }
  std::vector<std::optional<RowResult>> results(page.size());
  for (std::size_t i = 0; i < dealt.size(); ++i) {
    const models::embed_onnx::Embedded& embedded = *outcomes[i];
    for (std::size_t j = 0; j < dealt[i].size() && j < embedded.vectors.size(); ++j) {
      const std::uint64_t tokens = j < embedded.token_counts.size() ? embedded.token_counts[j] : 0;
      // dealt[i][j] leads back to the page row: if session 0 was dealt positions 2 and 0, its
      // second vector belongs to row 0. A missing token count becomes 0, which is not reported as
      // cut.
      results[dealt[i][j]] = RowResult{embedded.vectors[j], tokens};
    }
  }
  return results;
}

}  // namespace qv::cli::bulk_embed
