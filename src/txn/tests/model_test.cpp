// A paged tree used through the versioned store, checked against a
// std::map: random puts, inserts, put_absent, in-place updates, deletes,
// point reads, spans both ways with bounds and limits, savepoints with
// rollback to them and release, commits, rollbacks, checkpoints (inside
// transactions too), transactions larger than the pool, clean reopens and
// power cuts with recovery. Keys are blobs of 0 to 300 bytes from prefix
// families rich in 0x00, 0x01, 0xFE and 0xFF; values run from empty to
// several pages; long rounds draw from at most 12,000 keys. The whole tree
// is compared and its structure checked every few hundred operations and
// after every reopen; once it holds more than 4,096 rows, only as often as a
// sixteenth of its rows in operations, the keys changed in between being
// read back at the other times.
//
// Each configuration runs a short fixed-seed round by default.
// QV_MODEL_OPS sets the operations per seed, QV_MODEL_SEEDS the number of
// seeds, QV_MODEL_SEED the first seed and QV_MODEL_CONFIG one configuration
// (by index). A failure prints the seed and the operation, then shrinks the
// operations up to it to a short sequence that still fails the same way
// (for at most QV_MODEL_SHRINK_SECONDS, 60 by default; 0 skips it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "tree/image_tree.h"
#include "txn/testing/stack.h"
#include "txn/testing/transaction_log.h"
#include "txn/testing/tree_undo.h"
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

StoreOptions options_of(const Config& c) {
  StoreOptions o;
  o.page_size = c.page_size;
  o.frames = c.frames;
  o.segment_limit = c.segment_limit;
  o.synchronous = wal::Synchronous::Full;
  return o;
}

// ---- random inputs

ByteVec fresh_key(std::mt19937_64& rng) {
  static const std::vector<ByteVec> families = {{},           {0x00},       {0x00, 0x00}, {0x00, 0x01}, {0x01},
                                                {0x01, 0x00}, {0xFE},       {0xFE, 0xFF}, {0xFF},       {0xFF, 0xFF},
                                                {0xFF, 0x00}, {0x00, 0xFF}, {'k'}};
  ByteVec key = families[rng() % families.size()];
  const std::uint64_t pick = rng() % 100;
  const std::size_t room = 300 - key.size();
  const std::size_t n = pick < 60 ? rng() % 5 : pick < 85 ? 5 + rng() % 36 : 41 + rng() % (room - 40);
  static const std::uint8_t rich[] = {0x00, 0x01, 0xFE, 0xFF};
  for (std::size_t i = 0; i < n; ++i)
    key.push_back(rng() % 10 < 7 ? rich[rng() % 4] : static_cast<std::uint8_t>(rng()));
  return key;
}

std::uint64_t value_size(std::mt19937_64& rng, const Config& config) {
  const std::uint64_t pick = rng() % 100;
  const std::uint64_t page = config.page_size;
  return pick < 30   ? rng() % 17
         : pick < 70 ? 17 + rng() % 184
         : pick < 90 ? 200 + rng() % (page / 4)
         : pick < 97 ? page / 4 + rng() % page
                     : page + rng() % (config.max_value_pages * page - page + 1);
}

ByteVec make_value(std::uint64_t size, std::uint64_t seed) {
  ByteVec v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((seed >> (8 * (i % 8))) + i / 8);
  return v;
}

std::int64_t some_number(std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % 2000000) - 1000000; }

// ---- operations as data, so a failing sequence can be replayed and shrunk

enum class Kind : std::uint8_t {
  Put, Insert, PutAbsent, Update, Delete, Get, Span, ReverseSpan, Savepoint, RollbackTo, Release,
  Commit, Rollback, Checkpoint, Big, Reopen, Cut, Compare,
};

struct Op {
  Kind kind = Kind::Get;
  ByteVec key;
  std::optional<ByteVec> lo, hi;  // span bounds
  bool lo_in = true, hi_in = true;
  std::uint64_t limit = 0;        // of a span; 0: none
  std::int64_t number = 0;
  std::uint64_t size = 0;         // the value's size; the puts of a large transaction
  std::uint64_t seed = 0;         // the value's bytes; a large transaction's rows; a cut's choice
  std::string name;               // a savepoint's
  std::uint64_t index = 0;        // its place in the seed's run
};

