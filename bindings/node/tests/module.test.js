// The native module loaded into Node: the six functions, values both ways,
// results, batches, handles kept to their thread, and deep statements.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const modulePath = process.env.QV_NODE_MODULE;
const qv = require(modulePath);

const threadMessage =
  'that handle is not open on this thread: a database and its sessions are used only on the thread that opened them';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-node-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
let files = 0;
const freshPath = () => path.join(dir, `db${files++}.qv`);

function withSession(body) {
  const db = qv.open(freshPath());
  const s = qv.connect(db);
  try {
    return body(s, db);
  } finally {
    qv.disconnect(s);
    qv.close(db);
  }
}

function throwsModule(fn, message, code = 'invalid_state') {
  assert.throws(fn, (e) => {
    assert.equal(e.code, code);
    if (message !== undefined) assert.equal(e.message, message);
    return true;
  });
}

test('require and process.dlopen both register the six functions', () => {
  const names = ['open', 'connect', 'query', 'batch', 'disconnect', 'close'];
  assert.deepEqual(Object.keys(qv).sort(), [...names].sort());
  const m = { exports: {} };
  process.dlopen(m, modulePath);
  for (const n of names) assert.equal(typeof m.exports[n], 'function', n);
});

test('open flags: absent creates, 2 is read only without creating, -5 is no flags', () => {
  const created = freshPath();
  const db = qv.open(created);
  qv.close(db);
  assert.ok(fs.existsSync(created));
  for (const flags of [2, -5]) {
    const missing = freshPath();
    assert.throws(() => qv.open(missing, flags));
    assert.ok(!fs.existsSync(missing), `flags ${flags} created the file`);
  }
  const ro = qv.open(created, 2);
  const s = qv.connect(ro);
  assert.throws(() => qv.query(s, 'CREATE TABLE t(a)'), (e) => e.code === 'readonly');
  qv.disconnect(s);
  qv.close(ro);
});

test('the module refuses arguments of the wrong kind', () => {
  throwsModule(() => qv.open(5), "open takes the database's path as a string");
  throwsModule(() => qv.open('a\0b'), 'a database path cannot hold a NUL');
  throwsModule(() => qv.connect(12345), threadMessage);
  throwsModule(() => qv.close(NaN), threadMessage);
  withSession((s) => {
    throwsModule(() => qv.query(s, 42), 'query takes the statement as a string');
    throwsModule(() => qv.query(s, 'SELECT ?', 7), 'params must be an array');
    throwsModule(() => qv.batch(s, 'SELECT 1;\0'), 'batch takes the statements as a string');
    throwsModule(() => qv.batch(s), 'batch takes the statements as a string');
    // undefined and null mean no parameters.
    assert.deepEqual(qv.query(s, 'SELECT 1 AS a', undefined).rows, [{ a: 1 }]);
    assert.deepEqual(qv.query(s, 'SELECT 1 AS a', null).rows, [{ a: 1 }]);
  });
});

test('a disconnected session and a closed database are no longer handles', () => {
  const db = qv.open(freshPath());
  const s = qv.connect(db);
  qv.disconnect(s);
  throwsModule(() => qv.query(s, 'SELECT 1'), threadMessage);
  throwsModule(() => qv.batch(s, 'SELECT 1'), threadMessage);
  throwsModule(() => qv.disconnect(s), threadMessage);
  qv.close(db);
  throwsModule(() => qv.connect(db), threadMessage);
  throwsModule(() => qv.close(db), threadMessage);
});

test('parameters bind by their JavaScript kind', () => {
  withSession((s) => {
    const cases = [
      [1, 'integer', 1],
      [1.5, 'real', 1.5],
      [-0, 'real', -0],
      [2 ** 53, 'real', 2 ** 53],
      [2 ** 53 - 1, 'integer', 2 ** 53 - 1],
      [true, 'integer', 1],
      [false, 'integer', 0],
      [null, 'null', null],
      [undefined, 'null', null],
      [12n, 'integer', 12],
      [-(2n ** 63n), 'integer', -(2 ** 63)],
      ['héllo', 'text', 'héllo'],
      [new Uint8Array([1, 2]), 'blob', Buffer.from([1, 2])],
      [Buffer.from('xy'), 'blob', Buffer.from('xy')],
    ];
    for (const [param, type, back] of cases) {
      const r = qv.query(s, 'SELECT typeof(?1) AS t, ?1 AS v', [param], true);
      assert.equal(r.rows[0][0], type, String(param));
      assert.ok(Object.is(r.rows[0][1], back) || (Buffer.isBuffer(back) && back.equals(r.rows[0][1])), String(param));
    }
  });
});

