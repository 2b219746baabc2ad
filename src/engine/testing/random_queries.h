#pragma once
// Random SQL for differential runs: a schema of one to three tables (rowid
// and WITHOUT ROWID, assorted declared types and collations), rows mixing
// NULLs, small and extreme integers, reals with both zeros, numeric-looking
// text and blobs, indexes (partial, on expressions, descending, unique),
// views, writes, and queries over all of them (joins of every kind, window
// functions, subqueries and compounds among them). Everything follows from the
// seed, so a run replays.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv::engine::testing {

// A query and the pieces its self-checks rebuild it from: the statement is
// "SELECT " + columns + " FROM " + from + (where, when not empty) + tail.
struct RandomQuery {
  std::string columns;
  std::string from;
  std::string where;  // a predicate, or empty
  std::string tail;   // GROUP BY / ORDER BY text, or empty
  std::string table;  // the single table read, or empty for joins and views
  std::string scope;  // what predicate() takes for this query's columns
  bool distinct = false;
  bool aggregate = false;
  // Compared with SQLite only: a count or sum (compared_count()) whose rows
  // the self-checks do not split.
  bool compared_only = false;

  std::string sql() const;
  // The same query with `predicate` in place of (or added to) its WHERE.
  std::string with_where(const std::string& predicate) const;
};

// One table as the generator made it.
struct RandomTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
};

class RandomQueries {
 public:
  explicit RandomQueries(std::uint64_t seed) : rng_(seed) {}

  // CREATE TABLE, INSERT, CREATE INDEX and CREATE VIEW statements.
  std::vector<std::string> schema_and_rows();
  // An INSERT, UPDATE or DELETE over the tables made.
  std::string write();
  RandomQuery query();
  // A predicate over the columns in `scope`: one table's name (its columns
  // unqualified), names joined by commas (their columns qualified), or a
  // view's name (its columns a and b).
  std::string predicate(const std::string& scope, int depth = 0);
  const std::vector<RandomTable>& tables() const { return tables_; }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
  std::string value();
  std::string column_of(const std::string& scope);
  const RandomTable& some_table() { return tables_[pick(tables_.size())]; }
  std::string index_on(const RandomTable& table, int number);
  // Counts and sums that hold whatever order rows come in and whichever of
  // the texts a collation holds equal is kept: how many rows a DISTINCT,
  // GROUP BY, compound, IN or recursive UNION keeps of raw columns; window
  // functions over partitions and peers; scalar subqueries; RIGHT and FULL
  // joins.
  RandomQuery compared_count();

  std::mt19937_64 rng_;
  std::vector<RandomTable> tables_;
  std::vector<std::string> views_;
};

// Shrinks a failing script: statements are dropped, first in large runs and
// then one by one, as long as `still_fails` holds for what remains. The last
// statement (the failing check) is always kept.
template <class StillFails>
std::vector<std::string> reduce_script(std::vector<std::string> script, StillFails still_fails) {
  if (script.size() < 2) return script;
  for (std::size_t run = (script.size() - 1) / 2; run >= 1; run /= 2) {
    for (std::size_t at = 0; at + 1 < script.size();) {
      const std::size_t n = std::min(run, script.size() - 1 - at);
      std::vector<std::string> fewer(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(at));
      fewer.insert(fewer.end(), script.begin() + static_cast<std::ptrdiff_t>(at + n), script.end());
      if (still_fails(fewer)) {
        script = std::move(fewer);
      } else {
        at += n;
      }
    }
    if (run == 1) break;
  }
  return script;
}

}  // namespace qv::engine::testing
