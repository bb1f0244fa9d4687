'use strict';
// The library's index with BENCH_SONGS tagged songs (200 artists of ten
// albums of ten tracks for 20,000): the whole scan with every agent, the
// music views (artists, an artist's albums, an album's tracks), a search
// by artist and by title, and the server's memory after each; against a
// plain fs.opendir walk with statuses of the same folders in the same run.
// The songs are one short MP3 made by ffmpeg, each with an ID3v2.3 tag of
// its own written here in front of it (ffmpeg once per song would take
// longer than the scan).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, stopServer, getJson: get, timed, serverMemory: memory } = require('../support/server');

const BUNDLE = process.env.TROVIA_BUNDLE;
const SONGS = Number(process.env.BENCH_SONGS) || 20000;
const ALBUMS_EACH = 10;
const TRACKS_EACH = 10;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An ID3v2.3 tag of text frames (ISO-8859-1 text).
function id3(frames) {
  const parts = Object.entries(frames).map(([id, text]) => {
    const body = Buffer.concat([Buffer.from([0]), Buffer.from(text, 'latin1')]);
    const head = Buffer.alloc(10);
    head.write(id, 0, 'latin1');
    head.writeUInt32BE(body.length, 4);
    return Buffer.concat([head, body]);
  });
  const content = Buffer.concat(parts);
  const head = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  const n = content.length;
  head[6] = (n >> 21) & 0x7f; head[7] = (n >> 14) & 0x7f; head[8] = (n >> 7) & 0x7f; head[9] = n & 0x7f;
  return Buffer.concat([head, content]);
}

async function walk(dir) {
  let n = 0;
  const d = await fs.promises.opendir(dir);
  for await (const e of d) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) n += await walk(p);
    else { await fs.promises.stat(p); n += 1; }
  }
  return n;
}

async function scanned(server) {
  for (;;) {
    const p = (await get(server, '/api/progress')).index;
    if (p.state === 'watching' && p.done === p.total && p.total >= SONGS) return p;
    await sleep(100);
  }
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-songs-'));
  const lib = path.join(work, 'music');
  const audio = path.join(work, 'tone.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2',
    '-c:a', 'libmp3lame', '-b:a', '64k', audio]);
  const sound = fs.readFileSync(audio);
  const made = Date.now();
  const artists = Math.max(1, Math.round(SONGS / (ALBUMS_EACH * TRACKS_EACH)));
  let count = 0;
  for (let a = 1; a <= artists && count < SONGS; a += 1) {
    const artist = `Artist ${String(a).padStart(3, '0')}`;
    for (let b = 1; b <= ALBUMS_EACH && count < SONGS; b += 1) {
      const album = `${artist} Album ${b}`;
      const dir = path.join(lib, artist, album);
      fs.mkdirSync(dir, { recursive: true });
      for (let t = 1; t <= TRACKS_EACH && count < SONGS; t += 1) {
        const title = `Song ${a}-${b}-${t}`;
        const tag = id3({ TIT2: title, TPE1: artist, TALB: album, TRCK: String(t), TYER: String(1960 + (a % 60)) });
        fs.writeFileSync(path.join(dir, `${String(t).padStart(2, '0')} ${title}.mp3`), Buffer.concat([tag, sound]));
        count += 1;
      }
    }
  }
  console.log(`${count} songs in ${artists} artists' folders made in ${Date.now() - made} ms; ${os.cpus().length} processors`);
  try {
    const peer = await timed(() => walk(lib));
    console.log(`fs.opendir walk with statuses: ${peer.ms.toFixed(0)} ms for ${peer.value} files`);
    const home = path.join(work, 'home');
    const started = Date.now();
    const server = await startServer(BUNDLE, home, { folders: [lib], agents: 0 });
    try {
      await scanned(server);
      const scanMs = Date.now() - started;
      console.log(`whole scan with every agent (names, statuses, every song's tags): ${scanMs} ms, ` +
        `${(count / (scanMs / 1000)).toFixed(0)} songs/s; memory ${await memory(server)}`);
      const list = await timed(() => get(server, '/api/artists'));
      const albums = await timed(() => get(server, `/api/albums?artist=${encodeURIComponent('Artist 100')}`));
      const all = await timed(() => get(server, '/api/albums'));
      const album = await timed(() => get(server, `/api/album?album=${encodeURIComponent('Artist 100 Album 7')}&artist=${encodeURIComponent('Artist 100')}`));
      const byArtist = await timed(() => get(server, `/api/search?q=${encodeURIComponent('artist 150')}`));
      const byTitle = await timed(() => get(server, `/api/search?q=${encodeURIComponent('song 42-3-7')}`));
      console.log(`artists ${list.ms.toFixed(1)} ms (${list.value.total}); an artist's albums ${albums.ms.toFixed(1)} ms ` +
        `(${albums.value.total}); all albums, first page ${all.ms.toFixed(1)} ms (${all.value.total}); an album ` +
        `${album.ms.toFixed(1)} ms (${album.value.entries.length} tracks)`);
      console.log(`search "artist 150" ${byArtist.ms.toFixed(1)} ms (${byArtist.value.total} found); "song 42-3-7" ` +
        `${byTitle.ms.toFixed(1)} ms (${byTitle.value.total} found); memory ${await memory(server)}`);
    } finally {
      await stopServer(server);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
