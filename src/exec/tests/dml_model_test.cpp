// Random writes by every road (row by row, in place, sorted delete) against
// a plain model of the table: after every statement the table tree and both
// index trees hold exactly the model's rows, and a statement that fails is
// undone through the log to the model's state (FAIL keeps its earlier rows).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "exec/testing/dml_harness.h"

namespace qv::exec {
namespace {

// The expected content of t, keyed by row id. The struct does not enforce the uniqueness of a
// itself, so a writer has to ask holder_of before it sets a.
struct Model {
  struct Row {
    std::optional<std::int64_t> a;  // UNIQUE
    std::int64_t b = 0;
  };
  std::map<std::int64_t, Row> rows;

  // Scans the rows for the one whose a equals the value. A NULL a is an empty optional and equals
  // no integer, so rows with NULL do not collide, however many there are.
  std::optional<std::int64_t> holder_of(std::int64_t a) const {
    for (const auto& [id, r] : rows)
      if (r.a == a) return id;
    return std::nullopt;
  }
};

// Gives both the literal put into a statement and the text that check compares.
std::string show(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }

// Conflict actions: "" and "OR ABORT" undo the statement, "OR FAIL" keeps
// its earlier rows, "OR IGNORE" skips, "OR REPLACE" removes what collides.
enum class Act { Abort, Fail, Ignore, Replace };
const char* text_of(Act a) {
  switch (a) {
    case Act::Abort: return "OR ABORT ";
    case Act::Fail: return "OR FAIL ";
    case Act::Ignore: return "OR IGNORE ";
    case Act::Replace: return "OR REPLACE ";
  }
  return "";
}

// Each write method draws a statement, applies its expected effect to model_ and hands the text to
// check. One generator feeds the values and the choice of method, so a seed fixes the whole run,
// and an added or moved pick changes the statements after it.
class ModelRun {
 public:
  explicit ModelRun(unsigned seed)
      : ours_({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT)", "CREATE UNIQUE INDEX ta ON t(a)",
               "CREATE INDEX tb ON t(a, b) WHERE b > 50"}),
        random_(seed) {}

  // Gives 0 to n - 1, so n must be above zero.
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  void insert() {
    const Act act = static_cast<Act>(pick(4));
    const int n = 1 + pick(4);
    std::string sql = std::string("INSERT ") + text_of(act) + "INTO t VALUES";
    // The rows are applied to a copy, so a statement that fails midway can drop it and leave
    // model_ as it was.
    Model next = model_;
    bool failed = false;
    for (int i = 0; i < n; ++i) {
      const std::int64_t id = pick(40);
      const std::optional<std::int64_t> a = pick(5) ? std::optional<std::int64_t>(pick(30)) : std::nullopt;
      const std::int64_t b = pick(100);
      sql += std::string(i ? ", " : "") + "(" + std::to_string(id) + ", " + show(a) + ", " + std::to_string(b) + ")";
      // A failed statement still needs its remaining rows in the text, but they must not reach the
      // model.
      if (failed) continue;
      // Both lookups use next, so a row also collides with earlier rows of its own statement.
      const bool id_taken = next.rows.contains(id);
      const std::optional<std::int64_t> a_holder = a ? next.holder_of(*a) : std::nullopt;
      if (id_taken || a_holder) {
        if (act == Act::Ignore) continue;
        if (act == Act::Replace) {
          // One row can displace two: (3, 5, b) removes row 3 by its id and row 8 if that one
          // holds a = 5.
          next.rows.erase(id);
          if (a_holder) next.rows.erase(*a_holder);
        } else {
          failed = true;
          continue;
        }
      }
      next.rows[id] = Model::Row{a, b};
      if (act == Act::Fail) model_ = next;
    }
    if (!failed || act == Act::Fail) model_ = next;
    check(sql, failed);
  }

  void update_b() {
    const std::int64_t from = pick(40);
    const std::string sql = "UPDATE t SET b = b + " + std::to_string(1 + pick(30)) + " WHERE id >= " + std::to_string(from);
    // Reads the increment back from the text: the first '+' is the one in "b + 17", and stoll
    // stops at the space after the number.
    const std::int64_t by = std::stoll(sql.substr(sql.find('+') + 2));
    // The increment can carry a row into the partial index: b = 45 plus 10 passes 50, so tb gains
    // an entry.
    for (auto& [id, r] : model_.rows)
      if (id >= from) r.b += by;
    check(sql, false);
  }

