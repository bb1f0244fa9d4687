'use strict';
// Thumbnails of the library's files, made by the agent and kept in the
// cache (cache.js): one piece of work per thumbnail however many ask for
// it, failures remembered until their file changes.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { CMD, isNotFound, minfoArgs, thumbFacts, scaleArgs, boundedSize } = require('../protocol');
const { toFs } = require('../fsname');
const { Backoff } = require('../backoff');
const { tempName } = require('../atomicfile');
const { factsKey } = require('../facts');
const { writeCover } = require('../probe');
const { openLibraryFile, fileIdentity, FileError } = require('../filesend');
const { ThumbCache } = require('./cache');
const { Held } = require('./held');

// Failed thumbnails remembered (until their file changes), all sizes together.
const MAX_FAILED = 5000;
// A missing agent command is asked about again after this long.
const MISSING_TTL_MS = 30 * 1000;
// What minfo said of files thumbnails were made of, remembered.
const MAX_THUMB_INFO = 10000;
// Bytes of thumbnails held in memory, all together.
const HELD_BYTES = 8 * 1048576;

class Thumbnails {
  // `facts`: { factsOf(real, st), factsOfOpen(real, opened) } of the library;
  // `failed`: where failed thumbnails are kept ({ get, add, flush }, the
  // index's).
  constructor({ agent, roots, cacheDir, log, aliases, probe = null, facts, failed, cacheLimit = 0, retryMs = 30000 }) {
    this.agent = agent;
    this.roots = roots;
    this.log = log;
    this.aliases = aliases;
    this.probe = probe;
    this.facts = facts;
    this.cacheDir = cacheDir;
    this.cache = new ThumbCache({ dir: cacheDir, log, limit: cacheLimit });
    this.inflight = new Map(); // cache key -> { work: promise, demand } (see pool.js)
    // Keyed like the cache: path, size, modification time, thumbnail size.
    // Only failures that the file itself causes (the agent answered an
    // error about it) are remembered, across restarts, until the file
    // changes. One that says nothing about the file (a time-out, an agent
    // that ended or restarted, a full disk, a cache that cannot be written)
    // is tried again later, after a pause that grows with each such
    // failure of the same file: a file that kills agents is not given to
    // them in a tight loop.
    this.failed = failed;
    this.retry = new Backoff({ baseMs: retryMs, limit: MAX_FAILED });
    this.missing = new Map(); // agent command -> time it answered "Command not found"
    this.stats = { made: 0, failed: 0 };
    // What minfo said of the files thumbnails were made of (thumbFacts of
    // protocol.js), keyed like the cache but for the thumbnail size: a
    // second size, or a thumbnail made again, needs scale alone.
    this.thumbInfo = new Map(); // key -> facts, least recently used first
    this.held = new Held(HELD_BYTES);
    // What the pruning removes is no longer held either.
    this.cache.held = this.held;
  }

  cacheFile(real, st, size, page = null) {
    // Hashed as bytes: two names that differ only in bytes that are not
    // UTF-8 have thumbnails of their own.
    const key = crypto.createHash('sha1').update(toFs(real))
      .update(`\0${st.size}\0${st.mtimeMs}\0${st.ino}\0${size}\0${page ?? ''}`).digest('hex');
    return { key, file: path.join(this.cacheDir, key.slice(0, 2), `${key}.jpg`) };
  }

  // The thumbnail of `real` (whose status is `st`) if it is in the cache
  // now, else null: { file, key, cached, data } (`data`, its bytes, when
  // held in memory).
  cached(real, st, size, page = null) {
    const { key, file } = this.cacheFile(real, st, size, page);
    return this.cachedAs(key, file);
  }

  // The cache on disk says what is there (a thumbnail removed from it is
  // made again); its bytes may be held in memory. The cache is the
  // server's own folder on a local disk: looked at without a wait.
  cachedAs(key, file) {
    const hit = fs.statSync(file, { throwIfNoEntry: false });
    if (!hit || !hit.isFile()) {
      this.held.drop(key);
      return null;
    }
    // A thumbnail in use is fresh for the cache's pruning.
    this.cache.used(file, hit.mtimeMs);
    return { file, key, cached: true, data: this.held.get(key) };
  }

