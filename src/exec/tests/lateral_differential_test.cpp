// Table-valued functions joined to tables, against SQLite: json_each over a
// column of the row before it, where some rows hold text that is not JSON.
// A condition that rejects such a row must do so before the function is
// asked for it, as SQLite tests it, or the join fails where SQLite does not.
//
// The executor's tests cannot reach the real json_each, so ours is a model
// with the same name and columns that is exact over what the rows hold here:
// NULL (no rows), an array of integers, a lone integer, and text that is
// malformed even as JSON5 (the error SQLite gives, "malformed JSON").
//
// Deliberate differences, left out below:
// - A lone function read with a condition its constraints took over (a
//   subquery `SELECT 1 FROM json_each(x) WHERE value = 2`): the condition is
//   left to the catalog's module, which omits nothing here, so the test
//   writes `value + 0 = 2`.
#include <gtest/gtest.h>

#include <charconv>

#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using testing::OraclePair;

// key, value, type, atom, id, parent, fullkey, path, json HIDDEN, root HIDDEN
sql::TableInfo json_each_table() {
  std::vector<sql::ColumnInfo> columns;
  for (const char* name : {"key", "value", "type", "atom", "id", "parent", "fullkey", "path", "json", "root"}) {
    sql::ColumnInfo c = sql::ColumnInfo::named(name);
    c.hidden = std::string_view(name) == "json" || std::string_view(name) == "root";
    columns.push_back(std::move(c));
  }
  return sql::TableInfo::eponymous("json_each", std::move(columns), sql::ModuleRef{"json_each", "json_each", {}}, false);
}

