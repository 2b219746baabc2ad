"""Point queries by INTEGER PRIMARY KEY over 100,000 rows (QV_BENCH_ROWS):
the extension's execute of literal text beside the interpreter's sqlite3
module, reusing its cached statement and running literal text each time, in
one run. Prints ns per call and the ratios. Run with PYTHONPATH holding the
built extension and LD_LIBRARY_PATH the build's sqlite-oracle directory (the
target qv_sqlite_oracle_shared), so that sqlite3 runs on SQLite 3.53.2."""
import os
import random
import sqlite3
import tempfile
import time

import quorvandel as qv

ROWS = int(os.environ.get("QV_BENCH_ROWS", "100000"))
CALLS = int(os.environ.get("QV_BENCH_CALLS", "20000"))
FILL = ("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL);"
        f"INSERT INTO t SELECT value, 'alpha' || (value * 7919 % 1000003), value / 3.0 "
        f"FROM generate_series(1, {ROWS})")


def timed(call):
    keys = random.Random(1)
    for _ in range(1000):
        call(keys.randrange(ROWS) + 1)
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        call(keys.randrange(ROWS) + 1)
    return (time.perf_counter_ns() - start) / CALLS


def main():
    d = tempfile.mkdtemp(prefix="qv-py-bench-")
    db = qv.open(os.path.join(d, "point.qv"))
    conn = qv.connect(db)
    qv.execute(conn, "BEGIN")
    for sql in FILL.split(";"):
        qv.execute(conn, sql)
    qv.execute(conn, "COMMIT")
    peer = sqlite3.connect(os.path.join(d, "point.db"))
    peer.execute("PRAGMA journal_mode=WAL")
    peer.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL)")
    peer.executemany("INSERT INTO t VALUES (?, ?, ?)",
                     ((i, "alpha%d" % (i * 7919 % 1000003), i / 3.0) for i in range(1, ROWS + 1)))
    peer.commit()

    ours = timed(lambda k: qv.execute(conn, "SELECT a, b FROM t WHERE id = %d" % k))
    reused = timed(lambda k: peer.execute("SELECT a, b FROM t WHERE id = ?", (k,)).fetchone())
    literal = timed(lambda k: peer.execute("SELECT a, b FROM t WHERE id = %d" % k).fetchone())
    print(f"sqlite3 module on SQLite {sqlite3.sqlite_version}, {ROWS} rows, {CALLS} calls")
    print(f"quorvandel execute (literal text)   {ours:9.0f} ns")
    print(f"sqlite3 reused statement            {reused:9.0f} ns   ratio {ours / reused:.2f}")
    print(f"sqlite3 literal text each time      {literal:9.0f} ns   ratio {ours / literal:.2f}")
    qv.close(conn)
    qv.close(db)
    peer.close()


if __name__ == "__main__":
    main()
