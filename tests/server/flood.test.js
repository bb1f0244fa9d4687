'use strict';
// Another account floods the loopback port: thousands of connections
// that send half a request head and wait, reopened as soon as they are
// closed, and a stream of requests without the key. The user's own
// requests are answered throughout, the server does not die at its
// descriptor limit, and the log keeps the user's lines.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const S = require('./support');

const FLOOD = path.join(__dirname, 'fixtures', 'flood.js');

// Runs the flood as `account`; `held()` is the connections it holds now.
function flood(t, account, mode, port, count) {
  const child = spawn(S.asAccount(account)[0], [...S.asAccount(account).slice(1), process.execPath, FLOOD, mode, String(port), String(count)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => { child.kill('SIGKILL'); await exited; });
  const state = { held: 0, most: 0, done: false, child, exited };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = /^held (\d+)$/.exec(line);
    if (m) { state.held = Number(m[1]); state.most = Math.max(state.most, state.held); }
    if (line === 'done') state.done = true;
  });
  return state;
}

// The user's request, tried again when the connection was reset before an
// answer (a connection may be closed for room before its head is read).
async function userRequest(server, what) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await S.request(server.port, '/api/library');
    } catch (e) {
      if (attempt >= 3) throw new Error(`${what}: ${e.message} at each of ${attempt} attempts`);
    }
  }
}

test('the user is answered while another account holds connections with unfinished heads', async (t) => {
  const attacker = S.addAccount(t, 'flood');
  const server = await S.startServer(t, { wrap: ['prlimit', '--nofile=600:600', '--'] });
  const state = flood(t, attacker, 'heads', server.port, 1500);
  await S.waitFor('the flood to hold 300 connections', () => state.held >= 300);
  for (let i = 0; i < 10; i += 1) {
    const res = await userRequest(server, 'during the flood');
    assert.strictEqual(res.status, 200);
  }
  assert.ok(state.held >= 150, `the flood goes on (${state.held} held)`);
  await server.stop();
  const log = fs.readFileSync(server.logFile, 'utf8');
  assert.match(log, /Descriptor limit 600 /);
  assert.match(log, /Connections without the key closed in the last minute: \d+ too slow, [1-9]\d* over the limit/);
});

test('a server whose connections reach the descriptor limit lives on', async (t) => {
  const attacker = S.addAccount(t, 'flood');
  // Far more connections allowed than there are descriptors: accepting
  // fails for want of one while the flood lasts.
  const server = await S.startServer(t, { wrap: ['prlimit', '--nofile=200:200', '--'], env: { TROVIA_UNPROVEN_LIMIT: '5000' } });
  const state = flood(t, attacker, 'heads', server.port, 1000);
  await S.waitFor('the flood to hold 300 connections', () => state.held >= 300);
  assert.strictEqual(server.child.exitCode, null, 'the server runs');
  state.child.kill('SIGKILL');
  await state.exited;
  assert.strictEqual((await userRequest(server, 'after the flood')).status, 200);
  assert.strictEqual(server.child.exitCode, null, 'the server runs');
});

test('requests without the key are counted, not logged, and leave the user\'s log alone', async (t) => {
  const attacker = S.addAccount(t, 'unkeyed');
  const server = await S.startServer(t, { env: { TROVIA_LOG_MAX_BYTES: String(256 * 1024) } });
  assert.strictEqual((await S.request(server.port, '/api/library')).status, 200);
  const state = flood(t, attacker, 'unkeyed', server.port, 3000);
  await S.waitFor('the requests without the key to be answered', () => state.done);
  await server.stop();
  const log = fs.readFileSync(server.logFile, 'utf8');
  assert.ok(!fs.existsSync(`${server.logFile}.1`), 'the log was not rotated');
  assert.ok(log.length < 64 * 1024, `the log holds ${log.length} bytes`);
  assert.match(log, /Posted com\.trovia\.ready/);
  assert.match(log, /GET \/api\/library 200/);
  const counted = [...log.matchAll(/(\d+) requests without the key since the last count; the first: (.*)$/gm)];
  assert.strictEqual(counted.reduce((n, m) => n + Number(m[1]), 0), 3000);
  for (const m of counted) assert.ok(m[2].length < 400, 'samples are cut short');
});
