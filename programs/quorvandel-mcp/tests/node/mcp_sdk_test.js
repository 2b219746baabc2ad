// Both programs that serve MCP, driven end to end by the SDK's client over
// stdio: initialize, tools/list, tools/call, cancellation, end of input.
'use strict';
const { test } = require('node:test');
const { execFileSync } = require('node:child_process');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const forms = [
  { name: 'quorvandel-mcp', command: process.env.QV_MCP, words: [] },
  { name: 'quorvandel mcp', command: process.env.QV_QUORVANDEL, words: ['mcp'] },
];

async function connect(form, args = [], env = {}) {
  const transport = new StdioClientTransport({
    command: form.command,
    args: [...form.words, ...args],
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
    stderr: 'pipe',
  });
  let err = '';
  transport.stderr.on('data', (chunk) => { err += chunk; });
  const client = new Client({ name: 'quorvandel-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => err };
}

function text(result) {
  assert.strictEqual(result.content.length, 1);
  assert.strictEqual(result.content[0].type, 'text');
  return result.content[0].text;
}

for (const form of forms) {
  test(`${form.name}: the negotiated version, the tool list and a query`, async () => {
    const { client } = await connect(form);
    try {
      assert.deepStrictEqual(client.getServerVersion(), { name: 'quorvandel', version: '2.2.0' });
      const { tools } = await client.listTools();
      assert.strictEqual(tools.length, 29);
      for (const excluded of ['encrypt', 'decrypt', 'rekey', 'shell', 'mcp'])
        assert.ok(!tools.some((t) => t.name === `quorvandel_${excluded}`));
      const query = tools.find((t) => t.name === 'quorvandel_query');
      assert.deepStrictEqual(Object.keys(query.inputSchema.properties), ['sql', 'params', 'params-file', 'limit', 'db', 'output']);
      assert.deepStrictEqual(query.inputSchema.required, ['sql']);
      assert.deepStrictEqual(query.inputSchema.properties.output.enum, ['text', 'json']);
      assert.deepStrictEqual(query.inputSchema.properties.params.items, { type: ['string', 'number', 'boolean', 'null'] });
      assert.strictEqual(query.inputSchema.additionalProperties, false);

      const json = await client.callTool({ name: 'quorvandel_query', arguments: { sql: 'SELECT 1 AS a, \'x\' AS b', output: 'json' } });
      assert.strictEqual(json.isError, false);
      const parsed = JSON.parse(text(json));
      assert.deepStrictEqual(Object.keys(parsed),
        ['ok', 'command', 'columns', 'rows', 'row_count', 'total', 'more', 'changes', 'last_insert_rowid', 'elapsed_ms', 'text']);
      assert.deepStrictEqual(parsed.rows, [[1, 'x']]);
      assert.ok(/"elapsed_ms": [0-9.e-]*[.e]/.test(text(json)));
    } finally {
      await client.close();
    }
  });

  test(`${form.name}: refusals of the arguments and failures as tool results`, async () => {
    const { client, stderr } = await connect(form, ['--readonly']);
    try {
      const refusals = [
        [{ name: 'quorvandel_tables' }, "tool arguments must be an object."],
        [{ name: 'query', arguments: { sqll: 'x' } }, "'query' has no 'sqll' argument."],
        [{ name: 'query', arguments: { sql: 'SELECT 1', limit: 5.5 } }, "'limit' has to be a integer."],
        [{ name: 'query', arguments: { sql: 'SELECT 1', limit: '5' } }, "'limit' has to be a integer."],
        [{ name: 'query', arguments: { sql: 'SELECT 1', output: 'yaml' } }, "'output' must be one of: text, json."],
        [{ name: 'query', arguments: { sql: 'SELECT ?', params: [1, ['a', 1]] } }, "'params' has to be a array."],
        [{ name: 'query', arguments: {} }, "'sql' is required."],
      ];
      for (const [params, message] of refusals) {
        await assert.rejects(client.callTool(params), (e) => e.code === -32602 && e.message.includes(message), message);
      }
      const accepted = await client.callTool({ name: 'query', arguments: { sql: 'SELECT ?1, ?2, ?3, ?4, ?5', params: [1, 'a', null, [0.5, 1], { blob: '00ff' }], limit: 5.0 } });
      assert.strictEqual(accepted.isError, false, text(accepted));

      const excluded = await client.callTool({ name: 'quorvandel_encrypt', arguments: {} });
      assert.strictEqual(excluded.isError, true);
      assert.ok(text(excluded).startsWith("'quorvandel_encrypt' is not served over MCP: "));
      const missing = await client.callTool({ name: 'nope', arguments: {} });
      assert.strictEqual(text(missing), "there is no tool called 'nope'. Call tools/list to see what there is.");

      const exec = await client.callTool({ name: 'quorvandel_exec', arguments: { sql: 'CREATE TABLE t(a)' } });
      assert.strictEqual(exec.isError, true);
      assert.strictEqual(text(exec), "Error [readonly]: 'exec' changes the database, and this is read only.");
      const execJson = await client.callTool({ name: 'exec', arguments: { sql: 'CREATE TABLE t(a)', output: 'json' } });
      assert.strictEqual(JSON.parse(text(execJson)).status, 'readonly');

      const stdin = await client.callTool({ name: 'query', arguments: { sql: 'SELECT ?', 'params-file': '-' } });
      assert.strictEqual(stdin.isError, true);
      const devStdin = await client.callTool({ name: 'query', arguments: { sql: 'SELECT ?', 'params-file': '/dev/stdin' } });
      assert.strictEqual(devStdin.isError, true);
    } finally {
      await client.close();
    }
    assert.strictEqual(stderr(), '');
  });

  test(`${form.name}: a cancelled request ends interrupted and the next one runs`, async () => {
    const { client } = await connect(form);
    try {
      const controller = new AbortController();
      const running = client.callTool(
        { name: 'query', arguments: { sql: 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c' } },
        undefined, { signal: controller.signal, timeout: 30000 });
      setTimeout(() => controller.abort('enough'), 300);
      await assert.rejects(running);
      const next = await client.callTool({ name: 'query', arguments: { sql: 'SELECT 42 AS n' } });
      assert.strictEqual(next.isError, false);
      assert.ok(text(next).includes('42'));
    } finally {
      await client.close();
    }
  });

  test(`${form.name}: --root confines db, fsdir and zipfile`, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mcp-'));
    try {
      const { client } = await connect(form, ['--root', dir]);
      try {
        const outside = await client.callTool({ name: 'query', arguments: { sql: 'SELECT 1', db: '/etc/x.tvb' } });
        assert.strictEqual(outside.isError, true);
        assert.ok(text(outside).includes('which this server is confined to.'), text(outside));
        for (const sql of ["SELECT name FROM fsdir('/etc')", "SELECT name FROM zipfile('/etc/x.zip')"]) {
          const refused = await client.callTool({ name: 'query', arguments: { sql } });
          assert.strictEqual(refused.isError, true, `${sql}: ${text(refused)}`);
        }
      } finally {
        await client.close();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${form.name}: query as json equals the main program's --json and sqlite3's rows`, async () => {
    const sql = "SELECT 1 AS i, 2.5 AS r, 't' AS s, NULL AS n, x'00ff' AS b UNION ALL SELECT 2, 0.1, 'u', NULL, x''";
    const { client } = await connect(form);
    try {
      const served = JSON.parse(text(await client.callTool({ name: 'quorvandel_query', arguments: { sql, output: 'json' } })));
      const direct = JSON.parse(execFileSync(process.env.QV_QUORVANDEL, ['query', sql, '--json'], { env: { PATH: process.env.PATH } }));
      delete served.elapsed_ms;
      delete direct.elapsed_ms;
      assert.deepStrictEqual(served, direct);
      // sqlite3 -json gives objects and no blob form of its own: the blobs are
      // compared as the hex the server's {"blob": ...} cells hold.
      const oracle = JSON.parse(execFileSync('sqlite3', ['-json', ':memory:', sql.replace(/x'00ff' AS b/, "hex(x'00ff') AS b").replace(/x''$/, "hex(x'')")]));
      assert.deepStrictEqual(served.rows.map((row) => row.map((v) => (v && typeof v === 'object' ? v.blob.toUpperCase() : v))),
        oracle.map((row) => Object.values(row)));
    } finally {
      await client.close();
    }
  });
}
