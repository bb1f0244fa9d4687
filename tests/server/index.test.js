'use strict';
// The library's index: built from real files (songs tagged by ffmpeg,
// photos with EXIF dates), served sorted, filtered and searched, kept
// current by watching, taken over from the earlier JSON records, safe
// against a kill, bounded in watches and in the server's heap.

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  BUNDLE, tempDir, startServer, request, q, listFolder, waitFor, openEvents, makeMedia, makeExifJpeg, makePng, makePdf,
  addAccount, asAccount,
} = require('./support');

const { Database } = require(path.join(BUNDLE, 'Contents', 'Resources', 'app', 'node_modules', 'node-sqlite3-wasm'));

const get = async (port, url) => {
  const res = await request(port, url);
  assert.strictEqual(res.status, 200, `${url}: ${res.body}`);
  return res.json;
};
const names = (entries) => entries.map((e) => e.name);
const dbFile = (server) => path.join(server.dataDir, 'library.db');

// Waits until the index has read everything there is to read.
async function settled(port) {
  return waitFor('the index to settle', async () => {
    const p = (await get(port, '/api/progress')).index;
    return p.state === 'watching' && p.done === p.total ? p : null;
  });
}

function withDb(file, work) {
  const db = new Database(file);
  try { return work(db); } finally { db.close(); }
}

function tune(file, { title, artist, album, albumArtist, track }) {
  const meta = Object.entries({ title, artist, album, album_artist: albumArtist, track })
    .filter(([, v]) => v !== undefined).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]);
  execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1',
    '-c:a', 'libmp3lame', '-b:a', '64k', ...meta, file]);
}

