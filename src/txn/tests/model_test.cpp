// A paged tree used through the transaction engine, checked against a
// std::map: random puts, inserts, put_absent, in-place updates, deletes,
// point reads, spans both ways with bounds and limits, savepoints with
// rollback to them and release, commits, rollbacks, checkpoints (inside
// transactions too), large transactions, clean reopens and power cuts with
// recovery. Keys are blobs of 0 to 300 bytes from prefix families rich in
// 0x00, 0x01, 0xFE and 0xFF; values run from empty to several pages. The
// whole tree is compared and its structure checked every few hundred
// operations and after every reopen.
//
// Each configuration runs a short fixed-seed round by default.
// QV_MODEL_OPS sets the operations per seed, QV_MODEL_SEEDS the number of
// seeds, QV_MODEL_SEED the first seed and QV_MODEL_CONFIG one configuration
// (by index). A failure prints the seed, the operation and the operations
// before it; rerunning that seed repeats it exactly.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "tree/image_tree.h"
#include "txn/testing/stack.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::txn {
namespace {

using qv::testing::FaultVfs;
using testing::Stack;
using testing::TreeSpec;
using tree::Datum;
using tree::OwnedRow;

const DbPath kPath = DbPath::from("/db/model.tvb");

struct Config {
  const char* name;
  std::uint32_t page_size;
  std::uint64_t frames;
  std::uint64_t segment_limit;
  std::uint64_t max_value_pages;
};

const Config kConfigs[] = {
    {"8 KiB pages, 256 frames, 8 KiB segments", 8192, 256, 8192, 5},
    {"8 KiB pages, 16 frames, 4 KiB segments", 8192, 16, 4096, 5},
    {"64 KiB pages, 64 frames, 8 KiB segments", 65536, 64, 8192, 2},
    {"16 KiB pages, 32 frames, 4 KiB segments", 16384, 32, 4096, 4},
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Value {
  std::int64_t number = 0;
  std::shared_ptr<const ByteVec> bytes;
  friend bool operator==(const Value& a, const Value& b) { return a.number == b.number && *a.bytes == *b.bytes; }
};
using Map = std::map<ByteVec, Value>;

std::string hex(ByteSpan bytes, std::size_t max = 12) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes.first(std::min(bytes.size(), max))) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  if (bytes.size() > max) out += "…" + std::to_string(bytes.size());
  return out.empty() ? "''" : out;
}

std::string show(const std::optional<Value>& v) {
  if (!v) return "none";
  return "(" + std::to_string(v->number) + ", " + hex(*v->bytes, 6) + ")";
}

std::optional<Value> value_of(const std::optional<OwnedRow>& row) {
  if (!row) return std::nullopt;
  const Datum value = (*row)[2].view();
  return Value{(*row)[1].view().as_integer(),
               std::make_shared<const ByteVec>(value.bytes().begin(), value.bytes().end())};
}

TreeSpec spec() {
  TreeSpec s;
  s.id = 11;
  s.layout = testing::key_number_value_layout();
  return s;
}

EngineOptions options_of(const Config& c) {
  EngineOptions o;
  o.page_size = c.page_size;
  o.frames = c.frames;
  o.segment_limit = c.segment_limit;
  o.synchronous = wal::Synchronous::Full;
  return o;
}

class ModelRun {
 public:
  ModelRun(const Config& config, std::uint64_t seed) : config_(config), rng_(seed), cuts_(seed ^ 0xc0ffee) {}

  // Empty when every operation agreed with the model.
  std::string run(std::uint64_t ops);
  std::string recent() const {
    std::string out;
    for (const std::string& s : recent_) out += "\n    " + s;
    return out;
  }

 private:
  // ---- random inputs
  ByteVec fresh_key();
  ByteVec some_key();
  ByteVec some_value();
  std::int64_t some_number() { return static_cast<std::int64_t>(rng_() % 2000000) - 1000000; }

  // ---- operations; each answers an error text or nothing
  std::string one(std::uint64_t index);
  std::string begin_if_needed();
  std::string write_row(int kind);
  std::string update_in_place();
  std::string remove();
  std::string get();
  std::string span(bool reverse);
  std::string savepoint();
  std::string rollback_to();
  std::string release();
  std::string commit();
  std::string rollback();
  std::string checkpoint();
  std::string big_transaction();
  std::string reopen(bool power_cut);
  std::string compare_all();