std::string what_it_does(const Op& op);

// "#index what it does", the index being its place in the seed's run.
std::string describe(const Op& op) { return "#" + std::to_string(op.index) + " " + what_it_does(op); }

std::string what_it_does(const Op& op) {
  switch (op.kind) {
    case Kind::Put: case Kind::Insert: case Kind::PutAbsent: {
      const char* name = op.kind == Kind::Put ? "put " : op.kind == Kind::Insert ? "insert " : "put_absent ";
      return name + hex(op.key) + " (" + std::to_string(op.number) + ", " + std::to_string(op.size) + " bytes)";
    }
    case Kind::Update: return "update_in_place " + hex(op.key) + " to " + std::to_string(op.number);
    case Kind::Delete: return "delete " + hex(op.key);
    case Kind::Get: return "get " + hex(op.key);
    case Kind::Span: case Kind::ReverseSpan:
      return std::string(op.kind == Kind::ReverseSpan ? "reverse span " : "span ") +
             (op.lo ? (op.lo_in ? "[" : "(") + hex(*op.lo) : "-") + " .. " +
             (op.hi ? hex(*op.hi) + (op.hi_in ? "]" : ")") : "-") + " limit " + std::to_string(op.limit);
    case Kind::Savepoint: return "savepoint " + op.name;
    case Kind::RollbackTo: return "rollback to " + op.name;
    case Kind::Release: return "release " + op.name;
    case Kind::Commit: return "commit";
    case Kind::Rollback: return "rollback";
    case Kind::Checkpoint: return "checkpoint";
    case Kind::Big: return "a transaction of " + std::to_string(op.size) + " puts (rows of seed " + std::to_string(op.seed) + ")";
    case Kind::Reopen: return "clean reopen";
    case Kind::Cut: return op.seed % 2 == 0 ? "power cut and recovery" : "power cut keeping some writes and recovery";
    case Kind::Compare: return "compare everything";
  }
  return "?";
}

class OpSource {
 public:
  OpSource(const Config& config, std::uint64_t seed) : config_(config), rng_(seed) {}
  Op next(std::uint64_t index);

 private:
  ByteVec some_key();

  const Config& config_;
  std::mt19937_64 rng_;
  std::vector<ByteVec> keys_;
  // Every key made so far, up to kKeyUniverse: past that a new key is one of
  // these again, so a long round's tree (and the memory of the model and the
  // in-memory file) stops growing while old keys keep being rewritten and
  // deleted. Short rounds never reach it, so their operations are unchanged.
  static constexpr std::size_t kKeyUniverse = 12000;
  std::vector<ByteVec> made_;
  std::uint64_t savepoints_ = 0;
};

ByteVec OpSource::some_key() {
  if (!keys_.empty() && rng_() % 10 < 7) return keys_[rng_() % keys_.size()];
  ByteVec key = made_.size() < kKeyUniverse ? fresh_key(rng_) : made_[rng_() % made_.size()];
  if (made_.size() < kKeyUniverse) made_.push_back(key);
  if (keys_.size() < 600) keys_.push_back(key);
  else keys_[rng_() % keys_.size()] = key;
  return key;
}

