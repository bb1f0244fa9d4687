'use strict';
// The pool of agent children: per-request time limit, restart after one
// dies (also in the middle of a request, which is then tried once more on
// a live agent), and the machine kept awake for long runs.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const proxyEnv = S.proxyAgentEnv;

async function about(server) {
  return (await S.request(server.port, '/api/about')).json;
}

// The server's facts once `count` agent restarts have happened: an agent
// that overran is killed at once, and its successor starts when its end
// has been seen.
async function afterRestarts(server, count) {
  let facts;
  await S.waitFor(`${count} agent restarts`, async () => {
    facts = await about(server);
    return facts.agent.restarts >= count;
  });
  return facts;
}

test('a request that overruns its time limit fails alone; the agent is restarted', async (t) => {
  const lib = S.tempDir(t);
  fs.writeFileSync(path.join(lib, 'stall.png'), S.makePng(8, 8));
  fs.writeFileSync(path.join(lib, 'fine.png'), S.makePng(8, 8));
  const server = await S.startServer(t, {
    settings: { folders: [lib] }, env: proxyEnv(lib, { TROVIA_AGENT_TIMEOUT_MS: '3000' }),
  });
  const before = await about(server);
  const hung = await S.request(server.port, `/api/minfo?path=${S.q(path.join(lib, 'stall.png'))}`);
  assert.strictEqual(hung.status, 200);
  assert.strictEqual(hung.json.error, 'Agent request timed out');
  const fine = await S.request(server.port, `/api/minfo?path=${S.q(path.join(lib, 'fine.png'))}`);
  assert.strictEqual(fine.status, 200);
  assert.notStrictEqual(fine.json.error, 'Agent request timed out');
  const after = await afterRestarts(server, before.agent.restarts + 1);
  assert.strictEqual(after.commands.help, 'Help on commands');
  assert.strictEqual(after.agent.restarts, before.agent.restarts + 1);
  // One agent was replaced; the others kept running.
  assert.strictEqual(after.agent.pids.filter((pid) => !before.agent.pids.includes(pid)).length, 1);
  assert.match(fs.readFileSync(server.logFile, 'utf8'), /Agent request minfo exceeded 3000 ms/);

  // A thumbnail that hangs the agent gives a placeholder, and the file is
  // not tried again at once.
  const stall = `/api/thumb?path=${S.q(path.join(lib, 'stall.png'))}`;
  const first = await S.request(server.port, stall);
  assert.strictEqual(first.status, 200);
  assert.strictEqual(first.headers['x-trovia-placeholder'], 'Agent request timed out');
  const restarts = (await afterRestarts(server, after.agent.restarts + 1)).agent.restarts;
  const again = await S.request(server.port, stall);
  assert.strictEqual(again.headers['x-trovia-placeholder'], 'Agent request timed out');
  assert.strictEqual((await about(server)).agent.restarts, restarts);
});

test('an agent killed in the middle of a request: the request is tried once more on a live agent', async (t) => {
  const lib = S.tempDir(t);
  fs.writeFileSync(path.join(lib, 'stall.png'), S.makePng(60, 40));
  for (let i = 0; i < 6; i += 1) fs.writeFileSync(path.join(lib, `other${i}.png`), S.makePng(50, 30));
  const work = S.tempDir(t);
  const server = await S.startServer(t, { settings: { folders: [lib] }, env: proxyEnv(work, { STALL_ONCE: '1' }) });
  const first = await about(server);
  assert.ok(first.agent.pids.length >= 2, 'a pool of at least two agents');
  const pending = S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, 'stall.png'))}`);
  const mark = path.join(work, 'stalled');
  await S.waitFor('the stalled request', () => fs.existsSync(mark) && fs.readFileSync(mark, 'utf8'));
  const victim = Number(fs.readFileSync(mark, 'utf8'));
  // The other agents' work goes on meanwhile.
  const others = Array.from({ length: 6 }, (_, i) => S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, `other${i}.png`))}`));
  process.kill(victim, 'SIGKILL');
  const res = await pending;
  assert.strictEqual(res.status, 200);
  assert.strictEqual(res.headers['content-type'], 'image/jpeg');
  assert.deepStrictEqual(S.jpegSize(res.body), { width: 60, height: 40 });
  for (const other of await Promise.all(others)) assert.strictEqual(other.headers['content-type'], 'image/jpeg');
  // The killed agent's restart may come after the answers.
  let next;
  await S.waitFor('the restart', async () => {
    next = await about(server);
    return next.agent.restarts > first.agent.restarts;
  });
  assert.strictEqual(next.agent.retries, 1);
  assert.strictEqual(next.agent.restarts, first.agent.restarts + 1);
  assert.ok(!next.agent.pids.includes(victim));
  const log = fs.readFileSync(server.logFile, 'utf8');
  assert.match(log, /Agent ended with signal SIGKILL/);
  assert.match(log, /Agent died during minfo; trying it once more/);
});

