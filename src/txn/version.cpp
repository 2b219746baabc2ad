/*
 * Keeps a timestamp counter, a registry of live snapshots, and for each changed row a list of
 * earlier contents, so that a reader at an old timestamp can find what the row held then. visible
 * and collect both rely on a row's list being in rising stamp order. publish only appends, so its
 * callers must not hand a row a stamp lower than its last.
 */
#include "txn/version.h"

#include <algorithm>

namespace qv::txn {

Clock::Clock(std::uint64_t latest) : shared_(std::make_shared<Shared>()), latest_(latest) {}

void Clock::take_back_to(std::uint64_t ts) {
  std::uint64_t seen = latest_.load();
  // A failed exchange reloads `seen`, so the test runs again on the current value. With the clock
  // at 9, a call with 6 leaves 6, while a clock already at 4 stays there.
  while (seen > ts && !latest_.compare_exchange_weak(seen, ts)) {
  }
}

void Clock::raise_to(std::uint64_t ts) {
  std::uint64_t seen = latest_.load();
  while (seen < ts && !latest_.compare_exchange_weak(seen, ts)) {
  }
}

Snapshot Clock::snapshot() {
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  std::lock_guard lock(shared_->mutex);
  // The timestamp is read and registered under one hold of the mutex, so active_timestamps cannot
  // run between the two steps. The registry is keyed by id, which lets several snapshots share a
  // timestamp.
  const std::uint64_t ts = latest();
  shared_->registry[id] = ts;
  return Snapshot(shared_, ts, id);
}

std::size_t Clock::active_snapshots() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->registry.size();
}

std::vector<std::uint64_t> Clock::active_timestamps() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::uint64_t> out;
  out.reserve(shared_->registry.size());
  for (const auto& [id, ts] : shared_->registry) out.push_back(ts);
  return out;
}

std::uint64_t Clock::oldest_snapshot() const {
  // Starting from the latest timestamp gives an answer when no snapshot is registered.
  std::uint64_t oldest = latest();
  std::lock_guard lock(shared_->mutex);
  for (const auto& [id, ts] : shared_->registry) oldest = std::min(oldest, ts);
  return oldest;
}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    timestamp_ = other.timestamp_;
    id_ = other.id_;
  }
  return *this;
}

void Snapshot::release() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->registry.erase(id_);
  shared_.reset();
}

Visible VersionLog::visible(std::uint64_t tree, ByteSpan key, std::uint64_t ts) const {
  auto it = map_.find(RowView{tree, key});
  if (it == map_.end()) return {};
  // The oldest change newer than `ts` holds what the reader should see. With stamps 5 and 9, a
  // reader at 4 gets the contents from before 5, one at 7 those from before 9, and one at 9 the
  // default answer.
  for (const Version& v : it->second) {
    if (v.stamp <= ts) continue;
    if (!v.before) return Visible{Visible::Kind::NoRow, {}};
    return Visible{Visible::Kind::Before, *v.before};
  }
  return {};
}

std::uint64_t VersionLog::collect(std::vector<std::uint64_t> active) {
  std::sort(active.begin(), active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());
  std::uint64_t removed = 0;
  std::vector<bool> keep;
  for (auto it = map_.begin(); it != map_.end();) {
    std::vector<Version>& list = it->second;
    keep.assign(list.size(), false);
    for (std::uint64_t t : active) {
      // The first version whose stamp is above t.
      auto first = std::upper_bound(list.begin(), list.end(), t,
                                    [](std::uint64_t ts, const Version& v) { return ts < v.stamp; });
      // This is the version visible would pick for `t`. With stamps 3, 6 and 9 and active
      // timestamps 4 and 5, only 6 is marked; with no active timestamps nothing is.
      if (first != list.end()) keep[static_cast<std::size_t>(first - list.begin())] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (keep[i]) list[kept++] = std::move(list[i]);
    removed += list.size() - kept;
    list.resize(kept);
    it = list.empty() ? map_.erase(it) : std::next(it);
  }
  drop(removed);
  return removed;
}

Result<std::uint64_t> VersionLog::withdraw(std::uint64_t stamp) {
  if (stamp == 0)
    return fail(DbError::detailed(code::kMisuse, "nothing was ever published at the first timestamp"));
  std::uint64_t removed = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    auto& list = it->second;
    const std::size_t before = list.size();
    std::erase_if(list, [&](const Version& v) { return v.stamp == stamp; });
    removed += before - list.size();
    it = list.empty() ? map_.erase(it) : std::next(it);
  }
  drop(removed);
  return removed;
}

void VersionLog::publish(std::uint64_t tree, ByteSpan key, std::optional<ByteVec> before, std::uint64_t stamp) {
  auto it = map_.find(RowView{tree, key});
  if (it == map_.end()) it = map_.emplace(RowKey{tree, ByteVec(key.begin(), key.end())}, std::vector<Version>{}).first;
  // Only the first contents given for a stamp count: when changes arrive oldest first, as from
  // UndoBuffer::publish_each, a second change to the row carries a state from midway through the
  // transaction.
  if (!it->second.empty() && it->second.back().stamp == stamp) return;
  it->second.push_back(Version{std::move(before), stamp});
  held_ = held_ == UINT64_MAX ? held_ : held_ + 1;
}

}  // namespace qv::txn