test('a parameter count other than the statement\'s is refused, as better-sqlite3 refuses it', () => {
  withSession((s) => {
    const cases = [
      ['SELECT ?, ?', [1], 1, 2],
      ['SELECT ?, ?', undefined, 0, 2],
      ['SELECT ?', [1, 2], 2, 1],
      ['SELECT 1', [1], 1, 0],
      ['SELECT ?3', [1, 2], 2, 3],
    ];
    for (const [sql, params, given, declared] of cases)
      throwsModule(() => qv.query(s, sql, params),
        `${given} values were bound to a statement that declares ${declared} parameters.`);
    assert.deepEqual(qv.query(s, 'SELECT ?3 AS a', [1, 2, 3]).rows, [{ a: 3 }]);
    assert.deepEqual(qv.query(s, 'SELECT :x AS a, :x AS b', [4]).rows, [{ a: 4, b: 4 }]);
  });
});

test('parameters SQL cannot spell are refused with the module\'s messages', () => {
  withSession((s) => {
    const cases = [
      [NaN, 'a parameter cannot be NaN: SQL has no spelling for it'],
      [Infinity, 'a parameter cannot be inf: SQL has no spelling for it'],
      [-Infinity, 'a parameter cannot be -inf: SQL has no spelling for it'],
      [new Uint16Array(2), 'a typed array parameter must be a Uint8Array'],
      [new Uint8ClampedArray(2), 'a typed array parameter must be a Uint8Array'],
      [{ a: 1 }, 'an object parameter must be a Uint8Array'],
      [[1], 'an object parameter must be a Uint8Array'],
      [2n ** 64n, 'a bigint parameter does not fit in 64 bits'],
      [Symbol('x'), 'a parameter must be null, a boolean, a number, a bigint, a string or a Uint8Array'],
      [() => 1, 'a parameter must be null, a boolean, a number, a bigint, a string or a Uint8Array'],
    ];
    for (const [param, message] of cases) throwsModule(() => qv.query(s, 'SELECT ?, ?', [1, param]), message);
  });
});

test('result values: integers past 2^53 as bigints, blobs as Buffers, texts whole', () => {
  withSession((s) => {
    const r = qv.query(
      s,
      "SELECT 9007199254740992 AS a, 9007199254740991 AS b, -9223372036854775808 AS c, " +
        "-9007199254740992 AS d, x'00ff' AS e, 'a' || char(0) || 'b' AS f, 2.5 AS g, NULL AS h",
      [],
      true,
    );
    const [a, b, c, d, e, f, g, h] = r.rows[0];
    assert.equal(a, 9007199254740992n);
    assert.equal(b, 9007199254740991);
    assert.equal(c, -(2 ** 63));
    assert.equal(d, -9007199254740992n);
    assert.ok(Buffer.isBuffer(e));
    assert.deepEqual([...e], [0, 255]);
    assert.equal(f, 'a\0b');
    assert.equal(g, 2.5);
    assert.equal(h, null);
    const named = qv.query(s, 'SELECT 1 AS "x\0y"');
    assert.deepEqual(named.columns, ['x\0y']);
    assert.deepEqual(named.rows, [{ 'x\0y': 1 }]);
  });
});

test('rows as objects or arrays, counters, and 2500 rows in order', () => {
  withSession((s) => {
    qv.batch(s, 'CREATE TABLE t(a INTEGER PRIMARY KEY, b)');
    const ins = qv.query(s, "INSERT INTO t(b) SELECT value FROM generate_series(1, 2500)");
    assert.equal(ins.changes, 2500);
    assert.equal(ins.lastInsertRowid, 2500);
    assert.deepEqual(ins.rows, []);
    const all = qv.query(s, 'SELECT a, b FROM t ORDER BY a');
    assert.equal(all.rows.length, 2500);
    assert.equal(all.total, 2500);
    assert.equal(all.changes, 0);
    all.rows.forEach((row, i) => assert.deepEqual(row, { a: i + 1, b: i + 1 }));
    const arrays = qv.query(s, 'SELECT a, b FROM t WHERE a = 7', [], true);
    assert.deepEqual(arrays.rows, [[7, 7]]);
    // Anything but a boolean gives objects; a repeated name keeps the later value.
    assert.deepEqual(qv.query(s, 'SELECT 1 AS x, 2 AS x', [], 1).rows, [{ x: 2 }]);
    assert.deepEqual(qv.query(s, 'SELECT 1 AS x, 2 AS x', [], false).rows, [{ x: 2 }]);
  });
});