test('a real library is indexed, sorted, filtered and searched; photos by when they were taken, music by artist and album', async (t) => {
  const lib = tempDir(t);
  makeMedia(lib, { seconds: 1 });
  tune(path.join(lib, 'b.mp3'), { title: 'Second', artist: 'Someone', album: 'Two Tracks', albumArtist: 'Band', track: '2/2' });
  tune(path.join(lib, 'c.mp3'), { title: 'First', artist: 'Someone Else', album: 'Two Tracks', albumArtist: 'Band', track: '1/2' });
  makeExifJpeg(path.join(lib, 'old.jpg'), { taken: '2001:02:03 04:05:06' });
  makeExifJpeg(path.join(lib, 'new.jpg'), { taken: '2021:07:08 09:10:11' });
  fs.writeFileSync(path.join(lib, 'plain.png'), makePng(40, 30));
  const plainTime = new Date('2011-06-01T12:00:00Z');
  fs.utimesSync(path.join(lib, 'plain.png'), plainTime, plainTime);
  fs.writeFileSync(path.join(lib, 'evening.txt'), 'notes');
  fs.writeFileSync(path.join(lib, 'report.pdf'), makePdf(1));
  fs.writeFileSync(path.join(lib, 'file10.txt'), '1234567890');
  fs.writeFileSync(path.join(lib, 'file9.txt'), '123');
  fs.mkdirSync(path.join(lib, 'zfolder'));
  const server = await startServer(t, { settings: { folders: [lib] } });
  const { port } = server;
  const list = (query = '') => get(port, `/api/list?path=${q(lib)}${query}`);
  await listFolder(port, lib);
  await settled(port);

  const byName = await list();
  assert.strictEqual(byName.indexed, true);
  assert.strictEqual(byName.total, 14);
  assert.deepStrictEqual(names(byName.entries), ['zfolder', 'b.mp3', 'c.mp3', 'clip.mp4', 'clip.webm', 'evening.txt',
    'file9.txt', 'file10.txt', 'new.jpg', 'old.jpg', 'plain.png', 'report.pdf', 'song.mp3', 'song.ogg']);
  assert.deepStrictEqual([byName.sort, byName.order, byName.kind], ['name', 'asc', null]);
  const entry = (entries, name) => entries.find((e) => e.name === name);
  const old = entry(byName.entries, 'old.jpg');
  assert.strictEqual(old.taken, new Date(2001, 1, 3, 4, 5, 6).getTime(), 'the EXIF date, as local time');
  assert.deepStrictEqual([old.width, old.height], [320, 240]);
  assert.strictEqual(entry(byName.entries, 'plain.png').taken, plainTime.getTime(), 'no EXIF: the modification time');
  assert.ok(byName.entries.every((e) => e.kind === 'folder' || (e.added > 0 && !e.pending)));

  const bySize = await list('&sort=size&order=desc');
  assert.strictEqual(bySize.entries[0].name, 'zfolder', 'folders first whatever the sort');
  const sizes = bySize.entries.slice(1).map((e) => e.size);
  assert.deepStrictEqual(sizes, [...sizes].sort((a, b) => b - a));
  const byTaken = await list('&sort=taken&order=asc&kind=photo');
  assert.deepStrictEqual(names(byTaken.entries), ['zfolder', 'old.jpg', 'plain.png', 'new.jpg']);
  assert.strictEqual(byTaken.total, 4);
  assert.deepStrictEqual(names((await list('&kind=music')).entries), ['zfolder', 'b.mp3', 'c.mp3', 'song.mp3', 'song.ogg']);
  assert.deepStrictEqual(names((await list('&kind=document')).entries), ['zfolder', 'evening.txt', 'file9.txt', 'file10.txt', 'report.pdf']);
  assert.deepStrictEqual(names((await list('&offset=12&limit=5')).entries), ['song.mp3', 'song.ogg']);

  // Name matches first, then tag matches; accents and case do not count;
  // words may be found across the name and the tags.
  for (const [text, want] of [
    ['evening', ['evening.txt', 'song.ogg']],
    ['CAFE', ['song.mp3']],
    ['unicode song', ['song.mp3']],
    ['two tracks', ['b.mp3', 'c.mp3']],
    ['clip', ['clip.mp4', 'clip.webm']],
    ['nothing-like-it', []],
  ]) {
    const found = await get(port, `/api/search?q=${q(text)}`);
    assert.deepStrictEqual(names(found.entries), want, text);
    assert.strictEqual(found.total, want.length);
    assert.strictEqual(found.q, text);
  }
  assert.deepStrictEqual(names((await get(port, '/api/search?q=song&kind=video')).entries), []);

  const timeline = await get(port, '/api/timeline');
  assert.strictEqual(timeline.total, 5);
  const taken = timeline.entries.map((e) => e.taken);
  assert.deepStrictEqual(taken, [...taken].sort((a, b) => b - a), 'newest first');
  assert.deepStrictEqual(names(timeline.entries).slice(-3), ['new.jpg', 'plain.png', 'old.jpg']);
  assert.deepStrictEqual(names((await get(port, '/api/timeline?kind=video')).entries), ['clip.mp4', 'clip.webm'].sort(
    (a, b) => entry(timeline.entries, b).taken - entry(timeline.entries, a).taken));
  const recent = await get(port, '/api/recent?limit=3');
  assert.strictEqual(recent.total, 13);
  assert.strictEqual(recent.entries.length, 3);

  const artists = await get(port, '/api/artists');
  assert.deepStrictEqual(artists.entries, [
    { artist: 'Band', albums: 1, tracks: 2 },
    { artist: 'The Testers', albums: 1, tracks: 1 },
    { artist: 'Ünicode Artist', albums: 1, tracks: 1 },
  ]);
  const albums = await get(port, '/api/albums?artist=Band');
  assert.strictEqual(albums.total, 1);
  assert.deepStrictEqual({ ...albums.entries[0], cover: path.dirname(albums.entries[0].cover) },
    { album: 'Two Tracks', artist: 'Band', year: null, tracks: 2, cover: lib });
  assert.strictEqual((await get(port, '/api/albums')).total, 3);
  const album = await get(port, `/api/album?album=${q('Two Tracks')}&artist=Band`);
  assert.deepStrictEqual(names(album.entries), ['c.mp3', 'b.mp3'], 'in track order');
  // The album's tile: the embedded cover of one of its tracks.
  const mp3Album = (await get(port, `/api/albums?artist=${q('Ünicode Artist')}`)).entries[0];
  const cover = await request(port, `/api/thumb?path=${q(mp3Album.cover)}`);
  assert.strictEqual(cover.headers['content-type'], 'image/jpeg');

  for (const url of [
    `/api/list?path=${q(lib)}&sort=bogus`, `/api/list?path=${q(lib)}&order=up`, `/api/list?path=${q(lib)}&kind=x`,
    `/api/list?path=${q(lib)}&offset=-1`, `/api/list?path=${q(lib)}&limit=501`, `/api/list?path=${q(lib)}&limit=0`,
    `/api/list?path=${q(lib)}&limit=ten`, '/api/search', '/api/search?q=', '/api/search?q=a&limit=0',
    '/api/timeline?kind=music', '/api/album', `/api/search?q=${'x'.repeat(501)}`,
  ]) {
    const res = await request(port, url);
    assert.strictEqual(res.status, 400, url);
    assert.match(res.json.error, /^(Invalid|Missing) /, url);
  }
});

