"""The extension in the machine's interpreter: whole results as lists, rows of
parameters by their exact kinds, None's references, cancel from another
thread, handles after release, and deep statements on small stacks."""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import sqlite3

import quorvandel as qv

DEPTH_ERRORS = ("parser stack depth exceeded", "expression tree depth exceeded")
INVALID = 12


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-py-")
        self.db = qv.open(os.path.join(self.dir, "t.qv"))
        self.conn = qv.connect(self.db)

    def tearDown(self):
        qv.close(self.conn)
        qv.close(self.db)
        shutil.rmtree(self.dir)

    def run_sql(self, sql):
        return qv.execute(self.conn, sql)


class Results(Base):
    def test_a_select_gives_names_types_rows_and_no_affected_count(self):
        names, types, rows, total, more, affected, elapsed, tag = self.run_sql(
            "SELECT 1 AS a, 2.5 AS b, 'x' AS c, x'0001' AS d, NULL AS e")
        self.assertEqual(names, ["a", "b", "c", "d", "e"])
        self.assertEqual(len(types), 5)
        self.assertEqual(rows, [[1, 2.5, "x", b"\x00\x01", None]])
        self.assertEqual((total, more, affected), (1, 0, None))
        self.assertIsInstance(elapsed, int)
        self.assertEqual(tag, "SELECT 1")

    def test_an_insert_without_returning_gives_empty_lists_and_its_count(self):
        self.run_sql("CREATE TABLE t(a)")
        names, types, rows, total, more, affected, _, tag = self.run_sql("INSERT INTO t VALUES (1), (2), (3)")
        self.assertEqual((names, types, rows), ([], [], []))
        self.assertEqual((affected, more), (3, 0))
        self.assertEqual(tag, "INSERT 3")

    def test_the_row_limit_keeps_the_total(self):
        got = qv.execute(self.conn, "SELECT value FROM generate_series(1, 10)", 3)
        self.assertEqual(got[2], [[1], [2], [3]])
        self.assertEqual(got[4], 1)

    def test_texts_with_a_nul_come_whole(self):
        _, _, rows, *_ = self.run_sql("SELECT 'a' || char(0) || 'b', CAST('x' || char(0) AS BLOB)")
        self.assertEqual(rows, [["a\0b", b"x\0"]])

    def test_none_gains_one_reference_per_null(self):
        self.run_sql("CREATE TABLE n(a, b)")
        self.run_sql("INSERT INTO n SELECT NULL, NULL FROM generate_series(1, 50)")
        before = sys.getrefcount(None)
        without_nulls = self.run_sql("SELECT 1, 2 FROM n")  # None only as the affected count
        with_nulls = self.run_sql("SELECT a, b FROM n")
        self.assertEqual(sys.getrefcount(None) - before, 1 + 101)
        del without_nulls, with_nulls
        self.assertEqual(sys.getrefcount(None), before)

    def test_failures_raise_the_status_and_message(self):
        self.run_sql("CREATE TABLE u(a UNIQUE)")
        self.run_sql("INSERT INTO u VALUES (1)")
        cases = [
            ("INSERT INTO u VALUES (1)", 4, "UNIQUE constraint failed: u.a"),
            ("SELECT * FROM nowhere", 3, "no such table: nowhere"),
            ("SELEC 1", 2, 'near "SELEC": syntax error'),
            ("SELECT abs(-9223372036854775808)", 15, "integer overflow"),
        ]
        for sql, status, message in cases:
            with self.subTest(sql=sql), self.assertRaises(qv.Error) as caught:
                self.run_sql(sql)
            self.assertEqual(caught.exception.status, status)
            self.assertEqual(str(caught.exception), message)

    def test_text_past_the_first_statement_is_refused_and_runs_nothing(self):
        self.run_sql("CREATE TABLE m(a)")
        for sql in ["INSERT INTO m VALUES (5); INSERT INTO m VALUES (6)", "SELECT 1; garbage garbage"]:
            for road in (self.run_sql, lambda text: qv.prepare(self.conn, text)):
                with self.subTest(sql=sql), self.assertRaises(qv.Error) as caught:
                    road(sql)
                self.assertEqual(caught.exception.status, 12)
                self.assertEqual(str(caught.exception), "more than one statement: use execute_batch")
        self.assertEqual(self.run_sql("SELECT count(*) FROM m ; -- done")[2], [[0]])