  static std::string err(const char* what, const DbError& e) {
    return std::string(what) + " failed: " + std::string(e.detail());
  }
  void note(std::string op) {
    recent_.push_back(std::move(op));
    if (recent_.size() > 40) recent_.pop_front();
  }
  std::optional<Value> current_value(const ByteVec& key) const {
    auto it = current_.find(key);
    if (it == current_.end()) return std::nullopt;
    return it->second;
  }

  const Config config_;
  std::mt19937_64 rng_;
  std::mt19937_64 cuts_;
  std::shared_ptr<FaultVfs> vfs_ = FaultVfs::create();
  std::optional<Stack> stack_;
  std::optional<Transaction> txn_;
  std::uint64_t root_ = 0;
  Map committed_, current_;
  std::vector<std::pair<std::string, Map>> savepoints_;
  std::uint64_t savepoint_names_ = 0;
  std::vector<ByteVec> keys_;
  std::deque<std::string> recent_;
};

ByteVec ModelRun::fresh_key() {
  static const std::vector<ByteVec> families = {{},           {0x00},       {0x00, 0x00}, {0x00, 0x01}, {0x01},
                                                {0x01, 0x00}, {0xFE},       {0xFE, 0xFF}, {0xFF},       {0xFF, 0xFF},
                                                {0xFF, 0x00}, {0x00, 0xFF}, {'k'}};
  ByteVec key = families[rng_() % families.size()];
  const std::uint64_t pick = rng_() % 100;
  const std::size_t room = 300 - key.size();
  const std::size_t n = pick < 60 ? rng_() % 5 : pick < 85 ? 5 + rng_() % 36 : 41 + rng_() % (room - 40);
  static const std::uint8_t rich[] = {0x00, 0x01, 0xFE, 0xFF};
  for (std::size_t i = 0; i < n; ++i)
    key.push_back(rng_() % 10 < 7 ? rich[rng_() % 4] : static_cast<std::uint8_t>(rng_()));
  return key;
}

ByteVec ModelRun::some_key() {
  if (!keys_.empty() && rng_() % 10 < 7) return keys_[rng_() % keys_.size()];
  ByteVec key = fresh_key();
  if (keys_.size() < 600) keys_.push_back(key);
  else keys_[rng_() % keys_.size()] = key;
  return key;
}

ByteVec ModelRun::some_value() {
  const std::uint64_t pick = rng_() % 100;
  const std::size_t page = config_.page_size;
  const std::size_t n = pick < 30   ? rng_() % 17
                        : pick < 70 ? 17 + rng_() % 184
                        : pick < 90 ? 200 + rng_() % (page / 4)
                        : pick < 97 ? page / 4 + rng_() % page
                                    : page + rng_() % (config_.max_value_pages * page - page + 1);
  ByteVec v(n);
  const std::uint64_t base = rng_();
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((base >> (8 * (i % 8))) + i / 8);
  return v;
}

std::string ModelRun::begin_if_needed() {
  if (txn_) return {};
  auto t = stack_->engine().begin(true);
  if (!t) return err("begin", t.error());
  txn_.emplace(std::move(*t));
  return {};
}

// kind 0: put, 1: insert, 2: put_absent.
std::string ModelRun::write_row(int kind) {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const ByteVec key = some_key();
  const ByteVec value = some_value();
  const std::int64_t number = some_number();
  static const char* names[] = {"put", "insert", "put_absent"};
  note(std::string(names[kind]) + " " + hex(key) + " (" + std::to_string(number) + ", " +
       std::to_string(value.size()) + " bytes)");
  const std::vector<Datum> row{Datum::blob(key), Datum::integer(number), Datum::blob(value)};
  testing::UndoLog log(*txn_);
  const std::optional<Value> before = current_value(key);
  const Value after{number, std::make_shared<const ByteVec>(value)};
  if (kind == 0) {
    auto r = stack_->tree().put(stack_->db(), log, row);
    if (!r) return err("put", r.error());
    if (*r != before.has_value()) return "put answered " + std::to_string(*r) + " where the model had " + show(before);
    current_[key] = after;
  } else if (kind == 1) {
    auto r = stack_->tree().insert(stack_->db(), log, row);
    if (!r) return err("insert", r.error());
    const auto old = value_of(*r);
    if (old != before) return "insert answered the old row " + show(old) + " where the model had " + show(before);
    current_[key] = after;
  } else {
    auto r = stack_->tree().put_absent(stack_->db(), log, row);
    if (!r) return err("put_absent", r.error());
    if (*r == before.has_value())
      return "put_absent answered " + std::to_string(*r) + " where the model had " + show(before);
    if (*r) current_[key] = after;
  }
  return {};
}