test('a new, changed, renamed or removed file reaches an open page through its events', async (t) => {
  const lib = tempDir(t);
  fs.writeFileSync(path.join(lib, 'first.txt'), 'one');
  const server = await startServer(t, { settings: { folders: [lib] } });
  const { port } = server;
  await listFolder(port, lib);
  await settled(port);
  const events = await openEvents(t, port);
  const list = async () => (await get(port, `/api/list?path=${q(lib)}`)).entries;
  const changedIn = (folder) => (ev) => ev.event === 'changed' && ev.data.folders.includes(folder);

  fs.writeFileSync(path.join(lib, 'new.txt'), 'hello');
  await events.next(changedIn(lib), 'the new file');
  assert.strictEqual((await list()).find((e) => e.name === 'new.txt').size, 5);
  fs.appendFileSync(path.join(lib, 'new.txt'), ' world');
  await events.next(changedIn(lib), 'the changed file');
  await waitFor('the new size', async () => (await list()).find((e) => e.name === 'new.txt').size === 11);
  fs.renameSync(path.join(lib, 'new.txt'), path.join(lib, 'renamed.txt'));
  await events.next(changedIn(lib), 'the renamed file');
  await waitFor('the new name', async () => names(await list()).join() === 'first.txt,renamed.txt');
  assert.deepStrictEqual(names((await get(port, '/api/search?q=renamed')).entries), ['renamed.txt']);
  assert.deepStrictEqual(names((await get(port, '/api/search?q=new')).entries), []);

  // A new folder is watched too.
  const sub = path.join(lib, 'sub');
  fs.mkdirSync(sub);
  await events.next(changedIn(lib), 'the new folder');
  await waitFor('the new folder', async () => (await list()).some((e) => e.name === 'sub' && e.kind === 'folder'));
  await waitFor('the new folder watched', async () => {
    fs.writeFileSync(path.join(sub, `inside-${Date.now()}.txt`), 'x');
    return events.next(changedIn(sub), 'a file in the new folder').then(() => true);
  });
  fs.rmSync(path.join(lib, 'renamed.txt'));
  await events.next(changedIn(lib), 'the removed file');
  await waitFor('the file gone', async () => !(await list()).some((e) => e.name === 'renamed.txt'));
  fs.rmSync(sub, { recursive: true });
  await events.next(changedIn(lib), 'the removed folder');
  await waitFor('the folder gone', async () => names(await list()).join() === 'first.txt');
  assert.strictEqual((await get(port, '/api/search?q=inside')).total, 0, 'what the folder held went with it');

  // Another library folder: its files come in, and those of a folder
  // taken out of the library go.
  const more = tempDir(t);
  fs.writeFileSync(path.join(more, 'elsewhere.txt'), 'x');
  const prefs = await request(port, '/api/prefs', {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: `http://127.0.0.1:${port}` }, body: { folders: [more] },
  });
  assert.strictEqual(prefs.status, 200);
  await waitFor('the new folder indexed', async () => (await get(port, '/api/search?q=elsewhere')).total === 1);
  assert.strictEqual((await get(port, '/api/search?q=first')).total, 0, 'the folder taken out of the library');

  // Listeners are bounded: past 16 the next is answered 503.
  await Promise.all(Array.from({ length: 15 }, () => openEvents(t, port)));
  await assert.rejects(openEvents(t, port), /events: 503/);
});