Op OpSource::next(std::uint64_t index) {
  Op op;
  op.index = index;
  if (index % 256 == 255) {
    op.kind = Kind::Compare;
    return op;
  }
  const std::uint64_t dice = rng_() % 1000;
  auto row = [&](Kind kind) {
    op.kind = kind;
    op.key = some_key();
    op.number = some_number(rng_);
    op.size = value_size(rng_, config_);
    op.seed = rng_();
  };
  auto keyed = [&](Kind kind) {
    op.kind = kind;
    op.key = some_key();
    op.number = some_number(rng_);
  };
  if (dice < 200) row(Kind::Put);
  else if (dice < 280) row(Kind::Insert);
  else if (dice < 340) row(Kind::PutAbsent);
  else if (dice < 420) keyed(Kind::Update);
  else if (dice < 540) keyed(Kind::Delete);
  else if (dice < 660) keyed(Kind::Get);
  else if (dice < 760) {
    op.kind = dice < 710 ? Kind::Span : Kind::ReverseSpan;
    if (rng_() % 4 != 0) op.lo = some_key();
    if (rng_() % 4 != 0) op.hi = some_key();
    if (op.lo && op.hi && *op.hi < *op.lo) std::swap(op.lo, op.hi);
    op.lo_in = rng_() % 2 == 0;
    op.hi_in = rng_() % 2 == 0;
    op.limit = rng_() % 3 == 0 ? 0 : 1 + rng_() % 20;
  } else if (dice < 790) {
    op.kind = Kind::Savepoint;
    op.name = "s" + std::to_string(savepoints_++ % 5);
  } else if (dice < 830) {
    op.kind = dice < 820 ? Kind::RollbackTo : Kind::Release;
    op.name = "s" + std::to_string(rng_() % 5);
  } else if (dice < 900) op.kind = Kind::Commit;
  else if (dice < 930) op.kind = Kind::Rollback;
  else if (dice < 950) op.kind = Kind::Checkpoint;
  else if (dice < 951) {
    op.kind = Kind::Big;
    op.size = 10 * std::min<std::uint64_t>(config_.frames, 64);
    op.seed = rng_();
  } else if (dice < 958) op.kind = Kind::Reopen;
  else if (dice < 964) {
    op.kind = Kind::Cut;
    op.seed = rng_();
  } else keyed(Kind::Get);
  return op;
}

// The model and the stack under it; executes operations and compares.
class Runner {
 public:
  explicit Runner(const Config& config) : config_(config) {}
  std::string start();
  // Empty when the tree agreed with the model.
  std::string execute(const Op& op);
  // Commits, compares everything, cuts the power and compares again.
  std::string finish();
  std::size_t rows() const { return current_.size(); }
  // The data file's size in bytes, as the file system holds it now.
  std::uint64_t file_bytes() const {
    auto file = vfs_->open(kPath, OpenOptions{.read_only = true});
    if (!file) return 0;
    auto size = (*file)->file_size();
    return size ? *size : 0;
  }

 private:
  std::string begin_if_needed();
  std::string write_row(Kind kind, const ByteVec& key, std::int64_t number, const ByteVec& value);
  std::string update_in_place(const Op& op);
  std::string remove(const Op& op);
  std::string get(const ByteVec& key);
  std::string span(const Op& op);
  std::string rollback_to(const Op& op);
  std::string release(const Op& op);
  std::string commit();
  std::string rollback();
  std::string big_transaction(const Op& op);
  std::string reopen(std::optional<std::uint64_t> cut);
  std::string compare_all();
  // The whole comparison while the tree is small or when enough operations
  // have passed since the last one to pay for it; otherwise every key
  // changed since then is read back and compared.
  std::string compare_due();
  std::string compare_touched();

  static std::string err(const char* what, const DbError& e) {
    return std::string(what) + " failed: " + std::string(e.detail());
  }
  std::optional<Value> current_value(const ByteVec& key) const {
    auto it = current_.find(key);
    if (it == current_.end()) return std::nullopt;
    return it->second;
  }
  // The index of the newest savepoint of that name.
  std::optional<std::size_t> newest(const std::string& name) const {
    for (std::size_t i = savepoints_.size(); i > 0; --i)
      if (savepoints_[i - 1].first == name) return i - 1;
    return std::nullopt;
  }

  // Changes of the model go through these, so the open transaction's
  // journal can take them back: no copy of the whole model per commit,
  // rollback or savepoint.
  void set(const ByteVec& key, const Value& value) {
    touched_.insert(key);
    journal_.push_back({key, current_value(key)});
    current_[key] = value;
  }
  void erase(const ByteVec& key) {
    touched_.insert(key);
    journal_.push_back({key, current_value(key)});
    current_.erase(key);
  }
  // Takes back the open transaction's changes down to the journal's first `mark`.
  void undo_to(std::size_t mark) {
    for (; journal_.size() > mark; journal_.pop_back()) {
      const Change& c = journal_.back();
      if (c.before) current_[c.key] = *c.before;
      else current_.erase(c.key);
    }
  }