test('the agent queue is bounded: beyond its limit a request is answered 503 at once', async (t) => {
  const lib = S.tempDir(t);
  for (const name of ['stall1.png', 'stall2.png', 'fine.png']) fs.writeFileSync(path.join(lib, name), S.makePng(8, 8));
  const work = S.tempDir(t);
  const server = await S.startServer(t, {
    settings: { folders: [lib], agents: 2 },
    env: proxyEnv(work, { TROVIA_AGENT_TIMEOUT_MS: '3000', TROVIA_AGENT_QUEUE_LIMIT: '2' }),
  });
  const minfo = (name) => S.request(server.port, `/api/minfo?path=${S.q(path.join(lib, name))}`);
  const minfos = () => fs.readFileSync(path.join(work, 'trace.txt'), 'utf8').split('\n').filter((n) => n === 'minfo').length;
  // Both agents hang on a request each; of three more, two wait in the
  // queue and whichever comes last is one too many: it is answered 503 at
  // once, before the others end.
  const hung = [minfo('stall1.png'), minfo('stall2.png')];
  await S.waitFor('both agents to hang', () => minfos() === 2);
  const settled = [];
  const more = await Promise.all(['stall1.png', 'stall2.png', 'stall1.png'].map(
    (name) => minfo(name).then((res) => { settled.push(res); return res; })));
  assert.deepStrictEqual(more.map((res) => res.status).sort(), [200, 200, 503]);
  assert.strictEqual(settled[0].status, 503);
  const queued = more.filter((res) => res.status !== 503);
  for (const res of await Promise.all([...hung, ...queued])) assert.strictEqual(res.json.error, 'Agent request timed out');
  const after = await minfo('fine.png');
  assert.strictEqual(after.status, 200);
  assert.strictEqual(after.json.error, null);
});

test('the real agent killed during a thumbnail run: the run goes on with a new agent', async (t) => {
  const lib = S.tempDir(t);
  for (let i = 0; i < 120; i += 1) fs.writeFileSync(path.join(lib, `n${i}.png`), S.makePng(300, 200));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const first = await about(server);
  await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  process.kill(first.agent.pid, 'SIGKILL');
  await S.waitFor('the run to end', async () => {
    const p = (await S.request(server.port, '/api/progress')).json;
    return !p.running && p.done === 120;
  }, 120000);
  const next = await about(server);
  assert.ok(next.agent.restarts >= 1);
  assert.notStrictEqual(next.agent.pid, first.agent.pid);
  const thumb = await S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, 'n7.png'))}`);
  assert.strictEqual(thumb.status, 200);
  assert.strictEqual((await server.stop()).code, 0);
});

// With one agent too, which then also serves power management between
// the requests of the run.
for (const agents of [1, 2]) {
  test(`a long thumbnail run keeps the machine awake until it ends (${agents} agents)`, async (t) => {
    const lib = S.tempDir(t);
    for (let i = 0; i < 60; i += 1) fs.writeFileSync(path.join(lib, `a${i}.png`), S.makePng(64, 64));
    const work = S.tempDir(t);
    const server = await S.startServer(t, { settings: { folders: [lib], agents }, env: proxyEnv(work) });
    assert.strictEqual((await about(server)).agent.pids.length, agents);
    await S.request(server.port, `/api/list?path=${S.q(lib)}`);
    await S.waitFor('the run to end', async () => {
      const p = (await S.request(server.port, '/api/progress')).json;
      return !p.running && p.done === 60;
    }, 120000);
    const trace = () => fs.readFileSync(path.join(work, 'trace.txt'), 'utf8').trim().split('\n');
    const names = trace();
    const deny = names.indexOf('pm_deny');
    assert.ok(deny >= 0, 'pm_deny was asked for');
    // Without pm_deny in the agent there is nothing to allow again.
    const log = fs.readFileSync(server.logFile, 'utf8');
    if (!/Power management is not available/.test(log)) {
      await S.waitFor('pm_allow', () => trace().includes('pm_allow'));
      assert.ok(trace().lastIndexOf('pm_allow') > names.lastIndexOf('minfo'));
      const count = (name) => trace().filter((n) => n === name).length;
      assert.strictEqual(count('pm_deny'), count('pm_allow'));
    }
    // A small folder does not.
    const small = path.join(lib, 'small');
    fs.mkdirSync(small);
    fs.writeFileSync(path.join(small, 'one.png'), S.makePng(8, 8));
    const before = trace().filter((n) => n === 'pm_deny').length;
    await S.request(server.port, `/api/list?path=${S.q(small)}`);
    await S.waitFor('the small run', async () => (await S.request(server.port, '/api/progress')).json.done === 1);
    assert.strictEqual(trace().filter((n) => n === 'pm_deny').length, before);
  });
}