class Parameters(Base):
    def setUp(self):
        super().setUp()
        self.run_sql("CREATE TABLE p(a, b, c, d, e, f)")
        self.insert = qv.prepare(self.conn, "INSERT INTO p VALUES (?, ?, ?, ?, ?, ?)")

    def tearDown(self):
        qv.close(self.insert)
        super().tearDown()

    def test_every_kind_binds_as_its_value(self):
        self.assertEqual(qv.execute_params(self.insert, [(1, 2.5, "x", b"y", None, True)]), 1)
        self.assertEqual(qv.execute_params(self.insert, ([-(2**63), -0.0, "é", b"", False, 2**63 - 1],)), 1)
        _, _, rows, *_ = self.run_sql(
            "SELECT a, typeof(a), b, c, d, typeof(d), e, f FROM p ORDER BY rowid")
        self.assertEqual(rows[0], [1, "integer", 2.5, "x", b"y", "blob", None, 1])
        self.assertEqual(rows[1][:2], [-(2**63), "integer"])
        self.assertEqual(str(rows[1][2]), "-0.0")
        self.assertEqual(rows[1][3:], ["é", b"", "blob", 0, 2**63 - 1])

    def test_many_rows_and_no_rows(self):
        rows = [(i, i * 0.5, str(i), bytes([i]), None, i % 2 == 0) for i in range(200)]
        self.assertEqual(qv.execute_params(self.insert, rows), 200)
        self.assertEqual(qv.execute_params(self.insert, []), 0)
        self.assertEqual(self.run_sql("SELECT count(*), sum(a) FROM p")[2], [[200, 19900]])

    def test_refused_values_and_rows_raise_and_run_nothing(self):
        class SubInt(int):
            pass

        class SubList(list):
            pass

        cases = {
            "int subclass": [(SubInt(3), 1, 1, 1, 1, 1)],
            "dict row": [{"a": 1}],
            "set value": [({1}, 1, 1, 1, 1, 1)],
            "bytearray": [(bytearray(b"x"), 1, 1, 1, 1, 1)],
            "row not a sequence": [5],
            "rows not a list": {(1, 1, 1, 1, 1, 1)},
            "list subclass of rows": SubList([(1, 1, 1, 1, 1, 1)]),
            "lone surrogate": [("\ud800", 1, 1, 1, 1, 1)],
            "bad second row": [(1, 1, 1, 1, 1, 1), (object(), 1, 1, 1, 1, 1)],
        }
        for name, rows in cases.items():
            with self.subTest(name), self.assertRaises(TypeError):
                qv.execute_params(self.insert, rows)
        # An int out of range is an OverflowError in sqlite3's words.
        peer = sqlite3.connect(":memory:")
        with self.assertRaises(OverflowError) as expected:
            peer.execute("SELECT ?", (2**70,))
        for rows in ([(2**70, 1, 1, 1, 1, 1)], [(1, 1, 1, 1, 1, -(2**63) - 1)]):
            with self.subTest(rows), self.assertRaises(OverflowError) as caught:
                qv.execute_params(self.insert, rows)
            self.assertEqual(str(caught.exception), str(expected.exception))
        self.assertEqual(self.run_sql("SELECT count(*) FROM p")[2], [[0]])

    def test_a_row_longer_than_the_parameters_is_refused(self):
        with self.assertRaises(qv.Error) as caught:
            qv.execute_params(self.insert, [(1, 2, 3, 4, 5, 6, 7)])
        self.assertEqual(caught.exception.status, INVALID)
        self.assertEqual(str(caught.exception), "7 values were bound to a statement that declares 6 parameters.")

    def test_a_row_shorter_than_the_parameters_is_refused_as_sqlite3_refuses_it(self):
        peer = sqlite3.connect(":memory:")
        peer.execute("CREATE TABLE p(a, b, c, d, e, f)")
        with self.assertRaises(sqlite3.ProgrammingError):
            peer.executemany("INSERT INTO p VALUES (?, ?, ?, ?, ?, ?)", [(1, 2)])
        with self.assertRaises(qv.Error) as caught:
            qv.execute_params(self.insert, [(1, 2, 3, 4, 5, 6), (1, 2)])
        self.assertEqual(caught.exception.status, INVALID)
        self.assertEqual(str(caught.exception), "2 values were bound to a statement that declares 6 parameters.")
        self.assertEqual(self.run_sql("SELECT count(*) FROM p")[2], [[0]])

    def test_a_nan_binds_as_null_as_in_sqlite3(self):
        nan = float("nan")
        peer = sqlite3.connect(":memory:")
        peer.execute("CREATE TABLE p(a)")
        peer.execute("INSERT INTO p VALUES (?)", (nan,))
        expected = peer.execute("SELECT a, typeof(a) FROM p").fetchall()
        qv.execute_params(self.insert, [(nan, float("inf"), float("-inf"), 0, 0, 0)])
        _, _, rows, *_ = self.run_sql("SELECT a, typeof(a), b, c FROM p")
        self.assertEqual([tuple(rows[0][:2])], expected)
        self.assertEqual(rows[0][2:], [float("inf"), float("-inf")])

    def test_a_constraint_failure_reports_its_status(self):
        self.run_sql("CREATE UNIQUE INDEX pa ON p(a)")
        with self.assertRaises(qv.Error) as caught:
            qv.execute_params(self.insert, [(1, 0, 0, 0, 0, 0), (1, 0, 0, 0, 0, 0)])
        self.assertEqual(caught.exception.status, 4)


