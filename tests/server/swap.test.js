'use strict';
// Check and use one file: another account owns a folder in a shared
// library folder and swaps it, again and again, for a link to the user's
// private folder while the user's thumbnails, views and facts of its files
// are asked for. The agent reads only the very file the server checked:
// only what the other account owns comes back.

const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const S = require('./support');

// Whether a picture is mostly red (the private one) or blue (the other
// account's), by ImageMagick's mean of its pixels; null for neither.
function colourOf(jpeg) {
  const [r, b] = execFileSync('convert', ['jpeg:-', '-resize', '1x1!', '-format', '%[fx:int(255*r)] %[fx:int(255*b)]', 'info:-'],
    { input: jpeg, encoding: 'utf8' }).trim().split(' ').map(Number);
  if (r > 150 && b < 100) return 'red';
  if (b > 150 && r < 100) return 'blue';
  return null;
}

test('a folder swapped for a link to a private folder gives nothing of the private folder', async (t) => {
  const attacker = S.addAccount(t, 'swapper');
  const top = S.tempDir(t);
  // The library folder is shared (sticky, open to all); the user's private
  // folder lies outside it and holds a portrait picture of the same name.
  const lib = path.join(top, 'shared');
  fs.mkdirSync(lib, { mode: 0o1777 });
  fs.chmodSync(lib, 0o1777);
  fs.chmodSync(top, 0o755);
  const priv = path.join(top, 'private');
  fs.mkdirSync(priv);
  fs.writeFileSync(path.join(priv, 'pic.png'), S.makePng(40, 90, [220, 20, 20]));
  // Videos too, whose frames a contained thumbnailer takes.
  const video = (colour, file) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
    `color=c=${colour}:size=96x64:duration=1`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  video('red', path.join(priv, 'clip.mp4'));
  const theirs = path.join(lib, 'theirs');
  fs.mkdirSync(theirs);
  fs.writeFileSync(path.join(theirs, 'pic.png'), S.makePng(90, 40, [20, 20, 220]));
  video('blue', path.join(theirs, 'clip.mp4'));
  for (const p of [theirs, path.join(theirs, 'pic.png'), path.join(theirs, 'clip.mp4')]) fs.chownSync(p, attacker.uid, attacker.gid);

  const server = await S.startServer(t, { settings: { folders: [lib] }, env: { TROVIA_THUMB_RETRY_MS: '1' } });
  const [cmd, ...args] = S.asAccount(attacker);
  const swapper = spawn(cmd, [...args, process.execPath, path.join(__dirname, 'fixtures', 'swapper.js'), theirs, priv],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => swapper.on('exit', resolve));
  t.after(async () => { swapper.kill('SIGKILL'); await ended; });
  await new Promise((resolve) => readline.createInterface({ input: swapper.stdout }).once('line', resolve));

  const files = [path.join(theirs, 'pic.png'), path.join(theirs, 'clip.mp4')];
  const shapes = { theirs: 0, private: 0, other: 0 };
  const seen = {};
  for (let i = 0; i < 200; i += 1) {
    const kind = ['thumb', 'view', 'minfo', 'thumb'][i % 4];
    const file = files[i % 4 === 3 ? 1 : 0];
    const res = await S.request(server.port, `/api/${kind}?path=${S.q(file)}`);
    const tag = `${path.basename(file)} ${kind} ${res.status} ${res.headers['x-trovia-placeholder'] || ''}${kind === 'minfo' && res.json ? JSON.stringify(res.json).slice(0, 300) : ''}`;
    seen[tag] = (seen[tag] || 0) + 1;
    if (kind === 'minfo') {
      const info = res.json && res.json.info;
      if (info && info.width) shapes[info.width > info.height ? 'theirs' : 'private'] += 1;
      else shapes.other += 1;
      continue;
    }
    const colour = res.status === 200 && res.headers['content-type'] === 'image/jpeg' ? colourOf(res.body) : null;
    shapes[colour === 'red' ? 'private' : colour === 'blue' ? 'theirs' : 'other'] += 1;
  }
  assert.strictEqual(shapes.private, 0, `the private picture came back: ${JSON.stringify(shapes)} ${JSON.stringify(seen)}`);
  assert.ok(shapes.theirs > 0, `the other account's own picture came back: ${JSON.stringify(shapes)} ${JSON.stringify(seen)}`);
  assert.strictEqual(server.child.exitCode, null);
});
