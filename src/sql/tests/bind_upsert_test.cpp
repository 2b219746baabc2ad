// ON CONFLICT binding: conflict targets matched against the primary key and
// the UNIQUE indexes (collations, partial indexes, expression keys), the
// DO UPDATE SET list and its triggers, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/bind/binding.h"
#include "sql/parser.h"

namespace qv::sql {
namespace {

// Binds INSERT statements with ON CONFLICT clauses and checks which key or index each clause
// resolves to, what DO UPDATE assigns, or the refusal text. SQL text goes through the parser and
// straight into the binder, and comes back as an Outcome that either holds a message or the bound
// clauses. For target checks that Outcome is shortened to a string of labels, while the DO UPDATE
// tests read the clauses directly. Expected index labels are computed from index names, so they
// don't depend on positions in the table's index list.
const CatalogSnapshot& schema() {
  static const CatalogSnapshot catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE u(id INTEGER PRIMARY KEY, a, b, c TEXT COLLATE NOCASE, x)",
      "CREATE UNIQUE INDEX u_ab ON u(a, b)",
      "CREATE UNIQUE INDEX u_c ON u(c)",
      "CREATE UNIQUE INDEX u_lower ON u(lower(x))",
      "CREATE UNIQUE INDEX u_part ON u(b) WHERE a > 0",
      "CREATE INDEX u_plain ON u(x)",
      "CREATE UNIQUE INDEX u_xn ON u(x COLLATE NOCASE)",
      "CREATE TABLE w(k, v, PRIMARY KEY(k)) WITHOUT ROWID",
      "CREATE TABLE two(a, b)",
      "CREATE UNIQUE INDEX two_1 ON two(a)",
      "CREATE UNIQUE INDEX two_2 ON two(a)",
      "CREATE TABLE trg(id INTEGER PRIMARY KEY, a, b)",
      "CREATE TRIGGER trg_upd AFTER UPDATE OF a ON trg BEGIN SELECT 1; END",
      "CREATE TABLE t(a, b)",
      "CREATE TABLE g(id INTEGER PRIMARY KEY, a, b AS (a * 2))",
      "CREATE VIEW v AS SELECT a, b FROM t",
      "CREATE TRIGGER v_ins INSTEAD OF INSERT ON v BEGIN SELECT 1; END",
  });
  return catalog;
}

// An empty error means the bind succeeded. On failure upserts is empty and target stays 0, so
// check error before indexing into upserts.
struct Outcome {
  std::string error;
  std::vector<BoundUpsert> upserts;
  std::uint64_t target = 0;
};

// Each stage fails with its own form: a parse failure gets a prefix, another kind of statement a
// fixed text, and a bind failure its bare message. A test that expects a binder message therefore
// can't be satisfied by SQL that merely fails to parse.
Outcome bind_text(const std::string& text) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {"parse error: " + parsed.error().message(), {}};
  const Insert* insert = parsed->statement.insert();
  if (insert == nullptr) return {"not an insert", {}};
  Binding binder(schema(), parsed->ast, default_authorizer());
  binder.sql = text;
  auto bound = binder.bind_insert(*insert);
  // Checked before the early return below, so the excluded table must be cleared after a failed
  // bind as well as after a successful one.
  EXPECT_FALSE(binder.excluded_table.has_value()) << text;
  if (!bound) return {bound.error().message(), {}};
  // The clauses are moved out because the parse result, the binder and the bound statement all end
  // with this call.
  return {{}, std::move(bound->upserts), bound->target};
}

// "any", "pk", "pk@N" or "index@N" for each clause, space separated.
std::string targets_of(const std::string& text) {
  Outcome o = bind_text(text);
  // A refusal takes the place of the labels, so one expected string per case covers both outcomes.
  if (!o.error.empty()) return o.error;
  std::string out;
  for (const BoundUpsert& upsert : o.upserts) {
    if (!out.empty()) out += " ";
    switch (upsert.target.kind()) {
      case ConflictTarget::Kind::Any: out += "any"; break;
      case ConflictTarget::Kind::PrimaryKey: {
        // A rowid table with an INTEGER PRIMARY KEY has no index for that key and gives "pk". When
        // an index holds the key its position is added, as in "pk@0" for the WITHOUT ROWID table
        // w.
        const auto& pk = std::get<ConflictTarget::PrimaryKey>(upsert.target.value);
        out += pk.index ? "pk@" + std::to_string(*pk.index) : "pk";
        break;
      }
      case ConflictTarget::Kind::Index:
        out += "index@" + std::to_string(std::get<ConflictTarget::Index>(upsert.target.value).index);
        break;
    }
  }
  return out;
}

