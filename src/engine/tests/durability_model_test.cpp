// The durability model check through the engine's own write path: random
// puts (one byte to 40 KB, so rows overflow their leaves), updates and deletes
// of a rowid table and a WITHOUT ROWID table, in autocommit statements and in
// transactions that commit or roll back, with savepoints rolled back to and
// released, over a small pool, small log segments and frequent folds (so
// evictions, segment rolls and checkpoints happen in the middle). Power is
// then cut, losing unsynced writes (or keeping a random part of them), or a
// write fails or tears first. The reopened database must hold exactly the
// last commit reported, or the one a failed committing statement may still
// have made durable. A plain map is the model.
//
// The seed is printed; QV_SEED varies it, QV_ROUNDS sets the number of rounds
// (150 by default, 40 in sanitizer builds).

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("model.tvb");

// Unoptimised sanitizer builds run fewer random rounds.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::uint64_t kDefaultRounds = 40;
#else
constexpr std::uint64_t kDefaultRounds = 150;
#endif

OpenOptions small_storage() {
  OpenOptions o;
  o.page_size = 8192;
  o.frames = 24;
  o.fold_after_bytes = 128 << 10;
  o.log_segment_bytes = 64 << 10;
  return o;
}

// Both tables as maps from key to value.
struct Model {
  std::map<std::int64_t, std::string> rows;   // t(k INTEGER PRIMARY KEY, v)
  std::map<std::string, std::string> keyed;   // w(k TEXT PRIMARY KEY, v) WITHOUT ROWID
  friend bool operator==(const Model&, const Model&) = default;
};

constexpr const char* kSchema =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID";

std::string describe(const Model& m) {
  std::string out = "t:";
  for (const auto& [k, v] : m.rows) out += " " + std::to_string(k) + "=" + std::to_string(v.size()) + v.substr(0, 6);
  out += " w:";
  for (const auto& [k, v] : m.keyed) out += " " + k + "=" + std::to_string(v.size()) + v.substr(0, 6);
  return out;
}

// What the database holds, or none when a query fails.
std::optional<Model> read_back(connect::Connection& c) {
  Model m;
  auto rows = c.query("SELECT k, v FROM t");
  auto keyed = c.query("SELECT k, v FROM w");
  if (!rows || !keyed) {
    ADD_FAILURE() << (rows ? keyed.error() : rows.error()).to_string();
    return std::nullopt;
  }
  for (const oracle::Row& r : testing::cells_of(rows->rows)) m.rows[r[0].integer] = r[1].bytes;
  for (const oracle::Row& r : testing::cells_of(keyed->rows)) m.keyed[r[0].bytes] = r[1].bytes;
  return m;
}

// One statement: its text, its bound values and what it does to the model.
struct Op {
  enum class Kind { Put, Delete, DeleteRange, Begin, Commit, Rollback, Savepoint, RollbackTo, Release };
  Kind kind = Kind::Put;
  bool keyed = false;  // the WITHOUT ROWID table
  std::int64_t key = 0;
  std::string value;
  std::string savepoint;
};

std::string key_text(std::int64_t key) { return "k" + std::to_string(key); }

std::string sql_of(const Op& op) {
  const std::string table = op.keyed ? "w" : "t";
  switch (op.kind) {
    case Op::Kind::Put: return "INSERT OR REPLACE INTO " + table + " VALUES(?1, ?2)";
    case Op::Kind::Delete: return "DELETE FROM " + table + " WHERE k = ?1";
    case Op::Kind::DeleteRange: return "DELETE FROM t WHERE k BETWEEN ?1 AND ?1 + 3";
    case Op::Kind::Begin: return "BEGIN";
    case Op::Kind::Commit: return "COMMIT";
    case Op::Kind::Rollback: return "ROLLBACK";
    case Op::Kind::Savepoint: return "SAVEPOINT " + op.savepoint;
    case Op::Kind::RollbackTo: return "ROLLBACK TO " + op.savepoint;
    case Op::Kind::Release: return "RELEASE " + op.savepoint;
  }
  return {};
}

// The model of a session: what is committed, what the open transaction sees
// and the states its savepoints keep.
struct Session {
  Model committed;
  Model current;
  bool in_transaction = false;
  std::vector<std::pair<std::string, Model>> savepoints;