test('statement failures throw the status name and the message', () => {
  withSession((s) => {
    qv.batch(s, 'CREATE TABLE u(a UNIQUE)');
    qv.query(s, 'INSERT INTO u VALUES (1)');
    throwsModule(() => qv.query(s, 'INSERT INTO u VALUES (1)'), 'UNIQUE constraint failed: u.a', 'constraint');
    throwsModule(() => qv.query(s, 'SELEC 1'), undefined, 'syntax');
    throwsModule(() => qv.query(s, 'SELECT abs(-9223372036854775808)'), 'integer overflow', 'runtime');
    throwsModule(() => qv.query(s, 'SELECT * FROM nowhere'), 'no such table: nowhere', 'not_found');
    const more = 'more than one statement: use quorvandel_execute_batch';
    throwsModule(() => qv.query(s, 'INSERT INTO u VALUES (5); INSERT INTO u VALUES (6)'), more, 'invalid_state');
    throwsModule(() => qv.query(s, 'SELECT 1; garbage garbage'), more, 'invalid_state');
    assert.deepStrictEqual(qv.query(s, 'SELECT count(*) AS n FROM u; ;').rows, [{ n: 1 }]);
  });
});

test('batch commits its own transaction or joins the open one', () => {
  withSession((s) => {
    assert.deepEqual(qv.batch(s, 'CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)'), {
      changes: 2,
      transaction: 'committed',
    });
    qv.query(s, 'BEGIN');
    assert.deepEqual(qv.batch(s, 'INSERT INTO t VALUES (3)'), { changes: 1, transaction: 'joined' });
    // A batch BEGIN cannot open one: its own BEGIN comes first.
    qv.query(s, 'ROLLBACK');
    assert.deepEqual(qv.query(s, 'SELECT count(*) AS n FROM t').rows, [{ n: 2 }]);
    assert.throws(() => qv.batch(s, 'BEGIN'));
    assert.equal(qv.batch(s, 'SELECT 1').transaction, 'committed');
    // A failing text is rolled back whole.
    throwsModule(() => qv.batch(s, 'INSERT INTO t VALUES (9); SELECT * FROM nowhere'), 'no such table: nowhere', 'not_found');
    assert.deepEqual(qv.query(s, 'SELECT count(*) AS n FROM t').rows, [{ n: 2 }]);
  });
});

test('a COMMIT refused in batch leaves no transaction open', () => {
  withSession((s) => {
    qv.query(s, 'PRAGMA foreign_keys = ON');
    qv.batch(s, 'CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(x REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)');
    throwsModule(() => qv.batch(s, 'INSERT INTO c VALUES (5)'), 'FOREIGN KEY constraint failed', 'constraint');
    // Nothing stayed open: the next batch commits its own, and the row is gone.
    assert.equal(qv.batch(s, 'INSERT INTO p VALUES (1)').transaction, 'committed');
    assert.deepEqual(qv.query(s, 'SELECT count(*) AS n FROM c').rows, [{ n: 0 }]);
  });
});

test('each session keeps its own transaction and reads committed rows', () => {
  withSession((s, db) => {
    const other = qv.connect(db);
    try {
      qv.batch(s, 'CREATE TABLE t(a); INSERT INTO t VALUES (1)');
      qv.query(s, 'BEGIN');
      qv.query(s, 'INSERT INTO t VALUES (2)');
      assert.deepEqual(qv.query(other, 'SELECT count(*) AS n FROM t').rows, [{ n: 1 }]);
      assert.throws(() => qv.query(other, 'ROLLBACK'));
      assert.deepEqual(qv.query(s, 'SELECT count(*) AS n FROM t').rows, [{ n: 2 }]);
      qv.query(s, 'COMMIT');
      assert.deepEqual(qv.query(other, 'SELECT count(*) AS n FROM t').rows, [{ n: 2 }]);
      const inserted = qv.query(other, 'INSERT INTO t VALUES (3)');
      assert.equal(inserted.lastInsertRowid, 3);
      assert.equal(qv.query(s, 'SELECT 1').lastInsertRowid, 2);
    } finally {
      qv.disconnect(other);
    }
  });
});

test('close is refused while a session is open', () => {
  const db = qv.open(freshPath());
  const s = qv.connect(db);
  throwsModule(() => qv.close(db), 'this database still has 1 connection(s) open; free them before closing it.');
  qv.disconnect(s);
  qv.close(db);
});

function runWorker(source, data) {
  return new Promise((resolve, reject) => {
    // Settled when the worker has exited, its environment torn down.
    const w = new Worker(source, { eval: true, workerData: { modulePath, ...data } });
    let message;
    w.once('message', (m) => (message = m));
    w.once('error', reject);
    w.once('exit', (code) => (code === 0 ? resolve(message) : reject(new Error(`worker exited with ${code}`))));
  });
}