test('what another account puts in a shared folder: hostile names listed, searched and kept apart; links out and pipes left out', async (t) => {
  const lib = tempDir(t);
  fs.chmodSync(lib, 0o711);
  const shared = path.join(lib, 'shared');
  fs.mkdirSync(shared);
  const other = addAccount(t, 'namer');
  fs.chownSync(shared, other.uid, other.gid);
  const plain = ['it\'s "quoted".txt', '100%.txt', 'a_b.txt', 'line\nbreak.txt', '\'; DROP TABLE entries; --.txt', 'ab.txt'];
  // The other account makes them: names, two that differ only in a byte
  // that is not UTF-8, a link to a file outside the library and a pipe.
  const script = `const fs = require('fs'); const p = require('path'); const d = ${JSON.stringify(shared)};
    for (const n of ${JSON.stringify(plain)}) fs.writeFileSync(p.join(d, n), n);
    for (const b of [0xe9, 0xe8]) fs.writeFileSync(Buffer.concat([Buffer.from(d + '/caf'), Buffer.from([b]), Buffer.from('.txt')]), 'x');
    fs.symlinkSync('/etc/passwd', p.join(d, 'passwords.txt'));`;
  execFileSync(asAccount(other)[0], [...asAccount(other).slice(1), process.execPath, '-e', script]);
  execFileSync(asAccount(other)[0], [...asAccount(other).slice(1), 'mkfifo', path.join(shared, 'pipe.txt')]);
  const server = await startServer(t, { settings: { folders: [lib] } });
  const { port } = server;
  await listFolder(port, shared);
  await settled(port);
  const listed = await get(port, `/api/list?path=${q(shared)}`);
  assert.strictEqual(listed.total, 8);
  const got = names(listed.entries);
  for (const n of plain) assert.ok(got.includes(n), n);
  assert.ok(got.includes('caf\udce9.txt') && got.includes('caf\udce8.txt'), got.join('|'));
  for (const [text, want] of [['%', ['100%.txt']], ['_', ['a_b.txt']], ['"quoted"', ['it\'s "quoted".txt']],
    ['drop table', ['\'; DROP TABLE entries; --.txt']], ['break', ['line\nbreak.txt']], ['caf', ['caf\udce8.txt', 'caf\udce9.txt']],
    ['passwords', []], ['pipe', []]]) {
    assert.deepStrictEqual(names((await get(port, `/api/search?q=${q(text)}`)).entries).sort(), want.sort(), text);
  }
  // A name that is not UTF-8 leads to its own file.
  const res = await request(port, `/api/file?path=${q(shared)}%2Fcaf%E9.txt`);
  assert.strictEqual(res.status, 200);
  await server.stop();
  withDb(dbFile(server), (db) => {
    assert.strictEqual(db.get('PRAGMA integrity_check').integrity_check, 'ok');
    assert.strictEqual(db.get('SELECT count(*) AS n FROM entries').n, 9, 'the shared folder and its eight files');
  });
});

// The key an earlier server gave a file's facts: its path, size, time, inode.
function earlierKey(file) {
  const st = fs.statSync(file);
  return crypto.createHash('sha1').update(fs.realpathSync(file)).update(`\0${st.size}\0${st.mtimeMs}\0${st.ino}`).digest('hex');
}

test('the facts and failed thumbnails of the earlier JSON records are taken over, then the records go', async (t) => {
  const lib = tempDir(t);
  const song = path.join(lib, 'tune.mp3');
  // Not a song at all: only the facts taken over say what it is.
  fs.writeFileSync(song, 'not really a song');
  const home = tempDir(t, 'trovia-home-');
  const thumbs = path.join(home, 'data', 'Trovia', 'Server', 'thumbs');
  fs.mkdirSync(thumbs, { recursive: true });
  const failedKey = 'ab'.repeat(20);
  fs.writeFileSync(path.join(thumbs, 'facts.json'), JSON.stringify({ version: 3, entries: [
    [earlierKey(song), { kind: 'audio', mime: 'audio/mpeg', title: 'Kept Title', artist: 'Kept Artist', duration: 12, bogus: 'x'.repeat(5000) }],
    ['not a key', { kind: 'audio' }],
  ] }));
  fs.writeFileSync(path.join(thumbs, 'failed.json'), JSON.stringify({ version: 1, entries: [[failedKey, 1700000000000, 'It broke']] }));
  const server = await startServer(t, { home, settings: { folders: [lib] } });
  const { port } = server;
  const listed = await listFolder(port, lib);
  const e = listed.json.entries[0];
  assert.deepStrictEqual([e.kind, e.mime, e.title, e.artist, e.duration, e.bogus], ['audio', 'audio/mpeg', 'Kept Title', 'Kept Artist', 12, undefined]);
  // Written with the next batch of facts: then found by its tags.
  await waitFor('the facts taken over in the index', async () => names((await get(port, '/api/search?q=kept')).entries).join() === 'tune.mp3');
  assert.ok(!fs.existsSync(path.join(thumbs, 'facts.json')) && !fs.existsSync(path.join(thumbs, 'failed.json')));
  assert.match(fs.readFileSync(server.logFile, 'utf8'), /taken over into the library index: 1 facts, 1 failed thumbnails/);
  await server.stop();
  withDb(dbFile(server), (db) => {
    assert.deepStrictEqual(db.get('SELECT at, reason FROM failed WHERE key = ?', [failedKey]), { at: 1700000000000, reason: 'It broke' });
    assert.strictEqual(db.get('PRAGMA user_version').user_version, 2);
  });
});

