// The idioms applications write every day, each a short script run on this
// engine and on SQLite side by side: timestamps in every place a row is
// made, soft deletes, updated_at triggers, audit tables, upserts, RETURNING,
// AUTOINCREMENT and sqlite_sequence, migrations that rebuild a table, the
// introspection PRAGMAs and partial unique indexes. Values the clock makes
// are compared by type and form (everyday_pair.h); everything else exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/everyday_pair.h"

namespace qv::engine::testing {
namespace {

// Scripts flow from a table of idioms through GoogleTest's parameter machinery into one test body,
// which plays each script from top to bottom on a new pair of databases and asks `same_with_clock`
// after every statement whether the two engines agree. State lives only in that pair, so a
// statement may lean on anything earlier in its own script and on nothing from another. A separate
// plain test holds the answers that are expected to differ: it spells out what each engine returns
// instead of comparing them, so such statements are kept out of the scripts.
struct Idiom {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits: GoogleTest refuses duplicates, spaces and dashes when it registers the
  // tests. The pointer is to a string literal, which outlives every copy of the struct.
  const char* name;
  // One statement per element, in the order they run. Long statements are split into adjacent
  // literals that the compiler joins, so a comma left out between two statements silently makes
  // them one. Statements that SQLite refuses belong here too, because the refusal is part of what
  // is compared. Where elapsed time enters a result, the SQL tests a range: an expiry set to
  // `unixepoch() + 120` is read back as `BETWEEN 100 AND 125`, which still yields 1 if the read
  // comes up to 20 seconds later.
  std::vector<const char*> script;
};

// The order of the idioms does not matter, but the order inside each one does. In Autoincrement
// the first three rows take ids 1 to 3; after row 3 is deleted the next insert gets 4, not 3,
// since `sqlite_sequence` remembers the highest id. Setting `seq` to 100 makes the next id 101,
// and emptying the table still leads to 102. In ClockValuesInSetAndReturning the recursive insert
// makes 391 rows, ids 10 to 400, and the count of distinct clock values is 1 because SQLite holds
// 'now' still while one statement runs.
const Idiom kIdioms[] = {
    {"ClockValuesInValuesRows",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "INSERT INTO t VALUES (1, CURRENT_TIMESTAMP, datetime('now'))",
      "INSERT INTO t VALUES (2, unixepoch(), julianday('now'))",
      "INSERT INTO t SELECT 3, CURRENT_TIMESTAMP, unixepoch()",
      "INSERT INTO t VALUES (4, 'x', 'y')",
      "INSERT INTO t VALUES (5, CURRENT_DATE, CURRENT_TIME), (6, date('now'), time('now'))",
      "INSERT INTO t VALUES (7, unixepoch('subsec'), strftime('%s', 'now'))",
      "INSERT INTO t VALUES (8, datetime('now', 'localtime'), datetime('now', 'start of day', '+1 day'))",
      "INSERT INTO t VALUES (9, coalesce(datetime('now'), 'nul'), datetime() IS NULL)",
      "INSERT INTO t VALUES (10, datetime('now'), datetime('now'))",
      // The length of a text the clock made is its form; a number's is not.
      "SELECT id, typeof(a), typeof(b), iif(typeof(a) = 'text', length(a)), iif(typeof(b) = 'text', length(b)) "
      "FROM t ORDER BY id",
      "SELECT id, a, b FROM t ORDER BY id",
      "SELECT a = b FROM t WHERE id = 10"}},
    {"ClockValuesInSetAndReturning",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "INSERT INTO t VALUES (1, 'x', 'y'), (2, 'x', 'y')",
      "UPDATE t SET b = CURRENT_TIMESTAMP WHERE id = 1",
      "UPDATE t SET a = unixepoch(), b = julianday('now') WHERE id = 2",
      "SELECT id, typeof(a), typeof(b), a, b FROM t ORDER BY id",
      "INSERT INTO t VALUES (3, datetime('now'), 'r') RETURNING id, a, typeof(a), datetime('now')",
      "UPDATE t SET b = datetime('now', '+1 hour') WHERE id = 3 RETURNING typeof(b), b, CURRENT_DATE",
      "DELETE FROM t WHERE id = 3 RETURNING unixepoch() - unixepoch(b) BETWEEN -3700 AND -3500",
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO t SELECT i, julianday('now'), julianday('now') FROM n",
      "SELECT count(DISTINCT a), count(DISTINCT b), count(*) FROM t WHERE id >= 10"}},
    {"ClockDefaults",
     {"CREATE TABLE s(id INTEGER PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "day TEXT DEFAULT CURRENT_DATE, at TEXT DEFAULT (datetime('now')), expires INT NOT NULL DEFAULT (unixepoch() + 3600), "
      "stamp REAL DEFAULT (julianday('now')))",
      "INSERT INTO s(name) VALUES ('a')",
      "INSERT INTO s(name) VALUES ('b'), ('c')",
      "INSERT INTO s(name) SELECT 'd'",
      "INSERT INTO s DEFAULT VALUES",
      "INSERT INTO s(name) VALUES ('e') RETURNING id, typeof(created_at), created_at, expires - unixepoch()",
      "SELECT id, name, typeof(created_at), typeof(day), typeof(at), typeof(expires), typeof(stamp) FROM s ORDER BY id",
      "SELECT id, created_at, day, at, expires, stamp FROM s ORDER BY id",
      "CREATE TEMP TABLE scratch(k, made TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO scratch(k) VALUES (1)",
      "SELECT k, typeof(made), length(made) FROM scratch",
      "CREATE TABLE child(id INTEGER PRIMARY KEY, s_id INTEGER NOT NULL REFERENCES s(id), at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "PRAGMA foreign_keys = ON",
      "INSERT INTO child(s_id) VALUES (1), (2)",
      "SELECT count(*) FROM child JOIN s ON s.id = child.s_id"}},
    {"ClockInConditionsViewsAndGroups",
     {"CREATE TABLE sessions(key TEXT PRIMARY KEY, data TEXT, expires INTEGER NOT NULL DEFAULT (unixepoch() + 60), "
      "seen TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')))",
      "INSERT INTO sessions(key, data) VALUES ('live', 'a')",
      "INSERT INTO sessions VALUES ('old', 'b', unixepoch() - 10, datetime('now', '-2 days')), "
      "('older', 'c', unixepoch('now', '-1 day'), datetime('now', '-3 days'))",
      "SELECT key, typeof(seen), length(seen) FROM sessions ORDER BY key",
      "CREATE VIEW recent AS SELECT key FROM sessions WHERE seen > datetime('now', '-1 day')",
      "SELECT key FROM recent",
      "SELECT key FROM sessions WHERE expires > unixepoch() ORDER BY expires - unixepoch() DESC",
      "SELECT count(*), date(seen) = date('now') FROM sessions GROUP BY date(seen) = date('now') ORDER BY 2",
      "UPDATE sessions SET data = 'touched', seen = datetime('now') WHERE expires > unixepoch() "
      "AND seen < datetime('now', '+1 minute') RETURNING key, data",
      "DELETE FROM sessions WHERE expires < unixepoch() RETURNING key",
      "SELECT key FROM sessions",
      "WITH stamp(now) AS (SELECT datetime('now')) "
      "INSERT INTO sessions(key, data, seen) SELECT 'cte', (SELECT now FROM stamp), now FROM stamp",
      "INSERT INTO sessions(key, data) VALUES ('sub', (SELECT datetime('now')))",
      "SELECT key, data = seen, typeof(data), typeof(seen) FROM sessions WHERE key IN ('cte', 'sub') ORDER BY key",
      "INSERT INTO sessions(key, data) VALUES ('live', 'again') ON CONFLICT(key) DO UPDATE SET data = excluded.data, "
      "expires = unixepoch() + 120 WHERE sessions.expires > unixepoch()",
      "SELECT key, data, expires - unixepoch() BETWEEN 100 AND 125 FROM sessions WHERE key = 'live'",
      "INSERT OR REPLACE INTO sessions(key, data) VALUES ('live', 'replaced')",
      "SELECT key, data, typeof(expires), typeof(seen) FROM sessions WHERE key = 'live'",
      "CREATE TABLE events(id INTEGER PRIMARY KEY, at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "CHECK (at <= datetime('now', '+1 day')))",
      "INSERT INTO events DEFAULT VALUES",
      "CREATE TABLE marks(id INTEGER PRIMARY KEY, at TEXT)",
      "CREATE TRIGGER marks_fill AFTER INSERT ON marks WHEN NEW.at IS NULL OR NEW.at < date('now', '-1 year') BEGIN "
      "UPDATE marks SET at = CURRENT_TIMESTAMP WHERE id = NEW.id; END",
      "INSERT INTO marks(at) VALUES (NULL), ('1999-01-01'), ('2999-01-01')",
      "SELECT id, typeof(at), length(at), at = '2999-01-01' FROM marks ORDER BY id"}},
    {"ClockInMigrations",
     {"CREATE TABLE posts(id INTEGER PRIMARY KEY, title TEXT)",
      "INSERT INTO posts(title) VALUES ('a'), ('b')",
      "ALTER TABLE posts ADD COLUMN created TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "ALTER TABLE posts ADD COLUMN created TEXT DEFAULT (datetime('now'))",
      "ALTER TABLE posts ADD COLUMN created TEXT",
      "UPDATE posts SET created = CURRENT_TIMESTAMP WHERE created IS NULL",
      "ALTER TABLE posts ADD COLUMN flag INTEGER NOT NULL DEFAULT 0",
      "SELECT id, title, typeof(created), length(created), flag FROM posts ORDER BY id",
      "CREATE TABLE new__posts(id INTEGER PRIMARY KEY, title TEXT NOT NULL, created TEXT NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP, updated TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO new__posts(id, title, created) SELECT id, title, created FROM posts",
      "DROP TABLE posts",
      "ALTER TABLE new__posts RENAME TO posts",
      "SELECT id, title, typeof(created), typeof(updated), length(updated) FROM posts ORDER BY id",
      "SELECT sql FROM sqlite_master WHERE name = 'posts'"}},
    {"SoftDeletes",
     {"CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT NOT NULL, deleted_at TEXT)",
      "CREATE UNIQUE INDEX users_live_email ON users(email) WHERE deleted_at IS NULL",
      "INSERT INTO users(email) VALUES ('a@x'), ('b@x')",
      "INSERT INTO users(email) VALUES ('a@x')",
      "UPDATE users SET deleted_at = CURRENT_TIMESTAMP WHERE email = 'a@x'",
      "SELECT id, email FROM users WHERE deleted_at IS NULL ORDER BY id",
      "INSERT INTO users(email) VALUES ('a@x')",
      "SELECT id, email, deleted_at IS NULL, typeof(deleted_at) FROM users ORDER BY id",
      "SELECT count(*) FROM users INDEXED BY users_live_email WHERE email = 'a@x' AND deleted_at IS NULL",
      "UPDATE users SET deleted_at = NULL WHERE id = 1"}},
    {"UpdatedAtTriggers",
     {"CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TEXT)",
      "CREATE TRIGGER notes_touch AFTER UPDATE OF body ON notes BEGIN "
      "UPDATE notes SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id; END",
      "CREATE TRIGGER notes_stamp AFTER INSERT ON notes WHEN NEW.updated_at IS NULL BEGIN "
      "UPDATE notes SET updated_at = datetime('now') WHERE id = NEW.id; END",
      "INSERT INTO notes(body) VALUES ('one'), ('two')",
      "UPDATE notes SET body = 'uno' WHERE id = 1",
      "SELECT id, body, typeof(created_at), typeof(updated_at), updated_at >= created_at FROM notes ORDER BY id",
      "SELECT changes(), total_changes()",
      "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT)",
      "INSERT INTO docs VALUES (1, '{\"title\":\"t\"}')",
      "UPDATE docs SET body = json_set(body, '$.updated', CURRENT_TIMESTAMP) WHERE id = 1",
      "SELECT json_type(body, '$.updated'), length(json_extract(body, '$.updated')) FROM docs"}},
    {"AuditTables",
     {"CREATE TABLE accounts(id INTEGER PRIMARY KEY, owner TEXT, balance INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE audit(id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT, op TEXT, row_id INTEGER, old TEXT, new TEXT, "
      "at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, epoch INTEGER DEFAULT (unixepoch()))",
      "CREATE TRIGGER accounts_ai AFTER INSERT ON accounts BEGIN INSERT INTO audit(tbl, op, row_id, new) "
      "VALUES ('accounts', 'insert', NEW.id, json_object('owner', NEW.owner, 'balance', NEW.balance)); END",
      "CREATE TRIGGER accounts_au AFTER UPDATE ON accounts BEGIN INSERT INTO audit(tbl, op, row_id, old, new, at) "
      "VALUES ('accounts', 'update', NEW.id, OLD.balance, NEW.balance, datetime('now')); END",
      "CREATE TRIGGER accounts_ad BEFORE DELETE ON accounts BEGIN INSERT INTO audit(tbl, op, row_id, old) "
      "VALUES ('accounts', 'delete', OLD.id, OLD.owner); END",
      "INSERT INTO accounts(owner, balance) VALUES ('ann', 10)",
      "SELECT changes(), total_changes()",
      "INSERT INTO accounts(owner) VALUES ('bob'), ('cy')",
      "SELECT changes(), total_changes()",
      "UPDATE accounts SET balance = balance + 5",
      "SELECT changes(), total_changes()",
      "DELETE FROM accounts WHERE owner = 'cy'",
      "SELECT changes(), total_changes()",
      "SELECT id, tbl, op, row_id, old, new, typeof(at), length(at), typeof(epoch) FROM audit ORDER BY id",
      "SELECT name, seq FROM sqlite_sequence"}},
    {"Upserts",
     {"CREATE TABLE counters(name TEXT PRIMARY KEY, hits INTEGER NOT NULL DEFAULT 0, seen TEXT)",
      "INSERT INTO counters(name, hits) VALUES ('home', 1) ON CONFLICT(name) DO UPDATE SET hits = hits + 1, "
      "seen = datetime('now')",
      "INSERT INTO counters(name, hits) VALUES ('home', 1) ON CONFLICT(name) DO UPDATE SET hits = hits + 1, "
      "seen = datetime('now')",
      "INSERT INTO counters(name, hits) VALUES ('about', 7) ON CONFLICT DO NOTHING",
      "INSERT INTO counters(name, hits) VALUES ('about', 9) ON CONFLICT(name) DO UPDATE SET hits = excluded.hits "
      "WHERE excluded.hits > counters.hits",
      "INSERT INTO counters(name, hits) VALUES ('home', 1) ON CONFLICT(name) DO UPDATE SET hits = hits + 1 "
      "RETURNING name, hits, typeof(seen)",
      "INSERT OR REPLACE INTO counters(name, hits) VALUES ('about', 0)",
      "SELECT name, hits, typeof(seen), length(seen) FROM counters ORDER BY name",
      "CREATE TABLE kv(k TEXT NOT NULL COLLATE NOCASE UNIQUE, v)",
      "INSERT INTO kv VALUES ('A', 1) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
      "INSERT INTO kv VALUES ('a', 2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
      "SELECT k, v FROM kv"}},
    {"Returning",
     {"CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER DEFAULT 1, "
      "added TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO items(name) VALUES ('a'), ('b') RETURNING id, name, qty, typeof(added)",
      "INSERT INTO items(name, qty) VALUES ('c', 5) RETURNING *",
      "UPDATE items SET qty = qty * 2 WHERE qty > 1 RETURNING id, qty",
      "DELETE FROM items WHERE name = 'a' RETURNING id, name",
      "SELECT id, name, qty FROM items ORDER BY id"}},
    {"Autoincrement",
     {"CREATE TABLE jobs(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)",
      "INSERT INTO jobs(name) VALUES ('a'), ('b'), ('c')",
      "DELETE FROM jobs WHERE id = 3",
      "INSERT INTO jobs(name) VALUES ('d')",
      "SELECT id, name FROM jobs ORDER BY id",
      "SELECT name, seq FROM sqlite_sequence",
      "UPDATE sqlite_sequence SET seq = 100 WHERE name = 'jobs'",
      "INSERT INTO jobs(name) VALUES ('e') RETURNING id",
      "SELECT last_insert_rowid()",
      "DELETE FROM jobs",
      "INSERT INTO jobs(name) VALUES ('f') RETURNING id",
      "SELECT type, name FROM sqlite_master ORDER BY name"}},
    {"TableRebuildMigration",
     {"CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT)",
      "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE, "
      "label TEXT, created TEXT DEFAULT CURRENT_TIMESTAMP)",
      "CREATE INDEX child_parent ON child(parent_id)",
      "INSERT INTO parent VALUES (1, 'p1'), (2, 'p2')",
      "INSERT INTO child(parent_id, label) VALUES (1, 'a'), (2, 'b'), (2, 'c')",
      "PRAGMA foreign_keys = OFF",
      "BEGIN",
      "CREATE TABLE new__child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id) ON DELETE "
      "CASCADE, label TEXT NOT NULL DEFAULT '', created TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO new__child(id, parent_id, label, created) SELECT id, parent_id, coalesce(label, ''), "
      "coalesce(created, CURRENT_TIMESTAMP) FROM child",
      "DROP TABLE child",
      "ALTER TABLE new__child RENAME TO child",
      "CREATE INDEX child_parent ON child(parent_id)",
      "PRAGMA foreign_key_check",
      "COMMIT",
      "PRAGMA foreign_keys = ON",
      "DELETE FROM parent WHERE id = 2",
      "SELECT id, parent_id, label, typeof(created) FROM child ORDER BY id",
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"}},
    {"IntrospectionPragmas",
     {"CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', score REAL, UNIQUE(name, score))",
      "CREATE TABLE b(id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id) ON DELETE SET NULL, "
      "made TEXT DEFAULT CURRENT_TIMESTAMP, g INTEGER GENERATED ALWAYS AS (a_id * 2) VIRTUAL)",
      "CREATE INDEX b_made ON b(made DESC, a_id)",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v, u UNIQUE) WITHOUT ROWID",
      "PRAGMA table_info(a)",
      "PRAGMA table_xinfo(b)",
      "PRAGMA index_list(a)",
      "PRAGMA index_info(b_made)",
      "PRAGMA index_xinfo(b_made)",
      "PRAGMA foreign_key_list(b)",
      "PRAGMA index_list(w)",
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
      "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master AS m "
      "JOIN pragma_table_info(m.name) AS p WHERE m.type = 'table' ORDER BY m.name, p.cid",
      "SELECT name FROM pragma_index_list('a') WHERE origin = 'u'"}},
    {"AutomaticIndexRows",
     {"CREATE TABLE tags(id INTEGER PRIMARY KEY, slug TEXT UNIQUE, name TEXT, UNIQUE(name COLLATE NOCASE, id))",
      "CREATE TABLE keyed(code TEXT PRIMARY KEY, label TEXT UNIQUE)",
      "CREATE TABLE pairs(a INTEGER, b INTEGER, PRIMARY KEY(b, a)) WITHOUT ROWID",
      "CREATE TABLE wide(k TEXT PRIMARY KEY, u UNIQUE, v, UNIQUE(v, u)) WITHOUT ROWID",
      "CREATE TABLE backwards(id INTEGER PRIMARY KEY DESC, x)",
      "CREATE TABLE plain(id INTEGER PRIMARY KEY, x)",
      "CREATE INDEX plain_x ON plain(x)",
      "SELECT type, name, tbl_name, sql IS NULL, typeof(rootpage), rootpage > 0 FROM sqlite_master ORDER BY name",
      "SELECT m.name, l.seq, l.name, l.\"unique\", l.origin, l.partial FROM sqlite_master AS m "
      "JOIN pragma_index_list(m.name) AS l WHERE m.type = 'table' ORDER BY m.name, l.seq",
      "SELECT l.name, i.seqno, i.cid, i.name FROM pragma_index_list('wide') AS l "
      "JOIN pragma_index_info(l.name) AS i ORDER BY l.name, i.seqno",
      "SELECT m.name, x.seqno, x.cid, x.name, x.\"desc\", x.coll, x.key FROM sqlite_master AS m "
      "JOIN pragma_index_xinfo(m.name) AS x WHERE m.type = 'index' ORDER BY m.name, x.seqno",
      "PRAGMA index_xinfo(sqlite_autoindex_pairs_1)",
      // What SQLAlchemy's and Django's reflection read: the constraint's
      // origin, and the table's text for its named UNIQUE constraints.
      "SELECT name FROM pragma_index_list('tags') WHERE origin IN ('u', 'pk') ORDER BY name",
      "SELECT sql FROM sqlite_master WHERE name = 'tags' AND type = 'table'",
      "INSERT INTO pairs VALUES (1, 2), (2, 1)",
      "INSERT INTO pairs VALUES (1, 2)",
      "INSERT INTO keyed VALUES ('a', 'x'), ('b', 'x')",
      "INSERT OR REPLACE INTO keyed VALUES ('a', 'x'), ('b', 'x')",
      "SELECT code, label FROM keyed",
      "DROP INDEX sqlite_autoindex_tags_1",
      "DROP INDEX sqlite_autoindex_pairs_1",
      "DROP INDEX IF EXISTS sqlite_autoindex_pairs_1",
      "ALTER TABLE wide RENAME TO broad",
      "SELECT type, name, tbl_name FROM sqlite_master WHERE tbl_name IN ('wide', 'broad') ORDER BY name",
      "DROP TABLE broad",
      "SELECT count(*) FROM sqlite_master WHERE tbl_name IN ('wide', 'broad')",
      "VACUUM",
      "SELECT type, name, tbl_name, sql IS NULL FROM sqlite_master ORDER BY name",
      "PRAGMA integrity_check",
      "CREATE TEMP TABLE scratch(a UNIQUE, b TEXT PRIMARY KEY)",
      "CREATE TEMP TABLE scratch_keys(k PRIMARY KEY, u UNIQUE) WITHOUT ROWID",
      "SELECT type, name, tbl_name, sql IS NULL FROM sqlite_temp_master ORDER BY name",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.remote(k INTEGER, u TEXT UNIQUE, PRIMARY KEY(k DESC)) WITHOUT ROWID",
      "SELECT type, name, tbl_name, sql IS NULL FROM aux.sqlite_master ORDER BY name",
      "SELECT name, origin FROM pragma_index_list('remote', 'aux') ORDER BY seq"}},
    {"StatisticsThroughVacuum",
     {"CREATE TABLE hits(id INTEGER PRIMARY KEY, path TEXT, at TEXT DEFAULT CURRENT_TIMESTAMP, UNIQUE(path, at))",
      "CREATE INDEX hits_at ON hits(at)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
      "INSERT INTO hits(path, at) SELECT '/p' || (i % 5), datetime('2024-01-01', '+' || i || ' minutes') FROM n",
      "ANALYZE",
      "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx",
      "VACUUM",
      "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx",
      "SELECT type, name FROM sqlite_master ORDER BY name",
      "PRAGMA optimize"}},
    {"PartialUniqueIndexes",
     {"CREATE TABLE subs(id INTEGER PRIMARY KEY, user INTEGER, plan TEXT, active INTEGER NOT NULL DEFAULT 1)",
      "CREATE UNIQUE INDEX one_active ON subs(user) WHERE active = 1",
      "INSERT INTO subs(user, plan) VALUES (1, 'basic')",
      "INSERT INTO subs(user, plan) VALUES (1, 'pro')",
      "UPDATE subs SET active = 0 WHERE user = 1",
      "INSERT INTO subs(user, plan) VALUES (1, 'pro')",
      "INSERT INTO subs(user, plan) VALUES (1, 'max') ON CONFLICT(user) WHERE active = 1 DO UPDATE SET plan = excluded.plan",
      "SELECT id, user, plan, active FROM subs ORDER BY id",
      "PRAGMA index_list(subs)"}},
    {"ClockInSchemaExpressions",
     {"CREATE TABLE g(a INTEGER, b TEXT AS (datetime('now')))",
      "INSERT INTO g(a) VALUES (1)",
      "CREATE TABLE h(a, d)",
      "CREATE INDEX h_today ON h(date('now'))",
      "INSERT INTO h VALUES (1, 2)",
      "DROP INDEX h_today",
      "CREATE INDEX h_recent ON h(a) WHERE d > datetime('now')",
      "INSERT INTO h VALUES (1, 2)",
      "DROP INDEX h_recent",
      "CREATE INDEX h_fixed ON h(a) WHERE d > datetime('2024-01-01')",
      "INSERT INTO h VALUES (1, '2025-01-01')",
      "CREATE TABLE bad(a, b AS (CURRENT_TIMESTAMP))",
      "CREATE TABLE g2(a INTEGER, b TEXT AS (date(a, 'unixepoch')))",
      "INSERT INTO g2(a) VALUES (86400)",
      "SELECT a, b FROM g2"}},
    {"DropColumnDependents",
     {"CREATE TABLE t(a, b, c)",
      "CREATE VIEW v AS SELECT b FROM t",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT NEW.b; END",
      "ALTER TABLE t DROP COLUMN b",
      "DROP VIEW v",
      "ALTER TABLE t DROP COLUMN b",
      "DROP TRIGGER tr",
      "ALTER TABLE t DROP COLUMN b",
      "SELECT sql FROM sqlite_master WHERE name = 't'"}},
};