  struct Change {
    ByteVec key;
    std::optional<Value> before;
  };

  const Config& config_;
  std::shared_ptr<FaultVfs> vfs_ = FaultVfs::create();
  std::optional<Stack> stack_;
  std::optional<Transaction> txn_;
  std::uint64_t root_ = 0;
  // The rows as the open transaction sees them; the committed rows are
  // these with the journal taken back.
  Map current_;
  std::vector<Change> journal_;
  // Each savepoint's name and the journal's length when it was taken.
  std::vector<std::pair<std::string, std::size_t>> savepoints_;
  // Keys changed since the last whole comparison, and when that was.
  std::set<ByteVec> touched_;
  std::uint64_t executed_ = 0, compared_at_ = 0;
};

std::string Runner::start() {
  auto made = Stack::create(vfs_, kPath, options_of(config_), spec());
  if (!made) return err("creating the file", made.error());
  root_ = made->root();
  stack_.emplace(std::move(*made));
  return {};
}

std::string Runner::begin_if_needed() {
  if (txn_) return {};
  auto t = stack_->engine().begin(true);
  if (!t) return err("begin", t.error());
  txn_.emplace(std::move(*t));
  return {};
}

std::string Runner::write_row(Kind kind, const ByteVec& key, std::int64_t number, const ByteVec& value) {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const std::vector<Datum> row{Datum::blob(key), Datum::integer(number), Datum::blob(value)};
  testing::TransactionLog log(*txn_, testing::TransactionLog::Undo::Keep);
  const std::optional<Value> before = current_value(key);
  const Value after{number, std::make_shared<const ByteVec>(value)};
  if (kind == Kind::Put) {
    auto r = stack_->tree().put(stack_->db(), log, row);
    if (!r) return err("put", r.error());
    if (*r != before.has_value()) return "put answered " + std::to_string(*r) + " where the model had " + show(before);
    set(key, after);
  } else if (kind == Kind::Insert) {
    auto r = stack_->tree().insert(stack_->db(), log, row);
    if (!r) return err("insert", r.error());
    const auto old = value_of(*r);
    if (old != before) return "insert answered the old row " + show(old) + " where the model had " + show(before);
    set(key, after);
  } else {
    auto r = stack_->tree().put_absent(stack_->db(), log, row);
    if (!r) return err("put_absent", r.error());
    if (*r == before.has_value())
      return "put_absent answered " + std::to_string(*r) + " where the model had " + show(before);
    if (*r) set(key, after);
  }
  return {};
}

std::string Runner::update_in_place(const Op& op) {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const std::vector<Datum> k{Datum::blob(op.key)};
  testing::TransactionLog log(*txn_, testing::TransactionLog::Undo::Keep);
  auto r = stack_->tree().update_in_place(stack_->db(), log, k, 1, Datum::integer(op.number));
  if (!r) return err("update_in_place", r.error());
  auto it = current_.find(op.key);
  if (*r && it == current_.end()) return "update_in_place changed a row the model does not have";
  if (*r) {
    Value changed = it->second;
    changed.number = op.number;
    set(op.key, changed);
  }
  return {};
}

std::string Runner::remove(const Op& op) {
  if (auto e = begin_if_needed(); !e.empty()) return e;
  const std::vector<Datum> k{Datum::blob(op.key)};
  testing::TransactionLog log(*txn_, testing::TransactionLog::Undo::Keep);
  auto r = stack_->tree().delete_key(stack_->db(), log, k);
  if (!r) return err("delete", r.error());
  const std::optional<Value> before = current_value(op.key);
  const auto old = value_of(*r);
  if (old != before) return "delete answered " + show(old) + " where the model had " + show(before);
  if (before) erase(op.key);
  return {};
}