std::string ModelRun::update_in_place() {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const ByteVec key = some_key();
  const std::int64_t number = some_number();
  note("update_in_place " + hex(key) + " to " + std::to_string(number));
  const std::vector<Datum> k{Datum::blob(key)};
  testing::UndoLog log(*txn_);
  auto r = stack_->tree().update_in_place(stack_->db(), log, k, 1, Datum::integer(number));
  if (!r) return err("update_in_place", r.error());
  auto it = current_.find(key);
  if (*r && it == current_.end()) return "update_in_place changed a row the model does not have";
  if (*r) it->second.number = number;
  return {};
}

std::string ModelRun::remove() {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const ByteVec key = some_key();
  note("delete " + hex(key));
  const std::vector<Datum> k{Datum::blob(key)};
  testing::UndoLog log(*txn_);
  auto r = stack_->tree().delete_key(stack_->db(), log, k);
  if (!r) return err("delete", r.error());
  const std::optional<Value> before = current_value(key);
  const auto old = value_of(*r);
  if (old != before) return "delete answered " + show(old) + " where the model had " + show(before);
  current_.erase(key);
  return {};
}

std::string ModelRun::get() {
  const ByteVec key = some_key();
  note("get " + hex(key));
  const std::vector<Datum> k{Datum::blob(key)};
  auto r = stack_->tree().point(stack_->db().pool(), k);
  if (!r) return err("get", r.error());
  const std::optional<Value> want = current_value(key);
  const auto got = value_of(*r);
  if (got != want) return "get answered " + show(got) + " where the model has " + show(want);
  return {};
}

std::string ModelRun::span(bool reverse) {
  std::optional<ByteVec> lo, hi;
  if (rng_() % 4 != 0) lo = some_key();
  if (rng_() % 4 != 0) hi = some_key();
  if (lo && hi && *hi < *lo) std::swap(lo, hi);
  const bool lo_in = rng_() % 2 == 0, hi_in = rng_() % 2 == 0;
  const std::size_t limit = rng_() % 3 == 0 ? 0 : 1 + rng_() % 20;
  note(std::string(reverse ? "reverse span " : "span ") + (lo ? (lo_in ? "[" : "(") + hex(*lo) : "-") + " .. " +
       (hi ? hex(*hi) + (hi_in ? "]" : ")") : "-") + " limit " + std::to_string(limit));
  std::vector<Datum> lo_key, hi_key;
  std::optional<tree::SpanBound> lower, upper;
  if (lo) {
    lo_key = {Datum::blob(*lo)};
    lower = tree::SpanBound{lo_key, lo_in};
  }
  if (hi) {
    hi_key = {Datum::blob(*hi)};
    upper = tree::SpanBound{hi_key, hi_in};
  }
  auto within = [&](const ByteVec& k) {
    if (lo && (k < *lo || (k == *lo && !lo_in))) return false;
    if (hi && (*hi < k || (k == *hi && !hi_in))) return false;
    return true;
  };
  std::vector<std::pair<ByteVec, Value>> got;
  auto visit = [&](const tree::LeafRef& leaf, std::uint32_t, std::uint32_t) -> Result<bool> {
    QV_TRY(std::vector<tree::Row> live, leaf.live());
    std::vector<std::pair<ByteVec, Value>> here;
    for (const tree::Row& r : live) {
      ByteVec k(r[0].bytes().begin(), r[0].bytes().end());
      if (!within(k)) continue;
      here.emplace_back(std::move(k), Value{r[1].as_integer(), std::make_shared<const ByteVec>(r[2].bytes().begin(),
                                                                                              r[2].bytes().end())});
    }
    if (reverse) std::reverse(here.begin(), here.end());
    for (auto& e : here) {
      if (limit != 0 && got.size() >= limit) return false;
      got.push_back(std::move(e));
    }
    return limit == 0 || got.size() < limit;
  };
  auto r = reverse ? stack_->tree().visit_span_reverse(stack_->db().pool(), lower, upper, visit)
                   : stack_->tree().visit_span(stack_->db().pool(), lower, upper, visit);
  if (!r) return err("span", r.error());
  std::vector<std::pair<ByteVec, Value>> want;
  auto take = [&](const auto& entry) {
    if (!within(entry.first)) return true;
    if (limit != 0 && want.size() >= limit) return false;
    want.emplace_back(entry.first, entry.second);
    return true;
  };
  if (reverse) {
    for (auto it = current_.rbegin(); it != current_.rend() && take(*it); ++it) {
    }
  } else {
    for (auto it = current_.begin(); it != current_.end() && take(*it); ++it) {
    }
  }
  if (got == want) return {};
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "the span gave " + std::to_string(got.size()) + " rows where the model has " + std::to_string(want.size()) +
         "; first difference at row " + std::to_string(i) + ": " +
         (i < got.size() ? hex(got[i].first) + " " + show(got[i].second) : std::string("none")) + " vs " +
         (i < want.size() ? hex(want[i].first) + " " + show(want[i].second) : std::string("none"));
}