  void change(const Op& op) {
    switch (op.kind) {
      case Op::Kind::Put:
        if (op.keyed) current.keyed[key_text(op.key)] = op.value;
        else current.rows[op.key] = op.value;
        break;
      case Op::Kind::Delete:
        if (op.keyed) current.keyed.erase(key_text(op.key));
        else current.rows.erase(op.key);
        break;
      case Op::Kind::DeleteRange:
        current.rows.erase(current.rows.lower_bound(op.key), current.rows.upper_bound(op.key + 3));
        break;
      default: break;
    }
  }

  // Applies a statement that succeeded.
  void apply(const Op& op) {
    switch (op.kind) {
      case Op::Kind::Begin: in_transaction = true; break;
      case Op::Kind::Commit:
        committed = current;
        in_transaction = false;
        savepoints.clear();
        break;
      case Op::Kind::Rollback:
        current = committed;
        in_transaction = false;
        savepoints.clear();
        break;
      case Op::Kind::Savepoint: savepoints.emplace_back(op.savepoint, current); break;
      case Op::Kind::RollbackTo:
        while (savepoints.back().first != op.savepoint) savepoints.pop_back();
        current = savepoints.back().second;
        break;
      case Op::Kind::Release:
        while (savepoints.back().first != op.savepoint) savepoints.pop_back();
        savepoints.pop_back();
        break;
      default:
        change(op);
        if (!in_transaction) committed = current;
    }
  }

  // The state a failed statement may still have committed, if it commits.
  std::optional<Model> maybe_committed(const Op& op) const {
    if (op.kind == Op::Kind::Commit) return current;
    if (in_transaction || op.kind == Op::Kind::Begin || op.kind == Op::Kind::Rollback) return std::nullopt;
    Session copy = *this;
    copy.apply(op);
    return copy.committed;
  }
};

std::string value_for(std::mt19937_64& rng, std::size_t step) {
  static constexpr std::size_t kSizes[] = {1, 9, 300, 2500, 13000, 40000};
  const std::size_t size = kSizes[rng() % std::size(kSizes)];
  std::string v = std::to_string(step) + ":";
  v.resize(std::max(size, v.size()), static_cast<char>('a' + step % 26));
  return v.substr(0, size);
}

// The next statement a session in its state may run.
Op next_op(std::mt19937_64& rng, const Session& s, std::size_t step) {
  Op op;
  op.keyed = rng() % 3 == 0;
  op.key = static_cast<std::int64_t>(rng() % 40);
  const std::uint64_t dice = rng() % 100;
  if (!s.in_transaction && dice < 12) {
    op.kind = Op::Kind::Begin;
  } else if (s.in_transaction && dice < 8) {
    op.kind = rng() % 2 == 0 ? Op::Kind::Rollback : Op::Kind::Commit;
  } else if (s.in_transaction && dice < 13 && s.savepoints.size() < 3) {
    op.kind = Op::Kind::Savepoint;
    op.savepoint = "s" + std::to_string(s.savepoints.size());
  } else if (s.in_transaction && dice < 19 && !s.savepoints.empty()) {
    op.kind = rng() % 2 ? Op::Kind::RollbackTo : Op::Kind::Release;
    op.savepoint = s.savepoints[rng() % s.savepoints.size()].first;
  } else if (dice < 30) {
    op.kind = Op::Kind::Delete;
  } else if (dice < 34) {
    op.kind = Op::Kind::DeleteRange;
    op.keyed = false;
  } else {
    op.kind = Op::Kind::Put;
    op.value = value_for(rng, step);
  }
  return op;
}

Result<engine::Outcome> run(connect::Connection& c, const Op& op) {
  std::vector<Value> values;
  const std::string key = key_text(op.key);
  const bool binds = op.kind == Op::Kind::Put || op.kind == Op::Kind::Delete || op.kind == Op::Kind::DeleteRange;
  if (binds) values.push_back(op.keyed ? Value::borrowed_text(key) : Value::integer(op.key));
  if (op.kind == Op::Kind::Put) values.push_back(Value::borrowed_text(op.value));
  return c.query_with(sql_of(op), std::move(values));
}

enum class Fault { None, FailedWrite, TornWrite };

struct Round {
  std::vector<Op> ops;       // a fixed script, or none for random statements
  std::size_t steps = 60;    // random statements before the cut
  Fault fault = Fault::None;
  std::uint64_t fault_at = 0;  // the write that fails, counted from the first statement
  bool keep_some = false;    // the cut keeps a random part of the unsynced writes
  std::uint64_t seed = 0;
};