class QueryParameters(Base):
    """Parameters on execute, by position and by name, beside Python's sqlite3."""

    def setUp(self):
        super().setUp()
        self.peer = sqlite3.connect(":memory:")
        for run in (self.run_sql, self.peer.execute):
            run("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, price NUMERIC)")
            run("INSERT INTO t VALUES (1, 'a', 1.5), (2, 'b', 25.86), (3, 'c''d', 0.99)")

    def tearDown(self):
        self.peer.close()
        super().tearDown()

    def both(self, sql, parameters):
        expected = [list(row) for row in self.peer.execute(sql, parameters).fetchall()]
        self.assertEqual(qv.execute(self.conn, sql, parameters)[2], expected, sql)
        statement = qv.prepare(self.conn, sql)
        try:
            self.assertEqual(qv.execute(statement, parameters)[2], expected, sql)
        finally:
            qv.close(statement)

    def test_rows_answer_as_in_sqlite3(self):
        cases = [
            ("SELECT name FROM t WHERE id = ?", (1,)),
            ("SELECT name FROM t WHERE id = ?", [3]),
            ("SELECT id FROM t WHERE price > ? ORDER BY id", (1.0,)),
            ("SELECT ?, ?, ?, ?, ?, typeof(?)", (None, 2**63 - 1, -(2**63), "é", b"\x00\x01", True)),
            ("SELECT ?2, ?1, ?2", ("one", "two")),
            ("SELECT id FROM t WHERE name = :name OR id = :id", {"name": "b", "id": 3}),
            ("SELECT @x, $y, :x", {"x": 1, "y": "why", "unused": 0}),
            ("SELECT :a, ?", (4, 5)),
            ("SELECT '?', \"t\".name, ? /* ? */ FROM t WHERE id = 1 -- ?", ("x",)),
            ("SELECT count(*) FROM t", ()),
        ]
        for sql, parameters in cases:
            with self.subTest(sql=sql):
                self.both(sql, parameters)

    def test_a_statement_runs_again_with_new_values(self):
        statement = qv.prepare(self.conn, "SELECT name FROM t WHERE id = :id")
        try:
            got = [qv.execute(statement, {"id": i})[2] for i in (1, 2, 9)]
        finally:
            qv.close(statement)
        self.assertEqual(got, [[["a"]], [["b"]], []])

    def test_writes_take_parameters_and_count_their_rows(self):
        got = qv.execute(self.conn, "INSERT INTO t(name, price) VALUES (?, ?) RETURNING id", ("new", 2))
        self.assertEqual(got[2], [[4]])
        self.assertEqual(qv.execute(self.conn, "DELETE FROM t WHERE id > ?", (2,))[5], 2)
        self.assertEqual(qv.execute(self.conn, "SELECT count(*) FROM t")[2], [[2]])

    def test_refusals_read_as_sqlite3_words(self):
        cases = [
            ("SELECT ?, ?", (1,)),
            ("SELECT ?", (1, 2)),
            ("SELECT :a, :b", {"a": 1}),
        ]
        for sql, parameters in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(sqlite3.ProgrammingError) as expected:
                    self.peer.execute(sql, parameters)
                with self.assertRaises(qv.Error) as caught:
                    qv.execute(self.conn, sql, parameters)
                self.assertEqual(caught.exception.status, INVALID)
                self.assertEqual(str(caught.exception), str(expected.exception))
        with self.assertRaises(OverflowError) as caught:
            qv.execute(self.conn, "SELECT ?", (2**64,))
        self.assertEqual(str(caught.exception), "Python int too large to convert to SQLite INTEGER")
        for parameters in (({1},), "ab", 5.5):
            with self.subTest(parameters), self.assertRaises(TypeError):
                qv.execute(self.conn, "SELECT ?", parameters)
        with self.assertRaises(qv.Error) as caught:
            qv.execute(self.conn, "SELECT ?", {"a": 1})
        self.assertEqual(caught.exception.status, INVALID)
        # None is no parameters, as leaving them out.
        self.assertEqual(qv.execute(self.conn, "SELECT count(*) FROM t", None)[2], [[3]])

    def test_execute_params_refuses_a_query_instead_of_answering_nothing(self):
        statement = qv.prepare(self.conn, " /* q */ SELECT name FROM t WHERE id = ?")
        try:
            with self.assertRaises(qv.Error) as caught:
                qv.execute_params(statement, [(1,)])
            self.assertEqual(caught.exception.status, INVALID)
            self.assertIn("execute(statement, parameters)", str(caught.exception))
            self.assertEqual(qv.execute(statement, (1,))[2], [["a"]])
        finally:
            qv.close(statement)

    def test_execute_batch_runs_every_statement(self):
        self.assertIsNone(qv.execute_batch(self.conn, "INSERT INTO t(name) VALUES ('x'); INSERT INTO t(name) VALUES ('y')"))
        self.assertEqual(qv.execute(self.conn, "SELECT count(*) FROM t")[2], [[5]])
        with self.assertRaises(qv.Error) as caught:
            qv.execute_batch(self.conn, "INSERT INTO t(name) VALUES ('z'); SELEC 1")
        self.assertIn("syntax error", str(caught.exception))

    def test_messages_name_this_module_and_leave_other_names(self):
        with self.assertRaises(qv.Error) as caught:
            qv.execute(self.conn, "SELECT * FROM quorvandel_execute_things")
        self.assertEqual(str(caught.exception), "no such table: quorvandel_execute_things")