std::string ModelRun::savepoint() {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const std::string name = "s" + std::to_string(savepoint_names_++ % 5);
  note("savepoint " + name);
  txn_->savepoint(name);
  savepoints_.emplace_back(name, current_);
  return {};
}

// The index of the newest savepoint of that name.
std::size_t newest(const std::vector<std::pair<std::string, Map>>& savepoints, const std::string& name) {
  std::size_t at = savepoints.size() - 1;
  while (savepoints[at].first != name) --at;
  return at;
}

std::string ModelRun::rollback_to() {
  if (!txn_ || savepoints_.empty()) return {};
  const std::string name = savepoints_[rng_() % savepoints_.size()].first;
  note("rollback to " + name);
  const std::size_t at = newest(savepoints_, name);
  testing::TreeUndo sink(stack_->db(), stack_->tree(), *txn_);
  auto r = txn_->rollback_to(name, sink);
  if (!r) return err("rollback to a savepoint", r.error());
  current_ = savepoints_[at].second;
  savepoints_.resize(at + 1);  // the savepoint rolled back to stays
  return {};
}

std::string ModelRun::release() {
  if (!txn_ || savepoints_.empty()) return {};
  const std::string name = savepoints_[rng_() % savepoints_.size()].first;
  note("release " + name);
  const std::size_t at = newest(savepoints_, name);
  if (auto r = txn_->release(name); !r) return err("release", r.error());
  savepoints_.resize(at);
  return {};
}

std::string ModelRun::commit() {
  if (!txn_) return {};
  note("commit");
  auto r = txn_->commit();
  txn_.reset();
  savepoints_.clear();
  if (!r) return err("commit", r.error());
  committed_ = current_;
  return {};
}

std::string ModelRun::rollback() {
  if (!txn_) return {};
  note("rollback");
  testing::TreeUndo sink(stack_->db(), stack_->tree(), *txn_);
  auto r = txn_->rollback(sink);
  if (!r) return err("rollback", r.error());
  txn_.reset();
  savepoints_.clear();
  current_ = committed_;
  return {};
}

std::string ModelRun::checkpoint() {
  note(txn_ ? "checkpoint inside the transaction" : "checkpoint");
  if (auto r = stack_->engine().checkpoint(); !r) return err("checkpoint", r.error());
  return {};
}

// Many more rows in one transaction than the pool has frames, then a read.
std::string ModelRun::big_transaction() {
  const std::uint64_t n = config_.frames * 4 + rng_() % (config_.frames * 6 + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (auto e = write_row(0); !e.empty()) return e;
    recent_.pop_back();
  }
  note("the last " + std::to_string(n) + " operations were puts in one transaction");
  return get();
}

