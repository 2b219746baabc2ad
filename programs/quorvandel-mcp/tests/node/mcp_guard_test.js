// What a client of a read-only or confined server must not reach, driven by
// the SDK's client over stdio: files the server would write or truncate, the
// key it was started with, the programs of the host.
'use strict';
const { test } = require('node:test');
const { execFileSync } = require('node:child_process');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const forms = [
  { name: 'quorvandel-mcp', command: process.env.QV_MCP, words: [] },
  { name: 'quorvandel mcp', command: process.env.QV_QUORVANDEL, words: ['mcp'] },
];

async function connect(form, args, cwd) {
  const transport = new StdioClientTransport({
    command: form.command,
    args: [...form.words, ...args],
    env: { PATH: process.env.PATH, HOME: process.env.HOME },
    cwd,
    stderr: 'pipe',
  });
  const client = new Client({ name: 'quorvandel-tests', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

function text(result) {
  return result.content.map((c) => c.text).join('');
}

function digest(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// A root holding a database with rows, a text file and a key file.
function makeRoot() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mcp-guard-')));
  const db = path.join(dir, 'db.tvb');
  execFileSync(process.env.QV_QUORVANDEL, ['create', db], { env: { PATH: process.env.PATH } });
  execFileSync(process.env.QV_QUORVANDEL, ['--db', db, 'batch', "CREATE TABLE t(a); INSERT INTO t VALUES ('row one'), ('row two')"],
    { env: { PATH: process.env.PATH } });
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'notes kept\n');
  return { dir, db };
}

for (const form of forms) {
  test(`${form.name}: a read-only server writes no file and empties none`, async () => {
    const { dir, db } = makeRoot();
    const before = { db: digest(db), notes: digest(path.join(dir, 'notes.txt')) };
    try {
      const client = await connect(form, ['--readonly', '--root', dir, '--db', db], dir);
      try {
        for (const out of [db, path.join(dir, 'notes.txt'), path.join(dir, 'new.csv')]) {
          const refused = await client.callTool({ name: 'export', arguments: { table: 't', out } });
          assert.strictEqual(refused.isError, true, `${out}: ${text(refused)}`);
          assert.ok(text(refused).startsWith('Error [readonly]: '), text(refused));
        }
        const shown = await client.callTool({ name: 'export', arguments: { table: 't' } });
        assert.strictEqual(shown.isError, false, text(shown));
        assert.ok(text(shown).includes('row two'));
        for (const input of ['.output db.tvb', '.once db.tvb', '.system touch ' + path.join(dir, 'ran')]) {
          const refused = await client.callTool({ name: 'run', arguments: { input: `${input}\nSELECT 1;` } });
          assert.strictEqual(refused.isError, true, `${input}: ${text(refused)}`);
        }
        const backup = await client.callTool({ name: 'backup', arguments: { file: path.join(dir, 'copy.tvb') } });
        assert.strictEqual(backup.isError, false, text(backup));
        const rows = await client.callTool({ name: 'query', arguments: { sql: 'SELECT count(*) AS n FROM t', output: 'json' } });
        assert.deepStrictEqual(JSON.parse(text(rows)).rows, [[2]]);
      } finally {
        await client.close();
      }
      assert.strictEqual(digest(db), before.db);
      assert.strictEqual(digest(path.join(dir, 'notes.txt')), before.notes);
      assert.ok(!fs.existsSync(path.join(dir, 'new.csv')));
      assert.ok(!fs.existsSync(path.join(dir, 'ran')));
      const copied = execFileSync(process.env.QV_QUORVANDEL, ['--db', path.join(dir, 'copy.tvb'), 'query', 'SELECT count(*) FROM t'],
        { env: { PATH: process.env.PATH } }).toString();
      assert.ok(copied.includes('2'), copied);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${form.name}: the key file is read before confinement and served to no one`, async () => {
    const { dir } = makeRoot();
    const passphrase = 'the served passphrase';
    const keyFile = path.join(dir, 'pass.key');
    fs.writeFileSync(keyFile, passphrase + '\n', { mode: 0o600 });
    const encrypted = path.join(dir, 'e.tvb');
    execFileSync(process.env.QV_QUORVANDEL, ['--key-file', keyFile, 'create', encrypted], { env: { PATH: process.env.PATH } });
    fs.linkSync(keyFile, path.join(dir, 'linked.key'));
    try {
      const client = await connect(form, ['--root', dir, '--key-file', keyFile, '--db', encrypted], dir);
      try {
        const probes = [
          { name: 'query', arguments: { sql: "SELECT data FROM fsdir('pass.key')" } },
          { name: 'query', arguments: { sql: "SELECT data FROM fsdir('linked.key')" } },
          { name: 'query', arguments: { sql: "SELECT name, data FROM fsdir('.')" } },
          { name: 'import', arguments: { file: keyFile, table: 'k' } },
          { name: 'import', arguments: { file: path.join(dir, 'linked.key'), table: 'k2' } },
          { name: 'run', arguments: { input: `.import ${keyFile} k3` } },
          { name: 'run', arguments: { input: `.read ${keyFile}` } },
        ];
        for (const probe of probes) {
          const got = await client.callTool(probe);
          assert.ok(!text(got).includes(passphrase), `${JSON.stringify(probe)}: ${text(got)}`);
        }
        const schema = await client.callTool({ name: 'query', arguments: { sql: 'SELECT group_concat(sql) AS s FROM sqlite_schema' } });
        assert.ok(!text(schema).includes('passphrase'), text(schema));
      } finally {
        await client.close();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
