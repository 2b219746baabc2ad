// Random schemas, rows, indexes, views, writes and queries run through the
// engine and through SQLite. Each query must give SQLite's rows (in any
// order) or its error; then the engine is checked against itself: the rows
// of Q equal those of Q under p, under NOT p and under p IS NULL together;
// a count(*) under the WHERE equals a sum over every row of the table; and
// the query gives the same rows with each index of its table named and with
// none. A refusal of a query shape the executor does not handle yet is
// counted apart, not as a failure. A failure is shrunk to a minimal script,
// printed as a regression case.
//
// CI runs fixed seeds. A long run: engine_tests
//   --gtest_filter=QueryRandomDifferential.* --random-minutes=30 --random-first-seed=1000
// runs seeds from the first one until the minutes are up and prints the
// counts per class; --random-first-seed=335 --random-seeds=1 replays one seed
// (add --random-steps=200 for a seed of a long run, whose rounds are longer).
//
// Deliberate differences (docs/sqlite-differences.md) are not generated: no
// ESCAPE, no log() of two arguments, substr() or unhex(), no text that reads
// as a large integral real.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/tests/engine_pair.h"
#include "engine/testing/random_queries.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::RandomQueries;
using testing::RandomQuery;

// What one statement gave on one side: its rows as sorted, printable lines,
// or its error.
struct Answer {
  bool ok = true;
  int code = 0;
  std::string message;
  std::vector<std::string> rows;