test('a Worker cannot use the main thread\'s handles but opens its own', async () => {
  const file = freshPath();
  const db = qv.open(file);
  const s = qv.connect(db);
  try {
    const got = await runWorker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const qv = require(workerData.modulePath);
       const seen = [];
       for (const f of [() => qv.query(workerData.s, 'SELECT 1'), () => qv.connect(workerData.db),
                        () => qv.close(workerData.db), () => qv.disconnect(workerData.s)]) {
         try { f(); seen.push('ran'); } catch (e) { seen.push(e.code + ': ' + e.message); }
       }
       const own = qv.open(workerData.file + '-worker');
       const os = qv.connect(own);
       seen.push(qv.query(os, 'SELECT 41 + 1 AS v').rows[0].v);
       qv.disconnect(os);
       qv.close(own);
       parentPort.postMessage(seen);`,
      { s, db, file },
    );
    assert.deepEqual(got.slice(0, 4), Array(4).fill('invalid_state: ' + threadMessage));
    assert.equal(got[4], 42);
    assert.deepEqual(qv.query(s, 'SELECT 1 AS v').rows, [{ v: 1 }]);
  } finally {
    qv.disconnect(s);
    qv.close(db);
  }
});

test('a Worker\'s environment teardown frees the handles it left open', async () => {
  const file = freshPath();
  const done = await runWorker(
    `const { parentPort, workerData } = require('node:worker_threads');
     const qv = require(workerData.modulePath);
     const db = qv.open(workerData.file);
     const s = qv.connect(db);
     qv.batch(s, 'CREATE TABLE left_open(a); INSERT INTO left_open VALUES (7)');
     parentPort.postMessage('left open');`,
    { file },
  );
  assert.equal(done, 'left open');
  // The file is locked while open: this open succeeds only if the worker's handles were closed.
  const db = qv.open(file);
  const s = qv.connect(db);
  assert.deepEqual(qv.query(s, 'SELECT a FROM left_open').rows, [{ a: 7 }]);
  qv.disconnect(s);
  qv.close(db);
});

// Deep statements end in the depth error, on the main thread and in a Worker.
const depthCheck = `
  const deepShapes = [['(', ')'], ['- ', ''], ['NOT ', ''], ['CASE WHEN 1 THEN ', ' END'], ['(SELECT ', ')'],
                      ['abs(', ')'], ['CAST(', ' AS INT)'], ['1 IN (', ')']];
  function depthOutcomes(qv, file) {
    const db = qv.open(file);
    const s = qv.connect(db);
    const out = [];
    for (const [open, close] of deepShapes) {
      const text = (n) => 'SELECT ' + open.repeat(n) + '1' + close.repeat(n);
      try { qv.query(s, text(100000)); out.push('ran'); } catch (e) { out.push(e.code + ': ' + e.message); }
      try { qv.query(s, text(50)); out.push('ok'); } catch (e) { out.push(e.code + ': ' + e.message); }
    }
    // The deepest nesting that runs, found by halving, and one level deeper.
    const outcome = (sql) => { try { qv.query(s, sql); return 'ok'; } catch (e) { return e.code + ': ' + e.message; } };
    for (const [open, close] of deepShapes.slice(0, 4)) {
      const text = (n) => 'SELECT ' + open.repeat(n) + '1' + close.repeat(n);
      let low = 1, high = 3000;
      while (low < high) {
        const middle = Math.floor((low + high + 1) / 2);
        if (outcome(text(middle)) === 'ok') low = middle; else high = middle - 1;
      }
      out.push(outcome(text(low)), low < 3000 ? outcome(text(low + 1)) : 'syntax: parser stack depth exceeded');
    }
    qv.disconnect(s);
    qv.close(db);
    return out;
  }`;

const depthError = /^syntax: (parser stack depth exceeded|expression tree depth exceeded)$/;
function checkDepth(outcomes) {
  assert.equal(outcomes.length, 2 * 8 + 2 * 4);
  for (let i = 0; i < 16; i += 2) {
    assert.match(outcomes[i], depthError);
    assert.equal(outcomes[i + 1], 'ok');
  }
  for (let i = 16; i < outcomes.length; i += 2) {
    assert.equal(outcomes[i], 'ok');
    assert.match(outcomes[i + 1], depthError);
  }
}

test('deep statements give the depth error on the main thread', () => {
  const depthOutcomes = new Function('return (function(){' + depthCheck + '; return depthOutcomes; })()')();
  checkDepth(depthOutcomes(qv, freshPath()));
});

test('deep statements give the depth error in a Worker', async () => {
  const got = await runWorker(
    `const { parentPort, workerData } = require('node:worker_threads');
     ${depthCheck}
     parentPort.postMessage(depthOutcomes(require(workerData.modulePath), workerData.file));`,
    { file: freshPath() },
  );
  checkDepth(got);
});