test('a kill at any moment of indexing loses only the work under way; the next start serves the index at once', async (t) => {
  const lib = tempDir(t);
  const folders = ['a', 'b', 'c', 'd'];
  for (const f of folders) {
    fs.mkdirSync(path.join(lib, f));
    for (let i = 0; i < 750; i += 1) fs.writeFileSync(path.join(lib, f, `note ${i}.dat`), `${f}${i}`);
  }
  const home = tempDir(t, 'trovia-home-');
  const first = await startServer(t, { home, settings: { folders: [lib] } });
  const before = await waitFor('the index half done', async () => {
    const p = (await get(first.port, '/api/progress')).index;
    return p.files > 0 && p.done > 0 && p.done < p.total ? p : null;
  });
  first.child.kill('SIGKILL');
  await first.exited;
  // The database as the kill left it (with its journal, without the lock
  // the killed server held), opened elsewhere: rolled back whole.
  const copy = tempDir(t, 'trovia-db-');
  for (const f of fs.readdirSync(first.dataDir).filter((n) => /^library\.db(-journal)?$/.test(n))) {
    fs.copyFileSync(path.join(first.dataDir, f), path.join(copy, f));
  }
  withDb(path.join(copy, 'library.db'), (db) => {
    assert.strictEqual(db.get('PRAGMA integrity_check').integrity_check, 'ok');
    const read = db.get("SELECT count(*) AS n FROM entries WHERE todo = 0 AND isdir = 0 AND mtime IS NOT NULL").n;
    assert.ok(read >= before.done - 1, `${read} files read before the kill, ${before.done} seen`);
  });
  const second = await startServer(t, { home, settings: { folders: [lib] } });
  const page = await get(second.port, `/api/list?path=${q(path.join(lib, 'a'))}&limit=5`);
  assert.strictEqual(page.total, 750);
  assert.strictEqual(page.entries[0].name, 'note 0.dat');
  const done = await settled(second.port);
  assert.deepStrictEqual([done.files, done.folders], [3000, 5]);
  await second.stop();
  withDb(dbFile(second), (db) => assert.strictEqual(db.get('PRAGMA integrity_check').integrity_check, 'ok'));
});

test('an index of the earlier version is brought forward and keeps what it holds', async (t) => {
  const lib = tempDir(t);
  for (const name of ['b.png', 'a.png', 'c.png']) fs.writeFileSync(path.join(lib, name), makePng(8, 6));
  fs.writeFileSync(path.join(lib, 'notes.txt'), 'notes');
  const home = tempDir(t, 'trovia-home-');
  const first = await startServer(t, { home, settings: { folders: [lib] } });
  await settled(first.port);
  await first.stop();
  // What the first version of the schema left: the same, without the
  // index of a folder's files by kind.
  const before = withDb(dbFile(first), (db) => {
    db.exec('DROP INDEX entries_by_cat; PRAGMA user_version = 1');
    return db.all('SELECT name, added FROM entries ORDER BY id').map((r) => [Buffer.from(r.name).toString(), r.added]);
  });
  const second = await startServer(t, { home, settings: { folders: [lib] } });
  const photos = await get(second.port, `/api/list?path=${q(lib)}&kind=photo`);
  assert.deepStrictEqual(names(photos.entries), ['a.png', 'b.png', 'c.png']);
  assert.match(fs.readFileSync(second.logFile, 'utf8'), /Library index brought to version 2/);
  await second.stop();
  withDb(dbFile(second), (db) => {
    assert.strictEqual(db.get('PRAGMA user_version').user_version, 2);
    assert.ok(db.get("SELECT 1 AS y FROM sqlite_master WHERE type = 'index' AND name = 'entries_by_cat'"));
    // The files were not read again: each keeps when it was first seen.
    assert.deepStrictEqual(db.all('SELECT name, added FROM entries ORDER BY id').map((r) => [Buffer.from(r.name).toString(), r.added]), before);
  });
});