std::uint64_t index_of(std::string_view table, std::string_view index) {
  const TableInfo* info = schema().find_table(std::nullopt, table);
  // An unknown table leaves info null, skips the loop and reaches the same failure as an unknown
  // index.
  for (std::uint64_t i = 0; info != nullptr && i < info->indexes.size(); ++i) {
    if (info->indexes[i].name == index) return i;
  }
  // ADD_FAILURE marks the test as failed without leaving it, so the 0 returned afterwards can't
  // pass for a real position.
  ADD_FAILURE() << "no index " << index;
  return 0;
}

// Expected when the named columns exist but no key or unique index fits them; an unknown column
// gets a different message.
constexpr const char* kNoMatch = "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint";

TEST(BindUpsert, ConflictTargets) {
  const std::string ab = "index@" + std::to_string(index_of("u", "u_ab"));
  const std::string c = "index@" + std::to_string(index_of("u", "u_c"));
  const std::string lower = "index@" + std::to_string(index_of("u", "u_lower"));
  const std::string part = "index@" + std::to_string(index_of("u", "u_part"));
  const std::string xn = "index@" + std::to_string(index_of("u", "u_xn"));
  // The column order of a target is free, but the whole key must be named: (b, a) finds u_ab and
  // (a) finds nothing. A bare column accepts the index's collation, as x does with u_xn, while an
  // explicit COLLATE has to agree with it. A partial index needs its own WHERE condition repeated,
  // so a > 1 doesn't fit a > 0 and neither does leaving it out.
  const struct {
    const char* on_conflict;
    std::string expected;
  } cases[] = {
      {"ON CONFLICT(id) DO NOTHING", "pk"},
      {"ON CONFLICT(rowid) DO NOTHING", "pk"},
      {"ON CONFLICT(u.id) DO NOTHING", "pk"},
      {"ON CONFLICT(id COLLATE nocase) DO NOTHING", kNoMatch},
      {"ON CONFLICT(a, b) DO NOTHING", ab},
      {"ON CONFLICT(b, a) DO NOTHING", ab},
      {"ON CONFLICT(a) DO NOTHING", kNoMatch},
      {"ON CONFLICT(c) DO NOTHING", c},
      {"ON CONFLICT(c COLLATE NOCASE) DO NOTHING", c},
      {"ON CONFLICT(c COLLATE binary) DO NOTHING", kNoMatch},
      {"ON CONFLICT(lower(x)) DO NOTHING", lower},
      {"ON CONFLICT(upper(x)) DO NOTHING", kNoMatch},
      {"ON CONFLICT(b) WHERE a > 0 DO NOTHING", part},
      {"ON CONFLICT(b) WHERE a > 1 DO NOTHING", kNoMatch},
      {"ON CONFLICT(b) DO NOTHING", kNoMatch},
      {"ON CONFLICT(x) DO NOTHING", xn},  // the plain index u_plain is not UNIQUE
      {"ON CONFLICT(x COLLATE nocase) DO NOTHING", xn},
      {"ON CONFLICT(Foo) DO NOTHING", "no such column: foo"},
      {"ON CONFLICT DO NOTHING", "any"},
      {"ON CONFLICT(id) DO NOTHING ON CONFLICT DO NOTHING", "pk any"},
      {"ON CONFLICT DO NOTHING ON CONFLICT(id) DO NOTHING", "ON CONFLICT clause with no conflict target must be last"},
  };
  // This c hides the string c above, which was already copied into the table.
  for (const auto& c : cases) {
    const std::string sql = std::string("INSERT INTO u(id, a, b, c, x) VALUES (1, 2, 3, 4, 5) ") + c.on_conflict;
    EXPECT_EQ(targets_of(sql), c.expected) << sql;
  }
}