  void update_a() {
    const Act act = static_cast<Act>(pick(4));
    const std::int64_t id = pick(40);
    const std::int64_t a = pick(30);
    const std::string sql = std::string("UPDATE ") + text_of(act) + "t SET a = " + std::to_string(a) +
                            " WHERE id = " + std::to_string(id);
    bool failed = false;
    // An id that is not stored matches no row, and the statement succeeds without a change.
    if (model_.rows.contains(id)) {
      const std::optional<std::int64_t> holder = model_.holder_of(a);
      // A row that already holds the value does not collide with itself.
      if (holder && *holder != id) {
        if (act == Act::Replace) {
          model_.rows.erase(*holder);
          model_.rows[id].a = a;
        } else if (act != Act::Ignore) {
          // ABORT and FAIL end alike here, because the statement touches one row at most and has
          // no earlier rows to keep.
          failed = true;
        }
      } else {
        model_.rows[id].a = a;
      }
    }
    check(sql, failed);
  }

  void remove() {
    const std::int64_t low = pick(40), high = low + pick(10);
    const std::string sql = "DELETE FROM t WHERE id BETWEEN " + std::to_string(low) + " AND " + std::to_string(high);
    // The range may run past the stored ids, up to 48, and erasing an absent id does nothing.
    for (std::int64_t id = low; id <= high; ++id) model_.rows.erase(id);
    check(sql, false);
  }

  void check(const std::string& sql, bool should_fail) {
    SCOPED_TRACE(sql);
    auto done = ours_.exec(sql);
    // An unexpected success counts as a failure just as an unexpected error does.
    EXPECT_EQ(!done, should_fail) << (done ? "" : done.error().to_string());
    const sql::TableInfo* table = ours_.schema().find_table("main", "t");
    auto stored = ours_.tree_rows(table->root);
    ASSERT_TRUE(stored);
    std::set<std::string> want_rows, want_a, want_b, have_rows, have_a, have_b;
    for (const auto& [id, r] : model_.rows) {
      want_rows.insert(std::to_string(id) + "|" + show(r.a) + "|" + std::to_string(r.b));
      want_a.insert(show(r.a) + "|" + std::to_string(id));
      // Repeats the WHERE b > 50 of index tb, so the two must change together.
      if (r.b > 50) want_b.insert(show(r.a) + "|" + std::to_string(r.b) + "|" + std::to_string(id));
    }
    auto text = [](const OwnedDatum& d) {
      return d.view().is_null() ? std::string("NULL") : std::to_string(d.view().as_integer());
    };
    for (const OwnedRow& r : *stored) have_rows.insert(text(r[0]) + "|" + text(r[1]) + "|" + text(r[2]));
    auto a_entries = ours_.tree_rows(table->indexes[0].root);
    auto b_entries = ours_.tree_rows(table->indexes[1].root);
    ASSERT_TRUE(a_entries && b_entries);
    for (const OwnedRow& r : *a_entries) have_a.insert(text(r[0]) + "|" + text(r[1]));
    for (const OwnedRow& r : *b_entries) have_b.insert(text(r[0]) + "|" + text(r[1]) + "|" + text(r[2]));
    EXPECT_EQ(have_rows, want_rows) << "table";
    EXPECT_EQ(have_a, want_a) << "index ta";
    EXPECT_EQ(have_b, want_b) << "index tb";
    // The sets would hide a row stored twice, so the count is compared as well.
    EXPECT_EQ(stored->size(), model_.rows.size());
  }

 private:
  testing::DmlHarness ours_;
  std::mt19937 random_;
  Model model_;
};

TEST(DmlModel, RandomWritesByEveryRoad) {
  const char* env = std::getenv("QV_SEED");
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 1225u;
  const int rounds = std::getenv("QV_LONG") ? 5000 : 400;
  std::printf("DmlModel.RandomWritesByEveryRoad seed %u (QV_SEED to vary)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  ModelRun run(seed);
  // Stops at the first mismatch, since later statements would start from a table that no longer
  // matches the model.
  for (int i = 0; i < rounds && !::testing::Test::HasFailure(); ++i) {
    // Two draws in six insert, two delete, and each kind of update gets one.
    switch (run.pick(6)) {
      case 0:
      case 1: run.insert(); break;
      case 2: run.update_b(); break;
      case 3: run.update_a(); break;
      default: run.remove(); break;
    }
  }
}

}  // namespace
}  // namespace qv::exec