  bool refused() const { return !ok && code == 21 && message.find("does not handle") != std::string::npos; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

std::string cell_line(const oracle::Cell& c) {
  char buffer[64];
  switch (c.type) {
    case oracle::Type::Null: return "NULL";
    case oracle::Type::Integer: return "I" + std::to_string(c.integer);
    case oracle::Type::Real:
      // Sums of reals may differ in their last bits with the order of the rows.
      std::snprintf(buffer, sizeof buffer, "R%.12g", c.real == 0.0 ? 0.0 : c.real);
      return buffer;
    case oracle::Type::Text: return "T'" + oracle::printable(c.bytes) + "'";
    case oracle::Type::Blob: return "B'" + oracle::printable(c.bytes) + "'";
  }
  return "?";
}

std::vector<std::string> lines_of(const std::vector<oracle::Row>& rows) {
  std::vector<std::string> out;
  for (const oracle::Row& row : rows) {
    std::string line;
    for (const oracle::Cell& c : row) line += cell_line(c) + "|";
    out.push_back(std::move(line));
  }
  std::ranges::sort(out);
  return out;
}

Answer ours(EnginePair& pair, const std::string& sql) {
  Answer a;
  Result<Outcome> mine = pair.connection.query(sql);
  if (!mine) {
    a.ok = false;
    a.code = mine.error().extended_code & 0xFF;
    a.message = std::string(mine.error().message());
    return a;
  }
  a.rows = lines_of(testing::cells_of(mine->rows));
  return a;
}

Answer theirs(EnginePair& pair, const std::string& sql) {
  Answer a;
  const oracle::QueryResult r = pair.sqlite.query(sql);
  if (!r.status.ok()) {
    a.ok = false;
    a.code = r.status.code;
    a.message = r.status.message;
    return a;
  }
  a.rows = lines_of(r.rows);
  return a;
}

std::string shown(const Answer& a) {
  if (!a.ok) return "error " + std::to_string(a.code) + " " + a.message;
  std::string out = std::to_string(a.rows.size()) + " rows:";
  for (std::size_t i = 0; i < a.rows.size() && i < 12; ++i) out += " (" + a.rows[i] + ")";
  return out;
}

// A check over both engines after a script: a description of its failure,
// empty when it holds.
using Check = std::function<std::string(EnginePair&)>;

struct Counts {
  std::map<std::string, std::uint64_t> by_class;
  std::vector<std::string> failures;
  void add(const std::string& name, std::uint64_t n = 1) { by_class[name] += n; }
};

EnginePair fresh_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

// The script replayed on a fresh pair (failures of its statements are part
// of the script), then the check.
std::string replay(const std::vector<std::string>& script, const Check& check) {
  EnginePair pair = fresh_pair();
  for (const std::string& sql : script) {
    (void)pair.sqlite.query(sql);
    (void)pair.connection.query(sql);
  }
  return check(pair);
}

std::string regression_case(const std::vector<std::string>& script, const std::string& check_sql,
                            const std::string& failure) {
  std::string out = "// " + failure + "\nrun_script(pair, {\n";
  for (const std::string& sql : script) out += "    \"" + sql + "\",\n";
  return out + "    \"" + check_sql + "\",\n});\n";
}

// Appends a statement to the script once its checks are done, however they end.
struct KeptInScript {
  std::vector<std::string>& script;
  const std::string& sql;
  ~KeptInScript() { script.push_back(sql); }
};

class Round {
 public:
  Round(std::uint64_t seed, Counts& counts) : seed_(seed), counts_(counts), gen_(seed), pair_(fresh_pair()) {}

  void run(int steps) {
    for (const std::string& sql : gen_.schema_and_rows()) statement(sql);
    for (int i = 0; i < steps; ++i) {
      if (gen_.tables().empty()) return;
      if (i % 5 == 4) {
        statement(gen_.write());
      } else {
        query(gen_.query());
      }
    }
  }

 private:
  // A statement that changes the database: its outcome must be SQLite's.
  void statement(const std::string& sql) {
    const Answer a = theirs(pair_, sql);
    const Answer b = ours(pair_, sql);
    counts_.add("statements");
    const KeptInScript keep{script_, sql};
    if (b.refused() && a.ok) return counts_.add("refused");
    // A multi-row UPDATE whose outcome hangs on the order it meets the rows
    // (docs/sqlite-differences.md): SQLite may walk an index where this
    // engine walks the table. Where SQLite failed (and so changed nothing),
    // the same UPDATE walking the table there must give our outcome; it
    // leaves both databases alike.
    if (!a.ok && b.ok && sql.starts_with("UPDATE ") && sql.find(" SET ") != std::string::npos) {
      std::string walked = sql;
      walked.insert(walked.find(" SET "), " NOT INDEXED");
      if (theirs(pair_, walked) == b) return counts_.add("SQLite's UPDATE meets the rows in an index's order");
    }
    if (a.ok != b.ok || a.message != b.message) {
      fail("status", sql, [sql](EnginePair& p) {
        const Answer x = theirs(p, sql);
        const Answer y = ours(p, sql);
        return x.ok != y.ok || x.message != y.message ? "SQLite " + shown(x) + ", ours " + shown(y) : std::string();
      });
    }
  }

  void query(const RandomQuery& q) {
    const std::string sql = q.sql();
    counts_.add("queries");
    // Kept in the script: a query may leave state behind (compiled plans).
    const KeptInScript keep{script_, sql};
    const Answer a = theirs(pair_, sql);
    const Answer b = ours(pair_, sql);
    if (b.refused() && a.ok) return counts_.add("refused");
    const Check same_as_sqlite = [sql](EnginePair& p) {
      const Answer x = theirs(p, sql);
      const Answer y = ours(p, sql);
      if ((y.refused() && x.ok) || (!x.ok && x.message == "no query solution" && y.ok)) return std::string();
      return x.ok != y.ok || x.message != y.message || x.rows != y.rows ? "SQLite " + shown(x) + ", ours " + shown(y)
                                                                       : std::string();
    };
    // A partial index the query's terms imply is used where SQLite's narrower
    // rules find no plan (docs/sqlite-differences.md).
    if (!a.ok && a.message == "no query solution" && b.ok) return counts_.add("index hint SQLite refuses");
    // SQLite's automatic index on a join's inner column drops pairs its own
    // comparison keeps under a NOCASE or RTRIM left operand
    // (docs/sqlite-differences.md): such a query is counted apart when
    // SQLite without automatic indexes gives our rows.
    if (a.ok && b.ok && !(a == b) && without_automatic_index(sql) == b)
      return counts_.add("SQLite's automatic index drops pairs");
    // SQLite's LIKE and GLOB over an index or a key holding a blob miss the
    // blob that the same test finds over the table's rows
    // (docs/sqlite-differences.md): such a query is counted apart when
    // SQLite gives our rows with each LIKE and GLOB operand kept from its
    // indexes.
    if (a.ok && b.ok && !(a == b) && patterns_without_index(sql) != sql && theirs(pair_, patterns_without_index(sql)) == b)
      return counts_.add("SQLite's LIKE over an index misses a blob");
    if (!(a == b)) return fail(a.ok && b.ok ? "rows" : "status", sql, same_as_sqlite);
    if (!a.ok) return counts_.add("both failed");
    counts_.add("agreed");
    if (q.compared_only) return;
    if (!q.aggregate) ternary(q, b);
    if (q.aggregate && q.tail.empty()) ternary_counts(q);
    if (!q.table.empty() && !q.aggregate && !q.distinct) count_form(q, b);
    if (!q.table.empty()) each_index(q, b);
  }

  // The query with "+" before the operand of each LIKE and GLOB, which no
  // index then serves.
  static std::string patterns_without_index(const std::string& sql) {
    static const std::regex operand(R"(([A-Za-z_][A-Za-z0-9_.]*) (LIKE|GLOB) )");
    return std::regex_replace(sql, operand, "+$1 $2 ");
  }

  Answer without_automatic_index(const std::string& sql) {
    (void)pair_.sqlite.query("PRAGMA automatic_index = OFF");
    Answer a = theirs(pair_, sql);
    (void)pair_.sqlite.query("PRAGMA automatic_index = ON");
    return a;
  }

  // Q under a new predicate p, under NOT p and under p IS NULL.
  std::array<std::string, 3> three_parts(const RandomQuery& q) {
    const std::string p = gen_.predicate(q.scope);
    const std::string base = q.where.empty() ? "" : "(" + q.where + ") AND ";
    return {q.with_where(base + "(" + p + ")"), q.with_where(base + "NOT (" + p + ")"),
            q.with_where(base + "(" + p + ") IS NULL")};
  }

  // Q ≡ Q WHERE p ∪ Q WHERE NOT p ∪ Q WHERE p IS NULL.
  void ternary(const RandomQuery& q, const Answer& whole) {
    const std::array<std::string, 3> parts = three_parts(q);
    const std::string sql = q.sql();
    const bool distinct = q.distinct;
    const Check check = [sql, parts, distinct](EnginePair& pair) {
      const Answer all = ours(pair, sql);
      if (!all.ok) return std::string();
      std::vector<std::string> united;
      for (const std::string& part : parts) {
        const Answer a = ours(pair, part);
        if (!a.ok) return a.refused() ? std::string() : "part failed: " + part + ": " + a.message;
        united.insert(united.end(), a.rows.begin(), a.rows.end());
      }
      std::ranges::sort(united);
      if (distinct) united.erase(std::unique(united.begin(), united.end()), united.end());
      return united == all.rows ? std::string()
                                : "the three parts give " + std::to_string(united.size()) + " rows, the whole " +
                                      std::to_string(all.rows.size()) + " (" + parts[0] + ")";
    };
    (void)whole;
    counts_.add("ternary checks");
    if (const std::string failure = check(pair_); !failure.empty()) fail("ternary", parts[0], check);
  }

  // The counts of an aggregate without GROUP BY add up over the three parts.
  void ternary_counts(const RandomQuery& q) {
    const std::array<std::string, 3> parts = three_parts(q);
    const std::string sql = q.sql();
    // count(*) and count(x) lead the row: "I<n>|I<m>|...".
    const auto counts = [](const Answer& a) {
      std::pair<std::int64_t, std::int64_t> out{0, 0};
      if (a.rows.size() != 1) return out;
      const std::string& row = a.rows[0];
      const std::size_t bar = row.find('|');
      out.first = std::strtoll(row.c_str() + 1, nullptr, 10);
      out.second = std::strtoll(row.c_str() + bar + 2, nullptr, 10);
      return out;
    };
    const Check check = [sql, parts, counts](EnginePair& pair) {
      const Answer all = ours(pair, sql);
      if (!all.ok) return std::string();
      std::pair<std::int64_t, std::int64_t> sum{0, 0};
      for (const std::string& part : parts) {
        const Answer a = ours(pair, part);
        if (!a.ok) return a.refused() ? std::string() : "part failed: " + part + ": " + a.message;
        sum.first += counts(a).first;
        sum.second += counts(a).second;
      }
      return sum == counts(all) ? std::string() : "the three parts count " + std::to_string(sum.first) + " rows, the whole " +
                                                      std::to_string(counts(all).first) + " (" + parts[0] + ")";
    };
    counts_.add("ternary checks");
    if (const std::string failure = check(pair_); !failure.empty()) fail("ternary", parts[0], check);
  }

  // count(*) under the WHERE against a sum over every row of the table.
  void count_form(const RandomQuery& q, const Answer& whole) {
    const std::string where = q.where.empty() ? "1" : q.where;
    const std::string counted = "SELECT count(*) FROM " + q.from + " WHERE " + where;
    const std::string summed = "SELECT total(CASE WHEN " + where + " THEN 1 ELSE 0 END) FROM " + q.table + " NOT INDEXED";
    const std::size_t rows = whole.rows.size();
    const Check check = [counted, summed](EnginePair& pair) {
      const Answer a = ours(pair, counted);
      const Answer b = ours(pair, summed);
      if (!a.ok || !b.ok) return a.refused() || b.refused() ? std::string() : "failed: " + a.message + b.message;
      const std::string as_real = a.rows.empty() ? "" : "R" + a.rows[0].substr(1);
      return b.rows.size() == 1 && as_real == b.rows[0] ? std::string() : shown(a) + " against " + shown(b);
    };
    (void)rows;
    counts_.add("count checks");
    if (const std::string failure = check(pair_); !failure.empty()) fail("count form", counted, check);
  }

  // The same rows with each index of the table named, and with none.
  void each_index(const RandomQuery& q, const Answer& whole) {
    std::vector<std::string> hints = {" NOT INDEXED"};
    // The indexes made (a UNIQUE one may have failed on the rows).
    const oracle::QueryResult made =
        pair_.sqlite.query("SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL AND tbl_name = '" +
                           q.table + "'");
    for (const oracle::Row& row : made.rows) hints.push_back(" INDEXED BY " + row[0].bytes);
    for (const std::string& hint : hints) {
      RandomQuery hinted = q;
      hinted.from = q.table + hint;
      const std::string sql = hinted.sql();
      const std::string plain = q.sql();
      const Check check = [sql, plain](EnginePair& pair) {
        const Answer a = ours(pair, plain);
        const Answer b = ours(pair, sql);
        if (!a.ok || !b.ok) {
          // An index the query cannot use is refused, as SQLite refuses it.
          const bool no_plan = !b.ok && b.message == "no query solution";
          return a.ok && !no_plan && !b.refused() ? "failed: " + b.message : std::string();
        }
        return a.rows == b.rows ? std::string() : shown(a) + " against " + shown(b);
      };
      (void)whole;
      counts_.add("index checks");
      if (const std::string failure = check(pair_); !failure.empty()) fail("with and without an index", sql, check);
    }
  }

  void fail(const std::string& kind, const std::string& sql, const Check& check) {
    counts_.add("failed: " + kind);
    std::vector<std::string> script = script_;
    script.push_back("-- " + sql);
    const auto still_fails = [&](const std::vector<std::string>& s) {
      return !replay(std::vector<std::string>(s.begin(), s.end() - 1), check).empty();
    };
    if (!still_fails(script)) {
      counts_.failures.push_back("seed " + std::to_string(seed_) + ", " + kind + " (not replayed): " + sql);
      return;
    }
    script = testing::reduce_script(std::move(script), still_fails);
    script.pop_back();
    counts_.failures.push_back("seed " + std::to_string(seed_) + ", " + kind + ":\n" +
                               regression_case(script, sql, replay(script, check)));
  }

  std::uint64_t seed_;
  Counts& counts_;
  RandomQueries gen_;
  EnginePair pair_;
  std::vector<std::string> script_;
};

std::string report(const Counts& counts) {
  std::string out;
  for (const auto& [name, n] : counts.by_class) out += "  " + name + ": " + std::to_string(n) + "\n";
  return out;
}

// The value of --<name>=N on the command line, or `otherwise`.
std::uint64_t argument(const std::string& name, std::uint64_t otherwise) {
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    const std::string prefix = "--" + name + "=";
    if (arg.rfind(prefix, 0) == 0) return std::strtoull(arg.c_str() + prefix.size(), nullptr, 10);
  }
  return otherwise;
}

TEST(QueryRandomDifferential, FixedSeedsAgreeWithSqliteAndThemselves) {
  const std::uint64_t minutes = argument("random-minutes", 0);
  const std::uint64_t first = argument("random-first-seed", 1);
  const std::uint64_t seeds = argument("random-seeds", 150);
  const int steps = static_cast<int>(argument("random-steps", minutes == 0 ? 150 : 200));
  Counts counts;
  if (minutes == 0) {
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) Round(seed, counts).run(steps);
  } else {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    for (std::uint64_t seed = first; std::chrono::steady_clock::now() < end; ++seed) Round(seed, counts).run(steps);
  }
  std::printf("%s", report(counts).c_str());
  for (const std::string& f : counts.failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace qv::engine