std::string Runner::get(const ByteVec& key) {
  const std::vector<Datum> k{Datum::blob(key)};
  auto r = stack_->tree().point(stack_->db().pool(), k);
  if (!r) return err("get", r.error());
  const std::optional<Value> want = current_value(key);
  const auto got = value_of(*r);
  if (got != want) return "get answered " + show(got) + " where the model has " + show(want);
  return {};
}

std::string Runner::span(const Op& op) {
  const bool reverse = op.kind == Kind::ReverseSpan;
  std::vector<Datum> lo_key, hi_key;
  std::optional<tree::SpanBound> lower, upper;
  if (op.lo) {
    lo_key = {Datum::blob(*op.lo)};
    lower = tree::SpanBound{lo_key, op.lo_in};
  }
  if (op.hi) {
    hi_key = {Datum::blob(*op.hi)};
    upper = tree::SpanBound{hi_key, op.hi_in};
  }
  auto within = [&](const ByteVec& k) {
    if (op.lo && (k < *op.lo || (k == *op.lo && !op.lo_in))) return false;
    if (op.hi && (*op.hi < k || (k == *op.hi && !op.hi_in))) return false;
    return true;
  };
  // Past 4,096 rows a span without a limit reads at most 256 rows: the whole
  // comparisons read every row already, and unbounded spans over a large tree
  // would make long rounds quadratic.
  const std::uint64_t limit = op.limit != 0 || current_.size() <= 4096 ? op.limit : 256;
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
  // The model is walked from the span's first bound to its second only.
  if (reverse) {
    auto it = op.hi ? std::make_reverse_iterator(current_.upper_bound(*op.hi)) : current_.rbegin();
    for (; it != current_.rend() && !(op.lo && it->first < *op.lo) && take(*it); ++it) {
    }
  } else {
    auto it = op.lo ? current_.lower_bound(*op.lo) : current_.begin();
    for (; it != current_.end() && !(op.hi && *op.hi < it->first) && take(*it); ++it) {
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

std::string Runner::rollback_to(const Op& op) {
  const auto at = newest(op.name);
  if (!txn_ || !at) return {};
  testing::TransactionLog restoring(*txn_);
  testing::TreeUndo sink(stack_->db(), restoring);
  sink.add(stack_->tree());
  auto r = txn_->rollback_to(op.name, sink);
  if (!r) return err("rollback to a savepoint", r.error());
  undo_to(savepoints_[*at].second);
  savepoints_.resize(*at + 1);  // the savepoint rolled back to stays
  return {};
}

std::string Runner::release(const Op& op) {
  const auto at = newest(op.name);
  if (!txn_ || !at) return {};
  if (auto r = txn_->release(op.name); !r) return err("release", r.error());
  savepoints_.resize(*at);
  return {};
}

std::string Runner::commit() {
  if (!txn_) return {};
  auto r = txn_->commit();
  txn_.reset();
  savepoints_.clear();
  if (!r) return err("commit", r.error());
  journal_.clear();
  return {};
}

std::string Runner::rollback() {
  if (!txn_) return {};
  testing::TransactionLog restoring(*txn_);
  testing::TreeUndo sink(stack_->db(), restoring);
  sink.add(stack_->tree());
  auto r = txn_->rollback(sink);
  if (!r) return err("rollback", r.error());
  txn_.reset();
  savepoints_.clear();
  undo_to(0);
  return {};
}

// Rows of half a page to a page each, about ten times as many as the pool
// has frames (up to 640), in one transaction, then a read. The keys are the
// same few hundred each time, so the tree does not grow without bound.
std::string Runner::big_transaction(const Op& op) {
  std::mt19937_64 rng(op.seed);
  ByteVec key;
  for (std::uint64_t i = 0; i < op.size; ++i) {
    key = {0xFE, 0xFE, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    key.insert(key.end(), op.seed % 3, 0x00);
    const std::uint64_t size = config_.page_size / 2 + rng() % (config_.page_size / 2);
    if (auto e = write_row(Kind::Put, key, some_number(rng), make_value(size, rng())); !e.empty())
      return "put " + std::to_string(i) + " of the transaction: " + e;
  }
  return get(key);
}

std::string Runner::reopen(std::optional<std::uint64_t> cut) {
  if (!cut && txn_) {
    if (auto e = rollback(); !e.empty()) return e;
  }
  txn_.reset();
  savepoints_.clear();
  stack_.reset();
  if (cut) {
    if (*cut % 2 == 0) vfs_->power_cut();
    else vfs_->power_cut_keeping_some(*cut);
  }
  auto opened = Stack::open(vfs_, kPath, options_of(config_), spec(), root_);
  if (!opened) return err("reopening", opened.error());
  stack_.emplace(std::move(*opened));
  undo_to(0);
  return compare_due();
}

// Trees of up to 4,096 rows (every short round) are compared whole each
// time; past that a whole comparison comes once the operations since the
// last one number a sixteenth of the rows, so long rounds stay linear.
std::string Runner::compare_due() {
  const std::size_t rows = current_.size();
  if (rows <= 4096 || executed_ - compared_at_ >= rows / 16) return compare_all();
  return compare_touched();
}

std::string Runner::compare_touched() {
  for (const ByteVec& key : touched_) {
    if (auto e = get(key); !e.empty()) return "reading back " + hex(key) + ": " + e;
  }
  return {};
}

std::string Runner::compare_all() {
  touched_.clear();
  compared_at_ = executed_;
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

std::string Runner::execute(const Op& op) {
  ++executed_;
  switch (op.kind) {
    case Kind::Put: case Kind::Insert: case Kind::PutAbsent:
      return write_row(op.kind, op.key, op.number, make_value(op.size, op.seed));
    case Kind::Update: return update_in_place(op);
    case Kind::Delete: return remove(op);
    case Kind::Get: return get(op.key);
    case Kind::Span: case Kind::ReverseSpan: return span(op);
    case Kind::Savepoint:
      if (auto e = begin_if_needed(); !e.empty()) return e;
      txn_->savepoint(op.name);
      savepoints_.emplace_back(op.name, journal_.size());
      return {};
    case Kind::RollbackTo: return rollback_to(op);
    case Kind::Release: return release(op);
    case Kind::Commit: return commit();
    case Kind::Rollback: return rollback();
    case Kind::Checkpoint:
      if (auto r = stack_->engine().checkpoint(); !r)
        return err(txn_ ? "a checkpoint inside a transaction" : "checkpoint", r.error());
      return {};
    case Kind::Big: return big_transaction(op);
    case Kind::Reopen: return reopen(std::nullopt);
    case Kind::Cut: return reopen(op.seed);
    case Kind::Compare: return compare_due();
  }
  return {};
}

std::string Runner::finish() {
  if (auto e = commit(); !e.empty()) return "the last commit: " + e;
  if (auto e = compare_all(); !e.empty()) return "at the end: " + e;
  if (auto e = reopen(0); !e.empty()) return "after the last cut: " + e;
  if (auto e = compare_all(); !e.empty()) return "after the last cut: " + e;
  return {};
}

// Runs the operations; the index of the failing one (ops.size() for the end) and its failure.
std::pair<std::size_t, std::string> replay(const Config& config, const std::vector<Op>& ops) {
  Runner runner(config);
  if (auto e = runner.start(); !e.empty()) return {0, e};
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (auto e = runner.execute(ops[i]); !e.empty()) return {i, e};
  return {ops.size(), runner.finish()};
}

// What a failure says without its numbers, so a shrunk sequence must fail the same way.
std::string kind_of_failure(const std::string& failure) {
  std::string out;
  for (char c : failure.substr(0, 48))
    if (c < '0' || c > '9') out += c;
  return out;
}

// Removes ever smaller chunks of operations while the sequence still fails the same way.
std::vector<Op> shrink(const Config& config, std::vector<Op> ops, const std::string& failure) {
  const std::string kind = kind_of_failure(failure);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env_number("QV_MODEL_SHRINK_SECONDS", 60));
  for (std::size_t chunk = std::max<std::size_t>(1, ops.size() / 2); chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at < ops.size() && std::chrono::steady_clock::now() < deadline;) {
      std::vector<Op> fewer(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(at));
      fewer.insert(fewer.end(), ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), at + chunk)), ops.end());
      auto [index, e] = replay(config, fewer);
      if (!e.empty() && kind_of_failure(e) == kind) {
        fewer.resize(std::min(fewer.size(), index + 1));
        ops = std::move(fewer);
      } else {
        at += chunk;
      }
    }
    if (chunk == 1) break;
  }
  // Large transactions shrink too: each to the fewest puts that still fail.
  for (Op& op : ops) {
    while (op.kind == Kind::Big && op.size > 1 && std::chrono::steady_clock::now() < deadline) {
      Op smaller = op;
      smaller.size /= 2;
      std::vector<Op> tried = ops;
      tried[static_cast<std::size_t>(&op - ops.data())] = smaller;
      auto [index, e] = replay(config, tried);
      if (e.empty() || kind_of_failure(e) != kind) break;
      op = smaller;
    }
  }
  return ops;
}