std::string ModelRun::reopen(bool power_cut) {
  if (!power_cut && txn_) {
    if (auto e = rollback(); !e.empty()) return e;
  }
  note(power_cut ? "power cut and recovery" : "clean reopen");
  txn_.reset();
  savepoints_.clear();
  stack_.reset();
  if (power_cut) {
    if (cuts_() % 2 == 0) vfs_->power_cut();
    else vfs_->power_cut_keeping_some(cuts_());
  }
  auto opened = Stack::open(vfs_, kPath, options_of(config_), spec(), root_);
  if (!opened) return err("reopening", opened.error());
  stack_.emplace(std::move(*opened));
  current_ = committed_;
  return compare_all();
}

std::string ModelRun::compare_all() {
  pool::Pool& pool = stack_->db().pool();
  if (auto r = stack_->tree().check(pool); !r) return err("the structure check", r.error());
  auto rows = stack_->tree().rows(pool);
  if (!rows) return err("reading every row", rows.error());
  Map got;
  for (const OwnedRow& row : *rows) {
    const Datum key = row[0].view();
    got[ByteVec(key.bytes().begin(), key.bytes().end())] = *value_of(row);
  }
  if (got == current_) return {};
  std::string out = "the tree holds " + std::to_string(got.size()) + " rows where the model has " +
                    std::to_string(current_.size());
  int shown = 0;
  for (const auto& [k, v] : current_) {
    auto it = got.find(k);
    if (it == got.end() || !(it->second == v)) {
      out += "; " + hex(k) + ": " + (it == got.end() ? std::string("missing") : show(it->second)) + " vs " + show(v);
      if (++shown == 4) break;
    }
  }
  for (const auto& [k, v] : got) {
    if (!current_.contains(k) && shown++ < 8) out += "; extra " + hex(k);
  }
  return out;
}

std::string ModelRun::one(std::uint64_t index) {
  if (index % 256 == 255) return compare_all();
  const std::uint64_t dice = rng_() % 1000;
  if (dice < 200) return write_row(0);
  if (dice < 280) return write_row(1);
  if (dice < 340) return write_row(2);
  if (dice < 420) return update_in_place();
  if (dice < 540) return remove();
  if (dice < 660) return get();
  if (dice < 710) return span(false);
  if (dice < 760) return span(true);
  if (dice < 790) return savepoint();
  if (dice < 820) return rollback_to();
  if (dice < 830) return release();
  if (dice < 900) return commit();
  if (dice < 930) return rollback();
  if (dice < 950) return checkpoint();
  if (dice < 953) return big_transaction();
  if (dice < 958) return reopen(false);
  if (dice < 964) return reopen(true);
  return get();
}

std::string ModelRun::run(std::uint64_t ops) {
  {
    auto made = Stack::create(vfs_, kPath, options_of(config_), spec());
    if (!made) return err("creating the file", made.error());
    root_ = made->root();
    stack_.emplace(std::move(*made));
  }
  for (std::uint64_t i = 0; i < ops; ++i) {
    std::string e = one(i);
    if (!e.empty()) return "operation " + std::to_string(i) + ": " + e;
  }
  if (auto e = commit(); !e.empty()) return "the last commit: " + e;
  if (auto e = compare_all(); !e.empty()) return "at the end: " + e;
  if (auto e = reopen(true); !e.empty()) return "after the last cut: " + e;
  return {};
}

void run_config(std::size_t index) {
  const Config& config = kConfigs[index];
  const std::uint64_t ops = env_number("QV_MODEL_OPS", 1500);
  const std::uint64_t seeds = env_number("QV_MODEL_SEEDS", 1);
  const std::uint64_t first = env_number("QV_MODEL_SEED", 40 + index);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    std::cout << "model check (" << config.name << "): seed " << seed << ", " << ops << " operations\n";
    ModelRun run(config, seed);
    const std::string failure = run.run(ops);
    EXPECT_TRUE(failure.empty()) << "configuration " << index << " (" << config.name << "), seed " << seed << ": "
                                 << failure << "\n  the operations up to it:" << run.recent();
  }
}

class StackModel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StackModel, TreeThroughTheEngineAgreesWithAMap) {
  const std::uint64_t only = env_number("QV_MODEL_CONFIG", UINT64_MAX);
  if (only != UINT64_MAX && only != GetParam()) GTEST_SKIP() << "QV_MODEL_CONFIG picks another configuration";
  run_config(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Configs, StackModel, ::testing::Range<std::size_t>(0, std::size(kConfigs)));

}  // namespace
}  // namespace qv::txn
