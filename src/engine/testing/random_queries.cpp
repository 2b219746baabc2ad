/*
 * Builds random SQL text, first a schema with its rows, then writes and queries over it. Schema
 * generation records the tables, columns, indexes and views it names in tables_ and views_, and
 * the later statements draw their names from there, so it has to run first. Conditions come from
 * one recursive generator that is given a scope, which is a table, a view or a comma-separated
 * pair of tables. A query is kept in parts, so its WHERE can be swapped while the rest stays the
 * same. Where SQL leaves open which of several equal values comes out, the text folds the values
 * or counts the rows.
 */
#include "engine/testing/random_queries.h"

#include <array>

namespace qv::engine::testing {
namespace {

// The empty entry declares a column without a type. Entries carry no leading space, unlike those
// of kCollations, so the caller adds one when the type is not empty.
constexpr std::array kTypes = {"",        "INTEGER", "INT",   "TEXT",    "REAL",   "NUMERIC",     "BLOB",
                               "VARCHAR(8)", "DOUBLE", "FLOAT", "BOOLEAN", "DATE",   "CHARACTER(4)", "BIGINT",
                               "DECIMAL(5,2)", "CLOB",  "FLOATING POINT", "ANY"};
// The repeated empty entry gives half of the slots to columns without a COLLATE clause.
constexpr std::array kCollations = {"", "", "", " COLLATE NOCASE", " COLLATE RTRIM", " COLLATE BINARY"};
// SQL literals with their quotes, pasted as they stand. The set is small and full of near-equals
// ('a', 'A' and 'ab', 'ab ', or 2 and 2.0), so that comparisons, joins and keys often meet a
// match.
constexpr std::array kValues = {"NULL",  "NULL", "0",     "1",    "-1",  "2",      "3",     "7",    "10",
                                "9223372036854775807",   "-9223372036854775808", "0.5",   "1.5",  "-0.0",
                                "0.0",   "2.0",  "1e15",  "'a'",  "'A'", "'b'",    "'ab'",  "'abc'", "'10'",
                                "'1.5'", "' 3'", "'-0'",  "'x y'", "'B'", "'ab '", "x'61'", "x''",   "x'00ff'"};
// Which of the texts a collation holds equal stands for a group or a
// DISTINCT row, or comes out of min() and max(), is left open: only their
// folded form is compared.
// So is which of equal numbers (0 and -0.0, 1 and 1.0) comes out.
std::string folded(const std::string& x) {
  // The argument is pasted five times, so it must be an expression that gives the same value each
  // time. 'ab ' and 'AB' both become 'AB', 1 and 1.0 both become 1.0, and -0.0 + 0.0 gives 0.0;
  // NULL and blobs pass through unchanged.
  return "CASE typeof(" + x + ") WHEN 'text' THEN upper(rtrim(" + x + ")) WHEN 'real' THEN " + x +
         " + 0.0 WHEN 'integer' THEN " + x + " + 0.0 ELSE " + x + " END";
}

// The order matters: joins and counted queries use pick(6) to take just the first six, while
// predicate() draws from the whole list. A new operator meant for predicates alone belongs after
// the sixth.
constexpr std::array kCompare = {"=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT", "=="};

}  // namespace

std::string RandomQuery::sql() const { return with_where(where); }

// An empty predicate leaves out the WHERE keyword altogether. Some counted queries already carry a
// WHERE inside `from`; for those the predicate has to stay empty.
std::string RandomQuery::with_where(const std::string& predicate) const {
  std::string out = "SELECT ";
  if (distinct) out += "DISTINCT ";
  out += columns + " FROM " + from;
  if (!predicate.empty()) out += " WHERE " + predicate;
  if (!tail.empty()) out += " " + tail;
  return out;
}

std::string RandomQueries::value() { return kValues[pick(kValues.size())]; }

std::string RandomQueries::column_of(const std::string& scope) {
  // Views are told from tables by their first letter, so no table name may start with "v". A
  // view's columns are named a and b when it is created.
  if (scope.starts_with("v")) return chance(50) ? "a" : "b";
  std::vector<std::string> names;
  // Splits the scope at its commas: "t0,t2" gives "t0" with the next start at 3, then "t2" with
  // the next start at 6, which is past the length 5 and ends the loop.
  for (std::size_t from = 0; from <= scope.size();) {
    const std::size_t comma = std::min(scope.find(',', from), scope.size());
    names.push_back(scope.substr(from, comma - from));
    from = comma + 1;
  }
  const std::string name = names[pick(names.size())];
  for (const RandomTable& t : tables_) {
    if (t.name != name) continue;
    const std::string& column = t.columns[pick(t.columns.size())];
    // One table in scope gives a bare column name; with two the name is qualified, since every
    // table has a c0 and a c1.
    return names.size() == 1 ? column : t.name + "." + column;
  }
  // A name not found in tables_ still gives a valid operand.
  return "NULL";
}

// The table must already be in tables_, because the partial index's predicate looks its columns up
// there by name.
std::string RandomQueries::index_on(const RandomTable& table, int number) {
  std::string name = table.name + "_i" + std::to_string(number);
  std::string sql = std::string("CREATE ") + (chance(15) ? "UNIQUE " : "") + "INDEX " + name + " ON " + table.name + "(";
  const std::size_t keys = 1 + pick(2);
  for (std::size_t k = 0; k < keys; ++k) {
    if (k) sql += ", ";
    const std::string& c = table.columns[pick(table.columns.size())];
    // Half of the draws fall to the default, a plain column; the same column may come up for both
    // keys.
    switch (pick(8)) {
      case 0: sql += c + " + 1"; break;
      case 1: sql += "lower(" + c + ")"; break;
      case 2: sql += c + " DESC"; break;
      case 3: sql += c + " COLLATE NOCASE"; break;
      default: sql += c; break;
    }
  }
  sql += ")";
  if (chance(30)) sql += " WHERE " + predicate(table.name, 1);
  return sql;
}

// The statements are in the order they must run: each table followed by its rows, then the
// indexes, then a view. Table names restart at t0 while tables_ is appended to, so call it once
// per object.
std::vector<std::string> RandomQueries::schema_and_rows() {
  std::vector<std::string> out;
  const std::size_t tables = 1 + pick(3);
  for (std::size_t t = 0; t < tables; ++t) {
    RandomTable table;
    table.name = "t" + std::to_string(t);
    // At least two columns, because the two-column primary key, the view and the joins all use the
    // second one.
    const std::size_t columns = 2 + pick(3);
    const bool without_rowid = chance(40);
    std::string sql = "CREATE TABLE " + table.name + "(";
    for (std::size_t c = 0; c < columns; ++c) {
      table.columns.push_back("c" + std::to_string(c));
      if (c) sql += ", ";
      sql += table.columns.back();
      const std::string type = kTypes[pick(kTypes.size())];
      if (!type.empty()) sql += " " + type;
      sql += kCollations[pick(kCollations.size())];
      // Not the rowid's alias: past the largest rowid a new one is chosen at random.
      if (!without_rowid && c == 0 && type != "INTEGER" && chance(25)) sql += " PRIMARY KEY";
    }
    // WITHOUT ROWID needs a primary key, given here as a table constraint; the column form above
    // is limited to rowid tables, so a table never gets two.
    if (without_rowid) sql += chance(50) ? ", PRIMARY KEY(c0)) WITHOUT ROWID" : ", PRIMARY KEY(c0, c1)) WITHOUT ROWID";
    else sql += ")";
    out.push_back(sql);
    const std::size_t rows = 4 + pick(24);
    for (std::size_t r = 0; r < rows; ++r) {
      // OR IGNORE drops a row that breaks a key, so a table may end up with fewer rows than were
      // generated.
      std::string insert = "INSERT OR IGNORE INTO " + table.name + " VALUES(";
      for (std::size_t c = 0; c < columns; ++c) insert += (c ? ", " : "") + value();
      out.push_back(insert + ")");
    }
    tables_.push_back(std::move(table));
  }
  // Runs on across the tables: two indexes on t0 and one on t1 are named t0_i0, t0_i1 and t1_i2.
  // The name recorded below must match the one index_on() builds, hence the increment after that
  // call.
  int number = 0;
  for (RandomTable& table : tables_) {
    const std::size_t indexes = pick(3);
    for (std::size_t i = 0; i < indexes; ++i) {
      out.push_back(index_on(table, number));
      table.indexes.push_back(table.name + "_i" + std::to_string(number++));
    }
  }
  if (chance(50)) {
    const RandomTable& t = some_table();
    const std::string name = "v" + std::to_string(views_.size());
    const bool distinct = chance(30);
    // DISTINCT may keep either of two equal values, so a distinct view exposes folded columns.
    const auto column = [&](const std::string& c) { return distinct ? folded(c) : c; };
    out.push_back("CREATE VIEW " + name + " AS SELECT " + std::string(distinct ? "DISTINCT " : "") + column(t.columns[0]) +
                  " AS a, " + column(t.columns[1]) + " AS b FROM " + t.name +
                  (chance(50) ? " WHERE " + predicate(t.name, 1) : ""));
    views_.push_back(name);
  }
  return out;
}

std::string RandomQueries::write() {
  const RandomTable& t = some_table();
  switch (pick(5)) {
    case 0:
    case 1: {
      std::string sql = std::string(chance(50) ? "INSERT OR REPLACE" : "INSERT OR IGNORE") + " INTO " + t.name + " VALUES(";
      for (std::size_t c = 0; c < t.columns.size(); ++c) sql += (c ? ", " : "") + value();
      return sql + ")";
    }
    case 2:
      // Plain UPDATE: which row an OR IGNORE conflict skips hangs on the order of the walk.
      return "UPDATE " + t.name + " SET " + t.columns[pick(t.columns.size())] + " = " +
             (chance(50) ? value() : t.columns[pick(t.columns.size())]) + " WHERE " + predicate(t.name, 1);
    case 3: return "DELETE FROM " + t.name + " WHERE " + predicate(t.name, 1);
    default:
      // The rowid test selects rows 3, 6, 9 and so on whatever the predicate gives, since true OR
      // NULL is still true.
      return "UPDATE " + t.name + " SET " + t.columns[pick(t.columns.size())] + " = " + value() +
             " WHERE rowid % 3 = 0 OR " + predicate(t.name, 1);
  }
}

std::string RandomQueries::predicate(const std::string& table, int depth) {
  const auto operand = [&] { return chance(70) ? column_of(table) : value(); };
  // Forms 0 to 6 are leaves and the rest call back with depth + 1, so nesting stops at depth 2. A
  // start at depth 1 allows one level, such as (c0 = 1 AND c1 IS NULL).
  const std::uint64_t form = depth >= 2 ? pick(7) : pick(11);
  switch (form) {
    case 0:
    case 1:
    case 2: return column_of(table) + " " + kCompare[pick(kCompare.size())] + " " + operand();
    case 3: return column_of(table) + (chance(50) ? " IS NULL" : " IS NOT NULL");
    // The bounds are not sorted: BETWEEN 7 AND 2 holds for no row, and its NOT form holds for any
    // non-NULL number.
    case 4: return column_of(table) + (chance(20) ? " NOT" : "") + " BETWEEN " + value() + " AND " + value();
    case 5: return column_of(table) + (chance(20) ? " NOT" : "") + " IN (" + value() + ", " + value() + ", " + value() + ")";
    case 6: {
      const char* patterns[] = {"'a%'", "'%b'", "'_'", "'A%'", "'1%'", "'%'"};
      const char* globs[] = {"'a*'", "'*b'", "'?'", "'[a-c]*'", "'1*'"};
      // The two draws must match the lengths of the arrays above.
      return chance(60) ? column_of(table) + " LIKE " + patterns[pick(6)] : column_of(table) + " GLOB " + globs[pick(5)];
    }
    // The parentheses keep the condition whole when it is pasted after AND, OR or NOT.
    case 7: return "(" + predicate(table, depth + 1) + " AND " + predicate(table, depth + 1) + ")";
    case 8: return "(" + predicate(table, depth + 1) + " OR " + predicate(table, depth + 1) + ")";
    case 9: return "NOT (" + predicate(table, depth + 1) + ")";
    default:
      // The chosen operand is itself the condition, so numbers, text and NULL are tested for
      // truth.
      return "CASE WHEN " + predicate(table, depth + 1) + " THEN " + operand() + " ELSE " + operand() + " END";
  }
}

// Each shape reduces to one row of counts and totals, so row order and the choice among equal
// values do not show. Both tables may be the same one, which is why subqueries and joins give them
// aliases.
RandomQuery RandomQueries::compared_count() {
  RandomQuery q;
  q.compared_only = true;
  q.aggregate = true;
  const RandomTable& t = some_table();
  const RandomTable& u = some_table();
  const std::string& c = t.columns[pick(t.columns.size())];
  const std::string& d = u.columns[pick(u.columns.size())];
  const std::string where = chance(50) ? " WHERE " + predicate(t.name, 1) : "";
  q.columns = "count(*)";
  const std::string& e = t.columns[pick(t.columns.size())];
  const char* compare = kCompare[pick(6)];
  switch (pick(15)) {
    // For values 1, 1.0 and NULL this and the GROUP BY shape count 2, as NULL forms a row or group
    // of its own; count(DISTINCT) in the next shape skips NULL and gives 1.
    case 0: q.from = "(SELECT DISTINCT " + c + " FROM " + t.name + where + ")"; break;
    case 1: q.from = "(SELECT " + c + " FROM " + t.name + where + " GROUP BY " + c + ")"; break;
    case 2: q.columns = "count(DISTINCT " + c + ")"; q.from = t.name + where; break;
    case 3: {
      const char* ops[] = {" UNION ", " INTERSECT ", " EXCEPT "};
      q.from = "(SELECT " + c + " FROM " + t.name + where + ops[pick(3)] + "SELECT " + d + " FROM " + u.name + ")";
      break;
    }
    case 4:
      // NOT IN over a column holding NULL is never true (SQLite answers true
      // through a descending index: docs/sqlite-differences.md).
      q.from = t.name;
      q.where = chance(30) ? c + " NOT IN (SELECT " + d + " FROM " + u.name + " WHERE " + d + " IS NOT NULL)"
                           : c + " IN (SELECT " + d + " FROM " + u.name + ")";
      break;
    case 5:
      // The recursive step only repeats rows already present, and UNION drops them, so the
      // recursion ends.
      q.from = "(WITH RECURSIVE w(x) AS (SELECT " + c + " FROM " + t.name + where +
               " UNION SELECT x FROM w) SELECT x FROM w)";
      break;
    case 6: {
      // Window values that ties and the order within a partition leave alone.
      const char* windows[] = {"row_number() OVER (PARTITION BY ", "count(*) OVER (PARTITION BY ",
                               "rank() OVER (ORDER BY ", "dense_rank() OVER (ORDER BY ",
                               "count(*) OVER (ORDER BY ", "count(*) OVER (PARTITION BY "};
      // Each text leaves its parenthesis open, and the ") AS w" below closes it. The last one adds
      // a frame: a partition whose ordering values are 1, 1, 2 counts 3, 3, 1, total 7, since
      // RANGE takes ties together. Row numbers in a partition of three total 6 in whatever order
      // ties fall.
      const std::size_t w = pick(6);
      std::string over = std::string(windows[w]) + c;
      if (w == 5) over += " ORDER BY " + e + " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING";
      q.columns = "count(*), total(w)";
      q.from = "(SELECT " + over + ") AS w FROM " + t.name + where + ")";
      break;
    }
    case 7:
      q.columns = "count(*), total(s)";
      // With the inner table renamed to o, the outer table's name still reaches the outer row when
      // both are the same table.
      q.from = "(SELECT (SELECT count(*) FROM " + u.name + " AS o WHERE o." + d + " " + compare + " " + t.name + "." +
               c + ") AS s FROM " + t.name + where + ")";
      break;
    case 8:
      q.from = t.name;
      q.where = (chance(30) ? "NOT " : "") + std::string("EXISTS (SELECT 1 FROM ") + u.name + " AS o WHERE o." + d + " " +
                compare + " " + t.name + "." + c + ")";
      break;
    case 9: {
      const char* joins[] = {" RIGHT JOIN ", " FULL JOIN ", " LEFT JOIN "};
      // count(*) includes the rows an outer join pads with NULL, while the two column counts skip
      // them, so a missing or extra padded row shows.
      q.columns = "count(*), count(l." + c + "), count(r." + d + ")";
      q.from = t.name + " AS l" + joins[pick(3)] + u.name + " AS r ON l." + c + " " + compare + " r." + d;
      break;
    }
    case 10:
      // A table-valued function over a column of the table before it.
      q.columns = "count(*), total(j.key), count(DISTINCT j.type)";
      // typeof, length and IS NULL keep blobs out of json_array, which rejects them. For each
      // table row json_each gives 3 rows and json_tree 5 (the root, three elements and the nested
      // one); the keys total 3 either way.
      q.from = t.name + ", " + (chance(50) ? "json_each" : "json_tree") + "(json_array(typeof(" + t.name + "." + c +
               "), length(" + t.name + "." + c + "), json_array(" + t.name + "." + e + " IS NULL))) AS j" + where;
      break;
    case 11:
      // Joins nested in parentheses, the innermost naming a table of the outermost.
      q.columns = "count(*), count(z." + c + ")";
      q.from = t.name + " AS x" + (chance(50) ? " LEFT JOIN " : " JOIN ") + "(" + u.name + " AS y JOIN " + t.name +
               " AS z ON y." + d + " " + compare + " z." + e + ") ON x." + c + " = y." + d;
      break;
    case 12:
      // A common table expression read twice, and one nested in another's body.
      q.from = "(WITH w AS (SELECT " + c + " AS x FROM " + t.name + where + "), v AS (WITH w AS (SELECT " + d +
               " AS x FROM " + u.name + ") SELECT x FROM w) SELECT p.x FROM w AS p JOIN " + (chance(50) ? "w" : "v") +
               " AS q ON p.x " + compare + " q.x)";
      break;
    case 13:
      // A correlated subquery as a value of the outermost select.
      q.columns = "count(*), total((SELECT count(*) FROM " + u.name + " AS o WHERE o." + d + " " + compare + " " +
                  t.name + "." + c + "))";
      q.from = t.name + where;
      break;
    default:
      q.from = "(SELECT DISTINCT " + c + ", " + t.columns[pick(t.columns.size())] + " FROM " + t.name + where + ")";
      break;
  }
  return q;
}

RandomQuery RandomQueries::query() {
  if (chance(15)) return compared_count();
  RandomQuery q;
  const std::uint64_t shape = pick(10);
  // Also taken when there is a single table, as the join below needs a second one.
  if (shape < 5 || tables_.size() < 2) {
    const RandomTable& t = some_table();
    q.from = t.name;
    q.table = t.name;
    q.scope = t.name;
    if (chance(30) && !t.indexes.empty()) q.from += " INDEXED BY " + t.indexes[pick(t.indexes.size())];
    if (chance(30)) {
      q.aggregate = true;
      const std::string& c = t.columns[pick(t.columns.size())];
      const std::string& g = t.columns[pick(t.columns.size())];
      q.columns = "count(*), count(" + c + "), " + folded("min(" + c + ")") + ", " + folded("max(" + c + ")");
      if (chance(50)) {
        // Grouping is by the raw column and the output is folded, so a BINARY column's groups 'a'
        // and 'A' give two rows that both show 'A'.
        q.columns = folded(g) + ", " + q.columns;
        q.tail = "GROUP BY " + g;
        if (chance(40)) q.tail += " HAVING count(*) > 1";
      }
    } else {
      q.distinct = chance(20);
      for (std::size_t c = 0; c < t.columns.size(); ++c)
        q.columns += (c ? ", " : "") + (q.distinct ? folded(t.columns[c]) : t.columns[c]);
    }
    q.where = chance(85) ? predicate(t.name) : "";
    return q;
  }
  if (shape < 8 || views_.empty()) {
    const RandomTable& a = tables_[0];
    // Starts from the second table, so a table is never joined to itself and the qualified names
    // stay unambiguous.
    const RandomTable& b = tables_[1 + pick(tables_.size() - 1)];
    const char* joins[] = {" JOIN ", " LEFT JOIN ", " CROSS JOIN ", " RIGHT JOIN ", " FULL JOIN "};
    q.from = a.name + joins[pick(5)] + b.name + " ON " + a.name + "." + a.columns[pick(a.columns.size())] + " " +
             kCompare[pick(6)] + " " + b.name + "." + b.columns[pick(b.columns.size())];
    q.distinct = chance(15);
    for (const std::string& c : {a.name + "." + a.columns[0], b.name + "." + b.columns[0], b.name + "." + b.columns[1]})
      q.columns += (q.columns.empty() ? "" : ", ") + (q.distinct ? folded(c) : c);
    q.scope = a.name + "," + b.name;
    q.where = chance(70) ? predicate(q.scope) : "";
    return q;
  }
  q.from = views_[pick(views_.size())];
  q.scope = q.from;
  q.columns = "a, b";
  q.where = chance(70) ? predicate(q.scope) : "";
  return q;
}

}  // namespace qv::engine::testing