TEST(BindUpsert, PrimaryKeyIndexAndFirstMatch) {
  EXPECT_EQ(targets_of("INSERT INTO w VALUES (1, 2) ON CONFLICT(k) DO NOTHING"), "pk@0");
  // In u the name rowid stands for the primary key, but a WITHOUT ROWID table has no such name to
  // resolve.
  EXPECT_EQ(targets_of("INSERT INTO w VALUES (1, 2) ON CONFLICT(rowid) DO NOTHING"), "no such column: rowid");
  // two_1 and two_2 cover the same column, and the one created first is expected.
  EXPECT_EQ(targets_of("INSERT INTO two VALUES (1, 2) ON CONFLICT(a) DO NOTHING"),
            "index@" + std::to_string(index_of("two", "two_1")));
  EXPECT_EQ(targets_of("INSERT INTO t VALUES (1, 2) ON CONFLICT(a) DO NOTHING"), kNoMatch);
  // Refused although v has an INSTEAD OF INSERT trigger and the clause names no target.
  EXPECT_EQ(targets_of("INSERT INTO v VALUES (1, 2) ON CONFLICT DO NOTHING"), "cannot UPSERT a view");
}

TEST(BindUpsert, DoUpdate) {
  Outcome o = bind_text(
      "INSERT INTO u(id, a) VALUES (1, 2) ON CONFLICT(id) DO UPDATE SET x = excluded.x, a = 1, a = 2, (b, c) = (3, 4) "
      "WHERE excluded.a > a");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.upserts.size(), 1u);
  const BoundUpsert& upsert = o.upserts[0];
  EXPECT_TRUE(upsert.do_update);
  // Both writes to a are kept, unlike in a plain UPDATE, where only the last survives.
  ASSERT_EQ(upsert.assignments.size(), 5u);
  // The written order x, a, a, b, c would be 4, 1, 1, 2, 3. The list is sorted by column, and
  // items for the same column keep their written order.
  const std::uint16_t columns[] = {1, 1, 2, 3, 4};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(upsert.assignments[i].column, columns[i]) << i;
  EXPECT_EQ(upsert.assignments[0].value, BoundExpr{BoundExpr::Integer{1}});  // a = 1 before a = 2
  EXPECT_EQ(upsert.assignments[1].value, BoundExpr{BoundExpr::Integer{2}});
  const auto* excluded = upsert.assignments[4].value.as<BoundExpr::Column>();
  ASSERT_NE(excluded, nullptr);
  // excluded.x is a column of a special source, which tells the row that was to be inserted from
  // the existing row.
  EXPECT_EQ(excluded->source, kExcludedSource);
  ASSERT_TRUE(upsert.filter);
  EXPECT_TRUE(upsert.triggers.empty());

  // The width check covers a subquery as well as a list of values; the two-column SELECT after the
  // loop is its accepted counterpart. A SET name is reported as written, while an unknown name in
  // the conflict target is reported folded, as Foo is above.
  const struct {
    const char* sql;
    const char* error;
  } errors[] = {
      {"INSERT INTO u(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET Nope = 1", "no such column: Nope"},
      {"INSERT INTO u(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET (a, b) = (1, 2, 3)",
       "2 columns assigned 3 values"},
      {"INSERT INTO u(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET (a, b) = (SELECT 1, 2, 3)",
       "2 columns assigned 3 values"},
      {"INSERT INTO u(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET a = excluded.nope", "no such column: excluded.nope"},
      {"INSERT INTO g(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET b = 1", "cannot UPDATE generated column \"b\""},
  };
  for (const auto& c : errors) EXPECT_EQ(bind_text(c.sql).error, c.error) << c.sql;
  EXPECT_EQ(bind_text("INSERT INTO u(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET (a, b) = (SELECT 1, 2)").error, "");
}

TEST(BindUpsert, UpdateTriggersOfDoUpdateOnly) {
  Outcome fires = bind_text("INSERT INTO trg VALUES (1, 2, 3) ON CONFLICT(id) DO UPDATE SET a = 5");
  ASSERT_EQ(fires.error, "");
  // trg_upd is declared for UPDATE OF a, so SET a = 5 brings it in. SET b = 5 and DO NOTHING below
  // must leave the list empty.
  ASSERT_EQ(fires.upserts[0].triggers.size(), 1u);
  EXPECT_EQ(fires.upserts[0].triggers[0].name, "trg_upd");
  Outcome other = bind_text("INSERT INTO trg VALUES (1, 2, 3) ON CONFLICT(id) DO UPDATE SET b = 5");
  ASSERT_EQ(other.error, "");
  EXPECT_TRUE(other.upserts[0].triggers.empty());
  Outcome nothing = bind_text("INSERT INTO trg VALUES (1, 2, 3) ON CONFLICT(id) DO NOTHING");
  ASSERT_EQ(nothing.error, "");
  EXPECT_TRUE(nothing.upserts[0].triggers.empty());
}

}  // namespace
}  // namespace qv::sql