class Connections(Base):
    def test_each_connection_keeps_its_own_transaction(self):
        other = qv.connect(self.db)
        peer = sqlite3.connect(os.path.join(self.dir, "peer.db"), isolation_level=None)
        peer_other = sqlite3.connect(os.path.join(self.dir, "peer.db"), isolation_level=None)
        try:
            for run, run_other in ((self.run_sql, lambda sql: qv.execute(other, sql)),
                                   (peer.execute, peer_other.execute)):
                run("CREATE TABLE t(x)")
                run("INSERT INTO t VALUES (1)")
                run("BEGIN")
                run("INSERT INTO t VALUES (2)")
                with self.assertRaises((qv.Error, sqlite3.OperationalError)):
                    run_other("ROLLBACK")  # the other connection has no transaction to end
                run("COMMIT")
            self.assertEqual(qv.execute(other, "SELECT count(*) FROM t")[2], [[2]])
            self.assertEqual(peer_other.execute("SELECT count(*) FROM t").fetchall(), [(2,)])
            self.run_sql("BEGIN")
            self.run_sql("DELETE FROM t")
            self.assertEqual(qv.execute(other, "SELECT count(*) FROM t")[2], [[2]])
            self.run_sql("ROLLBACK")
        finally:
            peer.close()
            peer_other.close()
            qv.close(other)


class Handles(Base):
    def test_released_handles_give_status_12(self):
        stmt = qv.prepare(self.conn, "SELECT 1")
        qv.close(stmt)
        other_db = qv.open(os.path.join(self.dir, "o.qv"))
        other = qv.connect(other_db)
        qv.close(other)
        cases = [
            ("execute", lambda: qv.execute(other, "SELECT 1"), "execute"),
            ("execute with parameters", lambda: qv.execute(other, "SELECT ?", (1,)), "prepare"),
            ("execute a statement", lambda: qv.execute(stmt, ()), "execute"),
            ("prepare", lambda: qv.prepare(other, "SELECT 1"), "prepare"),
            ("cancel", lambda: qv.cancel(other), "cancel"),
            ("execute_params", lambda: qv.execute_params(stmt, [()]), "execute_params"),
        ]
        for name, call, function in cases:
            with self.subTest(name), self.assertRaises(qv.Error) as caught:
                call()
            self.assertEqual(caught.exception.status, INVALID)
            self.assertEqual(str(caught.exception), function + " was given a handle that is null or already freed.")
        qv.close(other_db)
        with self.assertRaises(qv.Error):
            qv.connect(other_db)

    def test_close_is_refused_while_a_connection_lives(self):
        with self.assertRaises(qv.Error) as caught:
            qv.close(self.db)
        self.assertEqual(caught.exception.status, INVALID)

    def test_wrong_kinds_raise_type_errors(self):
        for call in (lambda: qv.connect(self.conn), lambda: qv.execute(self.db, "SELECT 1"),
                     lambda: qv.execute_params(self.conn, []), lambda: qv.close(5)):
            with self.assertRaises(TypeError):
                call()

    def test_open_flags(self):
        missing = os.path.join(self.dir, "missing.qv")
        with self.assertRaises(qv.Error):
            qv.open(missing, 0)
        self.assertFalse(os.path.exists(missing))
        made = qv.open(os.path.join(self.dir, "r.qv"))
        qv.close(made)
        ro = qv.open(os.path.join(self.dir, "r.qv"), qv.OPEN_READ_ONLY)
        c = qv.connect(ro)
        with self.assertRaises(qv.Error) as caught:
            qv.execute(c, "CREATE TABLE z(a)")
        self.assertEqual(caught.exception.status, 5)
        qv.close(c)
        qv.close(ro)