// Runs a round and checks the reopened database against the model.
void check_round(const Round& round) {
  const OpenOptions options = small_storage();
  auto vfs = qv::testing::FaultVfs::create();
  Session session;
  std::optional<Model> may_also;  // what a failed committing statement may have made durable
  std::string trail;
  {
    auto db = connect::Database::open_on(vfs, kPath, options);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch(kSchema));
    vfs->set_sticky(true);
    if (round.fault == Fault::FailedWrite) vfs->fail_write_after(round.fault_at);
    if (round.fault == Fault::TornWrite) vfs->tear_write_after(round.fault_at);
    std::mt19937_64 rng(round.seed);
    const std::size_t steps = round.ops.empty() ? round.steps : round.ops.size();
    for (std::size_t step = 0; step < steps; ++step) {
      const Op op = round.ops.empty() ? next_op(rng, session, step) : round.ops[step];
      trail += sql_of(op) + (op.kind == Op::Kind::Put ? "[" + std::to_string(op.value.size()) + "]" : "") + "; ";
      if (auto done = run(c, op); !done) {
        ASSERT_GT(vfs->injected_failures(), 0u) << sql_of(op) << ": " << done.error().to_string();
        may_also = session.maybe_committed(op);
        break;
      }
      session.apply(op);
    }
    // Power goes now: nothing more reaches the files.
    vfs->fail_write_after(1);
    vfs->fail_sync_after(1);
  }
  if (round.keep_some) vfs->power_cut_keeping_some(round.seed);
  else vfs->power_cut();
  vfs->clear_faults();
  auto db = connect::Database::open_on(vfs, kPath, options);
  ASSERT_TRUE(db) << db.error().to_string() << "\nafter " << trail;
  connect::Connection c = db->connect();
  const std::optional<Model> got = read_back(c);
  ASSERT_TRUE(got) << "after " << trail;
  const bool exact = *got == session.committed;
  EXPECT_TRUE(exact || (may_also && *got == *may_also))
      << "after " << trail << "\nrecovered " << describe(*got) << "\ncommitted " << describe(session.committed);
  // The recovered database takes further writes and keeps them.
  ASSERT_TRUE(c.execute_batch("INSERT OR REPLACE INTO t VALUES(1000, 'after')"));
}

Op put(std::int64_t key, std::size_t size) {
  Op op;
  op.key = key;
  op.value = std::string(size, static_cast<char>('a' + size % 26));
  return op;
}

Op plain(Op::Kind kind) {
  Op op;
  op.kind = kind;
  return op;
}

// A rolled-back transaction's page changes reach the file while its records
// are skipped by recovery, unless its undo is logged and replayed too: a big
// value put and rolled back, then a small put committed, then power lost.
TEST(EngineDurability, RolledBackBigValueThenSmallCommit) {
  using K = Op::Kind;
  const std::vector<Op> script = {plain(K::Begin), put(1, 200),   plain(K::Commit), plain(K::Begin), put(2, 13000),
                                  plain(K::Rollback), plain(K::Begin), put(3, 1),   plain(K::Commit)};
  for (const bool keep_some : {false, true}) {
    for (std::uint64_t seed = 1; seed <= (keep_some ? 8u : 1u); ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (keep_some ? ", some writes kept" : ""));
      check_round(Round{script, 0, Fault::None, 0, keep_some, seed});
    }
  }
}

TEST(EngineDurability, RandomStatementsThenPowerCut) {
  const char* seed_text = std::getenv("QV_SEED");
  const std::uint64_t base = seed_text ? std::strtoull(seed_text, nullptr, 10) : 20261229;
  const char* rounds_text = std::getenv("QV_ROUNDS");
  const std::uint64_t rounds = rounds_text ? std::strtoull(rounds_text, nullptr, 10) : kDefaultRounds;
  std::cout << "QV_SEED=" << base << " QV_ROUNDS=" << rounds << "\n";
  std::mt19937_64 pick(base);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    Round round;
    round.seed = base + r;
    round.steps = 30 + pick() % 60;
    round.fault = static_cast<Fault>(r % 3);
    round.fault_at = 1 + pick() % 400;
    round.keep_some = pick() % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(r) + " seed " + std::to_string(round.seed) + " fault " +
                 std::to_string(static_cast<int>(round.fault)) + " at " + std::to_string(round.fault_at) +
                 (round.keep_some ? ", some writes kept" : ""));
    check_round(round);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv::engine