void run_seed(std::size_t index, std::uint64_t seed, std::uint64_t count);

void run_config(std::size_t index) {
  const std::uint64_t count = env_number("QV_MODEL_OPS", 1500);
  const std::uint64_t seeds = env_number("QV_MODEL_SEEDS", 1);
  const std::uint64_t first = env_number("QV_MODEL_SEED", 40 + index);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) run_seed(index, seed, count);
}

void run_seed(std::size_t index, std::uint64_t seed, std::uint64_t count) {
  const Config& config = kConfigs[index];
  {
    std::cout << "model check (" << config.name << "): seed " << seed << ", " << count << " operations\n"
              << std::flush;
    OpSource source(config, seed);
    std::vector<Op> ops;
    Runner runner(config);
    std::string failure = runner.start();
    for (std::uint64_t i = 0; i < count && failure.empty(); ++i) {
      ops.push_back(source.next(i));
      failure = runner.execute(ops.back());
      if (i % 10000 == 9999)
        std::cout << "  " << i + 1 << " operations agree (" << runner.rows() << " rows, a data file of "
                  << runner.file_bytes() / 1024 << " KiB)\n" << std::flush;
    }
    if (failure.empty()) {
      failure = runner.finish();
      if (failure.empty()) return;
    }
    const std::string where = "configuration " + std::to_string(index) + " (" + config.name + "), seed " +
                              std::to_string(seed) + ", operation " + std::to_string(ops.size() - 1);
    std::cout << "FAILED " << where << ": " << failure << "\n" << std::flush;
    std::string sequence;
    if (env_number("QV_MODEL_SHRINK_SECONDS", 60) > 0) {
      const std::vector<Op> shortest = shrink(config, ops, failure);
      const auto [at, again] = replay(config, shortest);
      sequence = "\n  a sequence of " + std::to_string(shortest.size()) + " operations that fails the same way (" +
                 again + "):";
      for (const Op& op : shortest) sequence += "\n    " + describe(op);
    }
    ADD_FAILURE() << where << ": " << failure << sequence;
  }
}

class StackModel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StackModel, TreeThroughTheEngineAgreesWithAMap) {
  const std::uint64_t only = env_number("QV_MODEL_CONFIG", UINT64_MAX);
  if (only != UINT64_MAX && only != GetParam()) GTEST_SKIP() << "QV_MODEL_CONFIG picks another configuration";
  run_config(GetParam());
}

// Seeds whose short rounds once found pages a checkpoint inside a
// transaction imaged as committed while they held its changes.
TEST_P(StackModel, SeedsThatFoundCheckpointsInsideTransactions) {
  const std::uint64_t only = env_number("QV_MODEL_CONFIG", UINT64_MAX);
  if (only != UINT64_MAX && only != GetParam()) GTEST_SKIP() << "QV_MODEL_CONFIG picks another configuration";
  for (std::uint64_t seed : {101, 106, 107, 109}) run_seed(GetParam(), seed, 1500);
}

INSTANTIATE_TEST_SUITE_P(Configs, StackModel, ::testing::Range<std::size_t>(0, std::size(kConfigs)));

}  // namespace
}  // namespace qv::txn