test('past the cap of watches the log says so and folders are read again periodically', async (t) => {
  const lib = tempDir(t);
  const subs = ['one', 'two', 'three', 'four'].map((n) => path.join(lib, n));
  for (const s of subs) fs.mkdirSync(s);
  const server = await startServer(t, { settings: { folders: [lib] }, env: { TROVIA_WATCH_LIMIT: '2', TROVIA_RESCAN_MS: '300' } });
  const { port } = server;
  await settled(port);
  assert.strictEqual((await get(port, '/api/progress')).index.watched, 2);
  await waitFor('the log line', () => /Folder watches: our cap of 2 reached at 2 folders; the others are read again every 0.3 s/
    .test(fs.readFileSync(server.logFile, 'utf8')));
  const events = await openEvents(t, port);
  for (const s of subs) fs.writeFileSync(path.join(s, 'late.txt'), 'x');
  const told = new Set();
  await events.next((ev) => {
    if (ev.event === 'changed') for (const f of ev.data.folders) told.add(f);
    return subs.every((s) => told.has(s));
  }, 'the changes in every folder');
  for (const s of subs) assert.deepStrictEqual(names((await get(port, `/api/list?path=${q(s)}`)).entries), ['late.txt']);
});

test('a folder of 20,000 files is listed, paged and searched within the server\'s 64 MB heap', async (t) => {
  const lib = tempDir(t);
  const big = path.join(lib, 'big');
  fs.mkdirSync(big);
  for (let i = 0; i < 20000; i += 1) fs.writeFileSync(path.join(big, `IMG_${String(i).padStart(5, '0')} ${'long name '.repeat(8)}.raw`), '');
  const home = tempDir(t, 'trovia-home-');
  const server = await startServer(t, { home, settings: { folders: [lib] } });
  const { port } = server;
  const first = await get(port, `/api/list?path=${q(big)}`);
  assert.strictEqual(first.total, 20000);
  assert.strictEqual(first.entries.length, 200);
  assert.ok(first.entries[0].name.startsWith('IMG_00000'));
  await waitFor('the folder indexed', async () => (await get(port, `/api/list?path=${q(big)}&limit=1`)).indexed);
  let seen = 0;
  for (let offset = 0; offset < 20000; offset += 500) {
    const page = await get(port, `/api/list?path=${q(big)}&offset=${offset}&limit=500&sort=name&order=desc`);
    assert.ok(page.entries[0].name.startsWith(`IMG_${String(19999 - offset).padStart(5, '0')}`), `${offset}: ${page.entries[0].name} ${page.sort} ${page.order}`);
    seen += page.entries.length;
  }
  assert.strictEqual(seen, 20000);
  // "img" and "1234": IMG_01234, IMG_11234 and IMG_12340 to IMG_12349.
  assert.strictEqual((await get(port, '/api/search?q=img_1234')).total, 12);
  assert.strictEqual((await get(port, '/api/recent')).total, 20000);
  const { memory } = await get(port, '/api/about');
  assert.ok(memory.heapUsed < 48 * 1048576, `heap ${memory.heapUsed}`);
  await server.stop();
  const again = await startServer(t, { home, settings: { folders: [lib] } });
  const page = await get(again.port, `/api/list?path=${q(big)}&sort=name&order=desc&limit=1`);
  assert.strictEqual(page.indexed, true, 'served from the index at once');
  assert.ok(page.entries[0].name.startsWith('IMG_19999'));
});
