'use strict';
// One agent over its pipes, for the benchmarks: started, waited for until
// it is ready, asked one request at a time, and closed.
const { spawn } = require('node:child_process');
const readline = require('node:readline');

// Resolves with { agent, ask(name, args), close() } once the agent at
// `program` has said it is ready.
async function startAgent(program) {
  const agent = spawn(program, [], { stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: agent.stdout });
  const it = lines[Symbol.asyncIterator]();
  await it.next(); // ready
  const ask = async (name, args) => {
    agent.stdin.write(`${JSON.stringify({ name, args })}\n`);
    return JSON.parse((await it.next()).value);
  };
  const close = async () => {
    const exited = new Promise((resolve) => agent.once('exit', resolve));
    agent.stdin.end();
    await exited;
  };
  return { agent, ask, close };
}

// A thumbnail of `fpath` written to `tpath`, asked the way the server asks:
// minfo first, then scale with its facts.
async function makeThumbnail(ask, fpath, tpath, size = 256) {
  const m = (await ask('minfo', { fpath })).res;
  return ask('scale', {
    spath: fpath, tpath, ftype: m.ftype, mtype: m.mtype, index: -1,
    width: size, height: size, bcolor: 0xffffff, orn: m.orn || 1,
  });
}

module.exports = { startAgent, makeThumbnail };