// Empty because there is nothing to set up or share: the base class only carries the current idiom
// to the test body through `GetParam()`. GoogleTest builds a new fixture object for each idiom,
// and the databases are local to the body, so idioms can be run alone, filtered or shuffled
// without changing their results.
class EverydayIdioms : public ::testing::TestWithParam<Idiom> {};

// One test per idiom. In SoftDeletes, for example, the second insert of 'a@x' must fail while row
// 1 is live; setting `deleted_at` takes row 1 out of the partial index, so the same insert then
// succeeds as row 3; and clearing `deleted_at` on row 1 at the end must fail again, now against
// row 3. Skipping or reordering a statement would change what each later one proves.
TEST_P(EverydayIdioms, RunBesideSQLite) {
  EnginePair pair = memory_pair();
  // The clock-aware comparison is needed because the engines run a statement one after the other,
  // so a second can pass between them and equal SQL can give different timestamps. EXPECT keeps
  // the script going after a mismatch; later mismatches may only follow from the first, so read
  // that one first. In AuditTables this is how trigger counting is checked: inserting 'ann' gives
  // `changes()` 1 but `total_changes()` 2, as the audit row counts only in the total, and two more
  // accounts bring the total to 6.
  for (const char* sql : GetParam().script) EXPECT_TRUE(same_with_clock(pair, sql)) << sql;
}

