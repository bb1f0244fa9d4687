'use strict';
// The server's side of the agent protocol (lib/protocol.js) against the
// agent's own: the media protocol the agent prints, the commands its help
// lists, and a thumbnail asked for with the server's arguments.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const S = require('./support');

const P = require(path.join(path.dirname(S.RUN_JS), 'lib', 'protocol.js'));

// The agent as the server runs it: one request line, one reply line.
function startAgent(t) {
  const child = spawn(S.AGENT, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(() => { child.stdin.end(); return exited; });
  return {
    ready: lines.next(),
    async ask(name, args) {
      child.stdin.write(`${JSON.stringify(args === undefined ? { name } : { name, args })}\n`);
      return JSON.parse((await lines.next()).value);
    },
  };
}

test('the server and the agent name the same scale arguments and types', () => {
  const agent = JSON.parse(execFileSync(S.AGENT, ['-protocol'], { encoding: 'utf8' }));
  assert.deepStrictEqual(agent.scale, [...P.SCALE_ARGS]);
  const byName = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k.toLowerCase(), v]));
  assert.deepStrictEqual(agent.mtype, byName(P.MEDIA));
  assert.deepStrictEqual(agent.ftype, byName(P.FILE));
  // The arguments are built whole and in the agent's order.
  const facts = P.thumbFacts({ ftype: P.FILE.FILE, mtype: P.MEDIA.PDF, width: 300, height: 400 });
  assert.deepStrictEqual(Object.keys(P.scaleArgs({ spath: 'a', tpath: 'b', facts, size: 256 })), agent.scale);
});

test('every command the server sends is one the agent has; a thumbnail made with the server\'s arguments', async (t) => {
  const agent = startAgent(t);
  assert.strictEqual((await agent.ready).value, 'ready');
  const help = (await agent.ask(P.CMD.HELP)).res;
  for (const name of Object.values(P.CMD)) assert.ok(name in help, `the agent has ${name}`);
  assert.ok(P.isNotFound(await agent.ask('no_such_command')), 'the agent says so for a command it lacks');

  const dir = S.tempDir(t);
  const cases = [
    // file, its media type, the thumbnail's box
    ['wide.png', S.makePng(600, 300), P.MEDIA.IMAGE, { width: 256, height: 128 }],
    ['doc.pdf', S.makePdf(1), P.MEDIA.PDF, { width: 192, height: 256 }],
    ['notes.txt', Buffer.from('text\n'), P.MEDIA.OTHER, null],
  ];
  for (const [name, bytes, mtype, box] of cases) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    const info = await agent.ask(P.CMD.MINFO, P.minfoArgs(file));
    const facts = P.thumbFacts(info.res);
    assert.strictEqual(facts.ftype, P.FILE.FILE, name);
    assert.strictEqual(facts.mtype, mtype, name);
    const out = path.join(dir, `${name}.jpg`);
    const reply = await agent.ask(P.CMD.SCALE, P.scaleArgs({ spath: file, tpath: out, facts, size: 256 }));
    assert.strictEqual(reply.res, fs.statSync(out).size, `${name}: ${reply.err}`);
    const size = S.jpegSize(fs.readFileSync(out));
    if (box) assert.deepStrictEqual(size, box, name);
    else assert.ok(size.width <= 256 && size.height <= 256, name);
  }
  const folder = P.thumbFacts((await agent.ask(P.CMD.MINFO, P.minfoArgs(dir))).res);
  assert.strictEqual(folder.ftype, P.FILE.FOLDER);
  assert.strictEqual(P.thumbFacts((await agent.ask(P.CMD.MINFO, P.minfoArgs(path.join(dir, 'gone')))).res), null);
});

test('a view is bounded by its pixels: an image is never enlarged, a page is drawn at the size asked', () => {
  const square = 4096 * 4096;
  const { IMAGE, PDF } = P.MEDIA;
  const cases = [
    // [mtype, width, height, size asked, size given]
    [IMAGE, 9000, 1500, 9216, 9216], // 9000x1500 (its own pixels) fits
    [IMAGE, 20000, 20000, 16384, 4096],
    [IMAGE, 20000, 10000, 16384, 5792], // 5792x2896
    [IMAGE, 3000, 2000, 4096, 4096], // drawn at 3000 px, its own
    [PDF, 300, 400, 16384, 4729], // 4729x3547
    [PDF, 300, 400, 2048, 2048],
    [IMAGE, 0, 0, 16384, 4096], // shape unknown: taken as square
  ];
  for (const [mtype, width, height, size, want] of cases) {
    const got = P.boundedSize({ mtype, width, height }, size, square);
    assert.strictEqual(got, want, `${width}x${height} at ${size}`);
    const long = Math.max(width, height) || 1;
    const drawn = mtype === PDF ? got : Math.min(got, long);
    assert.ok(drawn * drawn * (Math.min(width, height) || 1) / long <= square, `${width}x${height} within the bound`);
  }
});
