// Point queries by INTEGER PRIMARY KEY over 100,000 rows (QV_BENCH_ROWS): the
// module's query beside better-sqlite3 12.11.1 (SQLite 3.53.2), reusing its
// statement and preparing each time, in one run. Prints ns per call and the
// ratios. QV_NODE_MODULE names the built quorvandel.node; better-sqlite3 comes
// from the cache scripts/setup.sh fills (QV_BETTER_SQLITE3_DIR).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const rows = Number(process.env.QV_BENCH_ROWS || 100000);
const calls = Number(process.env.QV_BENCH_CALLS || 20000);
const qv = require(process.env.QV_NODE_MODULE);
const cache =
  process.env.QV_BETTER_SQLITE3_DIR ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'quorvandel', 'better-sqlite3-12.11.1');
let Peer = null;
try {
  Peer = require(path.join(cache, 'node_modules', 'better-sqlite3'));
} catch (e) {
  console.log(`better-sqlite3 not found in ${cache}: measuring the module alone`);
}

function timed(call) {
  let seed = 1;
  const key = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) % rows) + 1;
  for (let i = 0; i < 1000; i++) call(key());
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) call(key());
  return Number(process.hrtime.bigint() - start) / calls;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-node-bench-'));
const db = qv.open(path.join(dir, 'point.qv'));
const s = qv.connect(db);
qv.batch(
  s,
  `CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL);
   INSERT INTO t SELECT value, 'alpha' || (value * 7919 % 1000003), value / 3.0 FROM generate_series(1, ${rows})`,
);
const ours = timed((k) => qv.query(s, 'SELECT a, b FROM t WHERE id = ?', [k]));
console.log(`quorvandel query                   ${ours.toFixed(0).padStart(9)} ns`);
if (Peer) {
  const peer = new Peer(path.join(dir, 'point.db'));
  peer.pragma('journal_mode = WAL');
  peer.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL)');
  const insert = peer.prepare('INSERT INTO t VALUES (?, ?, ?)');
  peer.transaction(() => {
    for (let i = 1; i <= rows; i++) insert.run(i, `alpha${(i * 7919) % 1000003}`, i / 3);
  })();
  const stmt = peer.prepare('SELECT a, b FROM t WHERE id = ?');
  const reused = timed((k) => stmt.get(k));
  const each = timed((k) => peer.prepare('SELECT a, b FROM t WHERE id = ?').get(k));
  console.log(`better-sqlite3 on SQLite ${peer.prepare('SELECT sqlite_version() AS v').get().v}`);
  console.log(`better-sqlite3 reused statement    ${reused.toFixed(0).padStart(9)} ns   ratio ${(ours / reused).toFixed(2)}`);
  console.log(`better-sqlite3 prepare each call   ${each.toFixed(0).padStart(9)} ns   ratio ${(ours / each).toFixed(2)}`);
  peer.close();
}
qv.disconnect(s);
qv.close(db);
fs.rmSync(dir, { recursive: true, force: true });