// Makes one test from each element of `kIdioms`, so a new idiom needs only a new entry in the
// table. The lambda names the tests after their idioms, as in
// `Corpus/EverydayIdioms.RunBesideSQLite/SoftDeletes`; without it GoogleTest would number them,
// and an entry added in the middle would shift the names of those behind it. It returns a
// `std::string` because GoogleTest wants an owned name, not a pointer.
INSTANTIATE_TEST_SUITE_P(Corpus, EverydayIdioms, ::testing::ValuesIn(kIdioms),
                         [](const ::testing::TestParamInfo<Idiom>& info) { return std::string(info.param.name); });

// The two answers about automatic indexes that stay otherwise than
// SQLite's (docs/sqlite-differences.md, "Automatic indexes"): PRAGMA
// index_list lists a table's indexes in the reverse of their making, a
// UNIQUE ... ON CONFLICT REPLACE one too, where SQLite moves those last; and
// PRAGMA index_info names indexes only, not a WITHOUT ROWID table. Everything
// else about them agrees (the AutomaticIndexRows idiom).
TEST(EverydayDifferences, AutomaticIndexListOrderAndTableNamedAsIndex) {
  // The checks below read `connection` and `sqlite` of this pair separately, since a joint
  // comparison would report the very differences this test expects. Starting from empty databases
  // leaves the two tables made next as the only ones the queries can find.
  EnginePair pair = memory_pair();
  // Both engines must accept these tables, so the setup itself is still compared. ASSERT stops the
  // test if they do not, because the lines below take rows from the results without checking
  // first. The order of the constraints matters: the primary key on `code` makes
  // `sqlite_autoindex_keyed_1` and the UNIQUE on `label` makes `sqlite_autoindex_keyed_2`. The
  // REPLACE clause on `label` is what brings out the difference in order; `pairs` serves the
  // checks of `index_info`.
  for (const char* sql : {"CREATE TABLE keyed(code TEXT PRIMARY KEY, label TEXT UNIQUE ON CONFLICT REPLACE)",
                          "CREATE TABLE pairs(a, b, PRIMARY KEY(b, a)) WITHOUT ROWID"})
    ASSERT_TRUE(same_with_clock(pair, sql)) << sql;
  const std::string listed = "SELECT seq, name, origin FROM pragma_index_list('keyed') ORDER BY seq";
  // The whole answer is fixed, not just its first row: the index made last comes first, so
  // `label`'s index has `seq` 0 and origin 'u', and the primary key's index has `seq` 1 and origin
  // 'pk'. `cells_of` turns this engine's values into the oracle's cells, which lets them be
  // compared directly with rows written out by hand.
  EXPECT_EQ(cells_of(pair.connection.query(listed)->rows),
            (std::vector<oracle::Row>{{oracle::Cell::of_integer(0), oracle::Cell::of_text("sqlite_autoindex_keyed_2"),
                                       oracle::Cell::of_text("u")},
                                      {oracle::Cell::of_integer(1), oracle::Cell::of_text("sqlite_autoindex_keyed_1"),
                                       oracle::Cell::of_text("pk")}}));
  // SQLite's first entry is the primary key's index, as it puts the REPLACE index last. Column 1
  // is `name` in the select list above. With only two indexes on the table, the first name settles
  // the order of both. Checking SQLite's side as well makes the test fail if the oracle ever
  // starts to agree, which would mean that the difference no longer exists.
  EXPECT_EQ(pair.sqlite.query(listed).rows[0][1], oracle::Cell::of_text("sqlite_autoindex_keyed_1"));
  // `pairs` is the name of a table, not of an index. The expected answer is a successful query
  // with no rows, not an error, so an application that asks this way sees an empty list.
  EXPECT_TRUE(pair.connection.query("PRAGMA index_info(pairs)")->rows.empty());
  // SQLite takes the name of a WITHOUT ROWID table here as its primary key, and so gives one row
  // for each key column: `b` and `a`, 2 in all.
  EXPECT_EQ(pair.sqlite.query("PRAGMA index_info(pairs)").rows.size(), 2u);
  // Asked by the name of the automatic index, the same key gets the same answer from both engines.
  // This keeps the difference above down to how the name is looked up: the key's columns and their
  // order, `b` before `a`, still have to match.
  EXPECT_TRUE(same_with_clock(pair, "PRAGMA index_info(sqlite_autoindex_pairs_1)"));
}

}  // namespace
}  // namespace qv::engine::testing
