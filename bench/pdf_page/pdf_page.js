'use strict';
// A PDF page thumbnail of 256 px: the running agent asked for it (the way
// the server asks) against pdftoppm -scale-to 256 run as a whole process,
// as a person would to make the same picture. Two documents: a page of
// running text in a standard font, and a page holding a photo. Medians of
// BENCH_RUNS requests and runs, after one request that wakes the agent.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startAgent } = require('../support/agent_client');
const zlib = require('node:zlib');

const BUNDLE = process.env.TROVIA_BUNDLE;
const RUNS = Number(process.env.BENCH_RUNS || 21);
const AGENT = path.join(BUNDLE || '', 'Contents', 'Executables', 'TroviaAgent');

const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// A PDF file of `objects` (object n is objects[n - 1], the catalog first);
// a stream object is [dictionary, bytes].
function assemble(objects) {
  const parts = [Buffer.from('%PDF-1.4\n')];
  let size = parts[0].length;
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(size);
    const body = Array.isArray(o)
      ? Buffer.concat([Buffer.from(`${i + 1} 0 obj\n<< ${o[0]} /Length ${o[1].length} >>\nstream\n`), o[1], Buffer.from('\nendstream\nendobj\n')])
      : Buffer.from(`${i + 1} 0 obj\n${o}\nendobj\n`);
    parts.push(body);
    size += body.length;
  });
  let xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) xref += `${String(off).padStart(10, '0')} 00000 n \n`;
  xref += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${size}\n%%EOF\n`;
  parts.push(Buffer.from(xref));
  return Buffer.concat(parts);
}

function textPage() {
  let content = '0.2 0.3 0.6 rg 50 700 512 60 re f BT /F1 11 Tf 0 g 56 660 Td 14 TL\n';
  for (let line = 0; line < 42; line += 1) content += `(Line ${line} of a page with ordinary running text, set in a standard font.) '\n`;
  content += 'ET 0.8 0.1 0.1 RG 4 w 60 60 m 550 120 l S\n';
  return assemble([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [4 0 R] /Count 1 >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 3 0 R >> >> >>',
    ['', Buffer.from(content)],
  ]);
}

// A page filled by a 1600x1200 photo (a JPEG made by ImageMagick), with a
// caption.
function photoPage(dir) {
  const jpeg = path.join(dir, 'photo.jpg');
  spawnSync('convert', ['-size', '1600x1200', 'plasma:fractal', '-quality', '88', jpeg]);
  const data = fs.readFileSync(jpeg);
  const content = 'q 540 0 0 405 36 340 cm /Im1 Do Q BT /F1 14 Tf 36 310 Td (A photo on a page) Tj ET\n';
  return assemble([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [4 0 R] /Count 1 >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R ' +
      '/Resources << /Font << /F1 3 0 R >> /XObject << /Im1 6 0 R >> >> >>',
    ['/Filter /FlateDecode', zlib.deflateSync(Buffer.from(content))],
    ['/Type /XObject /Subtype /Image /Width 1600 /Height 1200 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode', data],
  ]);
}

async function main() {
  if (!BUNDLE) throw new Error('TROVIA_BUNDLE names the built bundle');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-pdf-bench-'));
  const { ask, close } = await startAgent(AGENT);
  try {
    const docs = [['text page', textPage()], ['photo page', photoPage(dir)]];
    console.log(`${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, median of ${RUNS}`);
    for (const [label, bytes] of docs) {
      const file = path.join(dir, `${label.replace(' ', '-')}.pdf`);
      fs.writeFileSync(file, bytes);
      const m = (await ask('minfo', { fpath: file })).res;
      const scale = () => ask('scale', {
        spath: file, tpath: path.join(dir, 'agent.jpg'), ftype: m.ftype, mtype: m.mtype, index: 0,
        width: 256, height: 256, bcolor: 0xffffff, orn: 1,
      });
      const first = await scale();
      if (!first.res) throw new Error(`the agent made no thumbnail: ${JSON.stringify(first)}`);
      const ours = [];
      const theirs = [];
      for (let i = 0; i < RUNS; i += 1) {
        // Taken in turns, so that both see the same machine.
        let t = now();
        await scale();
        ours.push(now() - t);
        t = now();
        const r = spawnSync('pdftoppm', ['-jpeg', '-scale-to', '256', '-f', '1', '-l', '1', file, path.join(dir, 'pp')]);
        theirs.push(now() - t);
        if (r.status !== 0) throw new Error(`pdftoppm: ${r.stderr}`);
      }
      const a = median(ours);
      const p = median(theirs);
      console.log(`PDF ${label} at 256 px: agent ${a.toFixed(1)} ms, pdftoppm ${p.toFixed(1)} ms, ratio ${(a / p).toFixed(2)} (target 1.00)`);
    }
  } finally {
    await close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