  commandMissing(name) {
    const at = this.missing.get(name);
    return at !== undefined && Date.now() - at < MISSING_TTL_MS;
  }

  // The thumbnail of a file or folder inside the library, at most size
  // pixels on its longer side. Resolves with { file } for a JPEG in the
  // cache, { vanished: true } when the file is gone, or { placeholder, reason }
  // when the agent cannot make one.
  // `page` picks a page of a document or an image of a multi-image file;
  // without it the first page, or the image that fits the size best.
  // `urgent`: a page waits for it; `signal` aborts when that page goes
  // away, and with nobody else waiting the work is dropped if it has not
  // begun ({ withdrawn: true }).
  // `maxPixels` bounds the picture made (a large view).
  async thumbnail(real, size, { urgent = false, page = null, signal = null, maxPixels = 0, st = null } = {}) {
    if (!st) {
      try { st = await fs.promises.stat(toFs(real)); } catch { return { vanished: true }; }
    }
    const { key, file } = this.cacheFile(real, st, size, page);
    const hit = this.cachedAs(key, file);
    if (hit) return hit;
    const failure = this.failed.get(key);
    if (failure) return { placeholder: true, reason: failure.reason, remembered: true };
    const pause = this.retry.pausing(key);
    if (pause) return { placeholder: true, transient: true, reason: pause.reason };
    const running = this.inflight.get(key);
    if (running && !running.demand.dropped) {
      running.demand.want({ urgent, signal });
      return running.work;
    }
    const demand = this.agent.demand();
    demand.want({ urgent, signal });
    const infoKey = `${factsKey(real, st)}\0${page ?? ''}`;
    const work = this.makeThumbnail({ real, st, size, file, key, demand, page, infoKey, maxPixels })
      .catch((e) => {
        // A cache that cannot be written must not break pages or the run.
        this.log.error(`Thumbnail of ${real}: ${e.message}`);
        return { placeholder: true, transient: true, reason: e.message };
      })
      .then((result) => {
        if (!result.placeholder) this.retry.forget(key);
        else if (!result.transient) { this.retry.forget(key); this.failed.add(key, result.reason); }
        else if (!result.busy && !result.withdrawn) this.retry.failed(key, result.reason);
        return result;
      })
      .finally(() => { if (this.inflight.get(key)?.work === work) this.inflight.delete(key); });
    this.inflight.set(key, { work, demand });
    return work;
  }

  // `task`: { real, st, size, file, key, demand, page, infoKey } (see thumbnail).
  async makeThumbnail(task) {
    if (this.commandMissing(CMD.MINFO) || this.commandMissing(CMD.SCALE)) {
      return { placeholder: true, transient: true, reason: 'Thumbnails are not available from this agent' };
    }
    const facts = await this.facts.factsOf(task.real, task.st);
    if (facts && facts.kind === 'audio' && facts.cover) {
      return this.makeCoverThumbnail({ ...task, page: null, infoKey: `${task.infoKey}\0cover` });
    }
    // The agent reads the file checked here and no other: a folder of the
    // path swapped for a link meanwhile leads it nowhere (see protocol.js).
    let fid;
    try {
      fid = await fileIdentity(this.roots, task.real);
    } catch (e) {
      if (!(e instanceof FileError)) throw e;
      return e.status === 404 ? { vanished: true } : { placeholder: true, transient: true, reason: e.message };
    }
    return this.aliases.with(task.real, (named) => this.makeThumbnailOf({ ...task, fid }, named));
  }

  // What minfo says of `named` for a thumbnail: remembered under `infoKey`,
  // else asked. Resolves with { facts } or with the result to give instead.
  async thumbInfoOf(named, { infoKey, page, demand, fid }) {
    const known = this.thumbInfo.get(infoKey);
    if (known) {
      this.thumbInfo.delete(infoKey);
      this.thumbInfo.set(infoKey, known);
      return { facts: known };
    }
    const info = await this.agent.request(CMD.MINFO, minfoArgs(named, page ?? 0, fid), { demand });
    if (isNotFound(info)) {
      this.missing.set(CMD.MINFO, Date.now());
      return { result: { placeholder: true, transient: true, reason: 'Thumbnails are not available from this agent' } };
    }
    if (info.busy || info.withdrawn) return { result: passing(info) };
    if (info.err) return { result: { placeholder: true, transient: Boolean(info.transient), reason: info.err } };
    const facts = thumbFacts(info.res);
    if (!facts) return { result: { vanished: true } };
    this.thumbInfo.set(infoKey, facts);
    if (this.thumbInfo.size > MAX_THUMB_INFO) this.thumbInfo.delete(this.thumbInfo.keys().next().value);
    return { facts };
  }