std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The rows json_each gives for the document, in table column order (the
// json column holds the document).
Result<RowSet> json_each_model(std::string_view text) {
  auto row = [text](OwnedDatum key, std::int64_t v, std::string fullkey) {
    OwnedRow r(10);
    r[8] = OwnedDatum::text(text);
    r[0] = std::move(key);
    r[1] = OwnedDatum::integer(v);
    r[2] = OwnedDatum::text("integer");
    r[3] = OwnedDatum::integer(v);
    r[6] = OwnedDatum::text(fullkey);
    r[7] = OwnedDatum::text("$");
    return r;
  };
  const auto malformed = [] { return fail(DbError::with_text(code::kError, "malformed JSON")); };
  RowSet rows;
  if (const auto v = integer_of(text)) {
    rows.push_back(row(OwnedDatum::null(), *v, "$"));
    return rows;
  }
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return malformed();
  std::string_view items = text.substr(1, text.size() - 2);
  for (std::int64_t i = 0; !items.empty(); ++i) {
    const std::size_t comma = items.find(',');
    const auto v = integer_of(items.substr(0, comma));
    if (!v) return malformed();
    rows.push_back(row(OwnedDatum::integer(i), *v, "$[" + std::to_string(i) + "]"));
    items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
  }
  return rows;
}

TEST(LateralDifferential, GuardsKeepRowsTheFunctionWouldRefuseAwayFromIt) {
  OraclePair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, j, ok)", "CREATE TABLE u(id INTEGER PRIMARY KEY, n)"});
  db.ours.add_eponymous(json_each_table());
  testing::TestCatalog& catalog = db.ours.catalog();
  catalog.lateral_rows["json_each"] = [&catalog](std::span<const OwnedDatum> arguments) -> Result<RowSet> {
    const VirtualCall& call = catalog.virtual_calls.back();
    std::optional<std::string_view> text;
    for (std::size_t i = 0; i < arguments.size() && i < call.constrained.size(); ++i)
      if (call.constrained[i] == 8 && arguments[i].kind() == DatumKind::Text) {
        const ByteSpan bytes = arguments[i].view().bytes();
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    RowSet out;
    if (!text) return out;
    QV_TRY(RowSet rows, json_each_model(*text));
    for (const OwnedRow& row : rows) {
      OwnedRow asked;
      for (std::uint64_t c : call.columns) asked.push_back(c < row.size() ? row[c] : OwnedDatum::null());
      out.push_back(std::move(asked));
    }
    return out;
  };
  const char* documents[] = {"[1,2,3]", "[]", "7", "oops", nullptr, "[4,", "[5,6]"};
  for (std::int64_t i = 0; i < 7; ++i) {
    const char* j = documents[i];
    const bool valid = j && std::string_view(j) != "oops" && std::string_view(j) != "[4,";
    db.insert("t", {oracle::Cell::of_integer(i + 1), j ? oracle::Cell::of_text(j) : oracle::Cell::null(),
                    oracle::Cell::of_integer(valid ? 1 : 0)});
    db.insert("u", {oracle::Cell::of_integer(i + 1), oracle::Cell::of_integer(10 * i)});
  }
  for (const char* sql : {
           // Conditions over the outer row only, in WHERE and in an inner join's ON.
           "SELECT t.id, e.key, e.value, e.type, e.fullkey FROM t, json_each(t.j) AS e WHERE json_valid(t.j)",
           "SELECT t.id, e.key FROM t JOIN json_each(t.j) AS e ON json_valid(t.j)",
           "SELECT t.id, e.value FROM t JOIN json_each(t.j) AS e ON json_valid(t.j) AND e.value > 1",
           "SELECT t.id, e.value FROM t, json_each(t.j) AS e WHERE t.ok AND e.value <> 2",
           "SELECT t.id, e.value FROM t, json_each(t.j) AS e WHERE t.id < 4",
           "SELECT t.id, e.value FROM t LEFT JOIN json_each(t.j) AS e WHERE json_valid(t.j)",
           "SELECT t.id, e.value FROM t LEFT JOIN json_each(t.j) AS e ON json_valid(t.j)",
           "SELECT t.id, e.value FROM t LEFT JOIN json_each(t.j) AS e ON t.ok AND e.value > 2",
           "SELECT t.id, e.value FROM t, json_each(t.j) AS e WHERE json_valid(t.j) = 1 AND e.key IS NOT NULL",
           // Through a further table, before and after the function.
           "SELECT t.id, u.n, e.value FROM t JOIN u ON u.id = t.id JOIN json_each(t.j) AS e WHERE json_valid(t.j)",
           "SELECT t.id, u.n, e.value FROM t, json_each(t.j) AS e, u WHERE u.id = t.id AND t.ok",
           "SELECT u.n, e.value FROM u JOIN t ON t.id = u.id, json_each(t.j) AS e WHERE u.n <> 30 AND u.n <> 50",
           "SELECT u.n, t.id, e.value FROM u LEFT JOIN t ON t.id = u.id AND t.ok JOIN json_each(t.j) AS e",
           "SELECT u.n, e.value FROM u LEFT JOIN t ON t.id = u.id JOIN json_each(t.j) AS e ON json_valid(t.j)",
           // The function in a subquery, per outer row.
           "SELECT t.id, (SELECT count(*) FROM json_each(t.j)) FROM t WHERE json_valid(t.j)",
           "SELECT t.id FROM t WHERE json_valid(t.j) AND EXISTS (SELECT 1 FROM json_each(t.j) WHERE value + 0 = 2)",
           // A condition that reads no row keeps the function from being asked at all.
           "SELECT t.id, e.value FROM t, json_each('oops') AS e WHERE json_valid('oops')",
           "SELECT t.id, e.value FROM t, json_each('[1,2]') AS e WHERE json_valid('[1,2]') AND t.ok",
           // A RIGHT join the WHERE makes an inner one.
           "SELECT t.id, e.value FROM t RIGHT JOIN json_each(t.j) AS e ON 1 WHERE t.ok",
           // RIGHT and FULL joins: the arguments choose the function's rows and
           // never filter the rows the outer join adds. Asked per outer row, the
           // function leaves none of its rows unmatched.
           "SELECT t.id, e.value FROM t RIGHT JOIN json_each(CASE WHEN json_valid(t.j) THEN t.j END) AS e",
           "SELECT t.id, e.value FROM t RIGHT JOIN json_each(CASE WHEN json_valid(t.j) THEN t.j END) AS e ON e.value > 1",
           "SELECT t.id, e.value FROM t FULL JOIN json_each(CASE WHEN t.ok THEN t.j END) AS e ON e.value > 1",
           "SELECT t.id, e.value FROM t FULL JOIN json_each(CASE WHEN t.ok THEN t.j END) AS e ON t.id > 2 "
           "WHERE e.value IS NULL OR e.value > 2",
           "SELECT u.n, e.value FROM u RIGHT JOIN json_each('[0,10,25,40]') AS e ON e.value = u.n",
           "SELECT u.n, e.value FROM u FULL JOIN json_each('[0,10,25,40]') AS e ON e.value = u.n",
           "SELECT u.n, e.value FROM u FULL JOIN json_each('[0,10,25]') AS e ON e.value = u.n WHERE u.n IS NULL",
           "SELECT u.n, e.key, e.value FROM json_each('[0,10,25]') AS e RIGHT JOIN u ON e.value = u.n",
           "SELECT u.n, e.value FROM json_each('[0,10,25]') AS e FULL JOIN u ON e.value = u.n",
           "SELECT u.n, e.value FROM json_each('[10,20]') AS e, u RIGHT JOIN t ON t.id = u.id AND u.n = e.value",
           "SELECT t.id, u.n, e.value FROM t LEFT JOIN u ON u.id = t.id AND t.ok RIGHT JOIN json_each('[0,20,99]') AS e "
           "ON e.value = u.n",
           // A function asked per outer row before a RIGHT or FULL join.
           "SELECT t.id, e.value, u.n FROM t, json_each(CASE WHEN json_valid(t.j) THEN t.j END) AS e "
           "RIGHT JOIN u ON u.n = e.value * 10",
           "SELECT t.id, e.value, u.n FROM t JOIN json_each(CASE WHEN json_valid(t.j) THEN t.j END) AS e ON e.value > 1 "
           "FULL JOIN u ON u.n = e.value * 10",
           // No guard: both fail.
           "SELECT t.id, e.value FROM t, json_each(t.j) AS e",
           "SELECT t.id, e.value FROM t JOIN json_each(t.j) AS e ON e.value > 0 WHERE t.id > 2",
       }) {
    SCOPED_TRACE(sql);
    db.check(sql, false);
  }
}

}  // namespace
}  // namespace qv::exec
