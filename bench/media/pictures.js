'use strict';
// Camera raw photos and parts of huge photos through the running agent.
// Raw photos are asked for as the server asks (minfo, then scale to 256 px): a DNG of 24 megapixels with the camera's
// preview of 1620 px (the preview, as cameras store one), and DNGs of 24
// and 50 megapixels whose first image is the raw data itself and which
// have no preview (a half-size decode in a fenced copy of the agent), and
// a view of 4096 px of the 24 megapixel one (the whole raw decoded).
// Beside them, the same thumbnail of a JPEG of 24 megapixels, the agent's
// everyday work. Then the parts a viewer zoomed into a JPEG of 20000 x
// 20000 asks for (region): a screenful (1920 x 1080) at its own pixels
// from its top, its middle and its bottom, and one at half its pixels.
//
//   TROVIA_BUNDLE=build/Trovia node bench/media/pictures.js [ROUNDS]

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startAgent, makeThumbnail } = require('../support/agent_client');
const { makeRawDng } = require('../../tests/a11y/corpus');

const AGENT = path.join(process.env.TROVIA_BUNDLE, 'Contents', 'Executables', 'TroviaAgent');
const ROUNDS = Number(process.argv[2] || 5);
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-raw-bench-'));
  try {
    execFileSync('vips', ['black', path.join(dir, 'p.v'), '1620', '1080', '--bands', '3']);
    execFileSync('vips', ['linear', path.join(dir, 'p.v'), path.join(dir, 'q.v'), '1 1 1', '255 0 255', '--uchar']);
    execFileSync('vips', ['copy', path.join(dir, 'q.v'), path.join(dir, 'preview.jpg'), '--interpretation', 'srgb']);
    const preview = { jpeg: fs.readFileSync(path.join(dir, 'preview.jpg')), width: 1620, height: 1080 };
    makeRawDng(path.join(dir, 'camera24.dng'), 6000, 4000, 1, preview);
    makeRawDng(path.join(dir, 'raw24.dng'), 6000, 4000);
    makeRawDng(path.join(dir, 'raw50.dng'), 8688, 5792, 6);
    execFileSync('vips', ['black', path.join(dir, 'flat.v'), '6000', '4000', '--bands', '3']);
    execFileSync('vips', ['gaussnoise', path.join(dir, 'noise.v'), '6000', '4000']);
    execFileSync('vips', ['copy', path.join(dir, 'noise.v'), `${path.join(dir, 'photo24.jpg')}[Q=90]`]);
    execFileSync('vips', ['gaussnoise', path.join(dir, 'huge.v'), '20000', '20000']);
    execFileSync('vips', ['copy', path.join(dir, 'huge.v'), `${path.join(dir, 'huge.jpg')}[Q=85]`]);
    const thumb = (size) => (ask, file, out) => makeThumbnail(ask, file, out, size);
    const part = (side, x, y) => (ask, file, out) => ask('region', { spath: file, tpath: out, index: 0, side, x, y, width: 1920, height: 1080 });
    const cases = [
      ['DNG 24 MP with a preview, 256 px', 'camera24.dng', thumb(256)],
      ['DNG 24 MP, raw data only, 256 px', 'raw24.dng', thumb(256)],
      ['DNG 50 MP, raw data only, turned, 256 px', 'raw50.dng', thumb(256)],
      ['DNG 24 MP, raw data only, 4096 px view', 'raw24.dng', thumb(4096)],
      ['JPEG 24 MP, 256 px', 'photo24.jpg', thumb(256)],
      ['JPEG 20000², 1920x1080 at 1:1, top', 'huge.jpg', part(20000, 9000, 0)],
      ['JPEG 20000², 1920x1080 at 1:1, middle', 'huge.jpg', part(20000, 9000, 9500)],
      ['JPEG 20000², 1920x1080 at 1:1, bottom', 'huge.jpg', part(20000, 9000, 18920)],
      ['JPEG 20000², 1920x1080 at 1:2, middle', 'huge.jpg', part(10000, 4000, 4500)],
    ];
    const { ask, close } = await startAgent(AGENT);
    console.log(`${'file'.padEnd(44)} ${'ms'.padStart(9)}  answer`);
    for (const [label, name, make] of cases) {
      const file = path.join(dir, name);
      let total = 0;
      let reply;
      for (let i = 0; i <= ROUNDS; i += 1) {
        const out = path.join(dir, `t${i}.jpg`);
        const t = now();
        reply = await make(ask, file, out);
        if (i > 0) total += now() - t; // the first warms the page cache
        fs.rmSync(out, { force: true });
      }
      console.log(`${label.padEnd(44)} ${(total / ROUNDS).toFixed(1).padStart(9)}  ${JSON.stringify(reply).slice(0, 40)}`);
    }
    await close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