class Cancel(Base):
    def test_a_cancel_from_another_thread_stops_the_statement(self):
        other = qv.connect(self.db)

        def cancel_soon():
            time.sleep(0.2)
            qv.cancel(other)

        t = threading.Thread(target=cancel_soon)
        t.start()
        with self.assertRaises(qv.Error) as caught:
            self.run_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n")
        t.join()
        self.assertEqual(caught.exception.status, 7)
        self.assertEqual(self.run_sql("SELECT 2")[2], [[2]])
        qv.close(other)


SHAPES = [("(", ")"), ("- ", ""), ("NOT ", ""), ("CASE WHEN 1 THEN ", " END"), ("(SELECT ", ")"),
          ("abs(", ")"), ("CAST(", " AS INT)"), ("1 IN (", ")"), ("1 BETWEEN 1 AND ", ""),
          ("EXISTS (SELECT ", ")")]


def depth_outcomes(conn, shallow=50):
    out = []
    for open_, close in SHAPES:
        for n in (100000, shallow):
            try:
                qv.execute(conn, "SELECT " + open_ * n + "1" + close * n)
                out.append((n, "ok"))
            except qv.Error as e:
                out.append((n, e.status, str(e)))
    return out


def deepest_outcomes(conn, shapes):
    """For each shape, the deepest nesting that runs (found by halving) with
    its outcome, and the outcome one level deeper."""
    def outcome(sql):
        try:
            qv.execute(conn, sql)
            return "ok"
        except qv.Error as e:
            return (e.status, str(e))

    out = []
    for open_, close in shapes:
        text = lambda n: "SELECT " + open_ * n + "1" + close * n
        low, high = 1, 3000
        while low < high:
            middle = (low + high + 1) // 2
            if outcome(text(middle)) == "ok":
                low = middle
            else:
                high = middle - 1
        out.append((low, outcome(text(low)), outcome(text(low + 1))))
    return out


class Depth(Base):
    def check(self, outcomes):
        for outcome in outcomes:
            if outcome[0] != 100000:
                self.assertEqual(outcome[1:], ("ok",), outcome)
            else:
                self.assertEqual(outcome[1], 2, outcome)
                self.assertIn(outcome[2], DEPTH_ERRORS)

    def test_the_main_thread(self):
        self.check(depth_outcomes(self.conn))

    def test_a_one_mebibyte_thread(self):
        got = []
        old = threading.stack_size(1 << 20)
        try:
            # Shallow enough for a sanitizer build's large frames too.
            t = threading.Thread(target=lambda: got.extend(depth_outcomes(self.conn, shallow=8)))
            t.start()
            t.join()
        finally:
            threading.stack_size(old)
        self.assertEqual(len(got), 2 * len(SHAPES))
        self.check(got)

    def test_one_past_the_deepest_on_a_one_mebibyte_thread(self):
        got = []
        old = threading.stack_size(1 << 20)
        try:
            t = threading.Thread(target=lambda: got.extend(deepest_outcomes(self.conn, SHAPES[:4])))
            t.start()
            t.join()
        finally:
            threading.stack_size(old)
        self.assertEqual(len(got), 4)
        for low, at, past in got:
            self.assertEqual(at, "ok")
            if low < 3000:
                self.assertEqual(past[0], 2)
                self.assertIn(past[1], DEPTH_ERRORS)


if __name__ == "__main__":
    unittest.main()