  // Music with cover art: the picture is copied out of the file (through
  // the descriptor its facts are read from, with no more than a small
  // buffer) into a private temporary file, which the agent scales.
  async makeCoverThumbnail(task) {
    const { real, file } = task;
    let opened;
    try { opened = await openLibraryFile(this.roots, real); } catch { return { vanished: true }; }
    await this.cache.folderFor(file);
    const cover = `${tempName(file)}.tmp`;
    try {
      const facts = await this.facts.factsOfOpen(real, opened);
      if (!facts.cover) return { placeholder: true, reason: 'No cover art' };
      if (facts.cover.probe) {
        await writeCover(this.probe, real, opened.st, cover);
        return await this.makeThumbnailOf(task, cover);
      }
      const { offset, length } = facts.cover;
      const from = fs.createReadStream(null, { fd: opened.fh, start: offset, end: offset + length - 1, autoClose: false, emitClose: false });
      const to = fs.createWriteStream(cover, { flags: fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, mode: 0o600 });
      await require('node:stream/promises').pipeline(from, to);
      return await this.makeThumbnailOf(task, cover);
    } catch (e) {
      return { placeholder: true, transient: true, reason: `Cover art cannot be read: ${e.code || e.message}` };
    } finally {
      await opened.fh.close().catch(() => {});
      await fs.promises.rm(cover, { force: true });
    }
  }

  // `named` is the path the agent is given for `task.real`.
  async makeThumbnailOf(task, named) {
    const { real, file, demand, page } = task;
    // Made first: between minfo's answer and the scale request nothing
    // waits, so a page's scale is queued before the agent takes more work.
    await this.cache.folderFor(file);
    const { facts, result } = await this.thumbInfoOf(named, task);
    if (result) return result;
    // A large view is bounded by its pixels, whatever its side.
    const size = task.maxPixels ? boundedSize(facts, task.size, task.maxPixels) : task.size;
    const temp = tempName(file);
    const reply = await this.agent.request(CMD.SCALE, scaleArgs({ spath: named, tpath: temp, facts, size, page, fid: task.fid }), { demand });
    if (isNotFound(reply)) {
      this.missing.set(CMD.SCALE, Date.now());
      return { placeholder: true, transient: true, reason: 'Thumbnails are not available from this agent' };
    }
    if (reply.busy || reply.withdrawn) return passing(reply);
    if (reply.err || !(reply.res > 0)) {
      await fs.promises.unlink(temp).catch(() => {});
      this.cache.forgetFolder(file);
      this.stats.failed += 1;
      const reason = reply.err || 'Empty thumbnail';
      // Gone between listing and thumbnailing: not a failure to remember.
      try { await fs.promises.stat(toFs(real)); } catch { return { vanished: true }; }
      // An agent that overran its time or ended says nothing about the
      // file, nor does one that could not write into a full or closed cache.
      const trouble = reply.transient ? null : await this.cache.trouble(path.dirname(file));
      if (reply.transient || trouble) {
        this.log.warn(`No thumbnail for ${real} this time: ${reason}${trouble ? ` (${trouble})` : ''}`);
        return { placeholder: true, transient: true, reason };
      }
      this.log.warn(`No thumbnail for ${real}: ${reason}`);
      return { placeholder: true, reason };
    }
    try {
      await this.cache.commit(temp, file);
    } catch (e) {
      return { placeholder: true, transient: true, reason: `Thumbnail cannot be kept: ${e.code || e.message}` };
    }
    this.stats.made += 1;
    return { file, key: task.key, made: true };
  }
}

// No thumbnail for a reason that says nothing about the file and is not
// worth a pause: the agents are too busy, or nobody waits any more.
function passing(reply) {
  return { placeholder: true, transient: true, busy: reply.busy, withdrawn: reply.withdrawn, reason: reply.err };
}

module.exports = { Thumbnails };
