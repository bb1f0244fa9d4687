'use strict';
// The facts of the library's files from their content (see probe.js and
// media.js): remembered in the index while the file stays the same, read
// through one open descriptor otherwise, a few files at a time; and what
// the agent reads of a picture (its size, when it was taken).

const fs = require('node:fs');
const { CMD, isNotFound, minfoArgs } = require('./protocol');
const { toFs } = require('./fsname');
const { factsKey, cleanFacts, takenMs } = require('./facts');
const { readFactsOf } = require('./probe');
const { openLibraryFile, fileIdentity } = require('./filesend');

// Files whose facts are read at the same time (at least; more with more
// agents and probes), and the reads that may wait (beyond them the oldest
// waiting are given up, to be asked again).
const FACT_READERS = 4;
const MAX_FACT_QUEUE = 2000;
// Facts of the fallback reader kept for this run only, and those of files
// the index has no entry for yet (see keepFacts).
const MAX_PASSING_FACTS = 1000;

class FileFacts {
  // `index`: the library's index; `commandMissing(name)` and
  // `noteMissing(name)`: what the agent was found to lack (thumbnails.js).
  constructor({ agent, roots, log, aliases, probe, index, commandMissing, noteMissing }) {
    this.agent = agent;
    this.roots = roots;
    this.log = log;
    this.aliases = aliases;
    this.probe = probe;
    this.index = index;
    this.commandMissing = commandMissing;
    this.noteMissing = noteMissing;
    this.passingFacts = new Map();
    this.looseFacts = new Map();
    this.factsInflight = new Map(); // facts key -> promise
    this.factReaders = 0;
    this.factQueue = [];
    this.maxFactReaders = Math.max(FACT_READERS, (agent.size || 1) + (probe ? probe.size || 0 : 0));
  }

  // Runs `work` when one of the few readers of facts is free. The reads
  // asked for last go first: a page looked at now does not wait behind
  // the files of one looked at before. Past MAX_FACT_QUEUE the oldest
  // waiting is given up (it rejects).
  async withFactReader(work) {
    if (this.factReaders >= this.maxFactReaders) {
      await new Promise((resolve, reject) => {
        this.factQueue.push({ resolve, reject });
        if (this.factQueue.length > MAX_FACT_QUEUE) this.factQueue.shift().reject(new Error('Too many files waiting'));
      });
    }
    this.factReaders += 1;
    try {
      return await work();
    } finally {
      this.factReaders -= 1;
      const next = this.factQueue.pop();
      if (next) next.resolve();
    }
  }

  // The facts of a file of the library from its content (see media.js):
  // remembered while the file stays the same, read through one open
  // descriptor otherwise. Null for what is not a plain file or cannot be
  // read. `status`: the file's status just taken by the caller, which
  // finds the remembered facts without another look at the file.
  async factsOf(real, status = null) {
    let st = status;
    if (!st) {
      try { st = await fs.promises.stat(toFs(real)); } catch { return null; }
    }
    if (!st.isFile()) return null;
    const key = factsKey(real, st);
    const known = this.knownFacts(real, st);
    if (known) return known;
    if (this.factsInflight.has(key)) return this.factsInflight.get(key);
    const work = this.withFactReader(async () => {
      const again = this.knownFacts(real, st);
      if (again) return again;
      let opened;
      try { opened = await openLibraryFile(this.roots, real); } catch { return null; }
      try {
        // Kept under the version of what was read.
        return this.keepFacts(real, opened.st, await this.readFacts(real, opened));
      } catch (e) {
        this.log.warn(`Facts of ${real} not read: ${e.code || e.message}`);
        return null;
      } finally {
        await opened.fh.close().catch(() => {});
      }
    }).catch(() => null).finally(() => this.factsInflight.delete(key));
    this.factsInflight.set(key, work);
    return work;
  }

  // What the content of the open file says (probe.js).
  async readFacts(real, opened) {
    // An empty file has nothing to tell.
    if (opened.st.size === 0) return { kind: null, mime: null };
    return readFactsOf(this.probe, real, opened);
  }

  // What the agent reads of a picture that a listing does not wait for:
  // its size and when it was taken (EXIF). Gives { width, height, taken }
  // as known, or null when the agent cannot tell now. The agent reads the
  // file checked here and no other (see protocol.js).
  // `fid`: the identity of the file just checked, when the caller has it
  // open (see Indexer.readFacts).
  async pictureFacts(real, fid = null) {
    if (this.commandMissing(CMD.MINFO)) return null;
    if (!fid) {
      try { fid = await fileIdentity(this.roots, real); } catch { return null; }
    }
    const reply = await this.aliases.with(real, (named) => this.agent.request(CMD.MINFO, minfoArgs(named, 0, fid)));
    if (isNotFound(reply)) {
      this.noteMissing(CMD.MINFO);
      return null;
    }
    if (reply.busy || reply.withdrawn || (reply.err && reply.transient)) return null;
    const res = reply.res && typeof reply.res === 'object' ? reply.res : {};
    const out = {};
    if (Number.isSafeInteger(res.width) && res.width > 0) out.width = res.width;
    if (Number.isSafeInteger(res.height) && res.height > 0) out.height = res.height;
    const taken = takenMs(res.taken);
    if (taken !== null) out.taken = taken;
    return out;
  }

  // The facts of a file already open ({ fh, st } of openLibraryFile):
  // those remembered for this very version of it, else read through the
  // same descriptor.
  async factsOfOpen(real, opened) {
    const known = this.knownFacts(real, opened.st);
    if (known) return known;
    return this.keepFacts(real, opened.st, await this.withFactReader(() => this.readFacts(real, opened)));
  }

  // The facts remembered for the file `real` of status `st`; undefined
  // when none are. Those an earlier server read are kept in the index
  // once met.
  knownFacts(real, st) {
    const kept = this.index.knownFacts(real, st);
    if (kept) return kept;
    const key = factsKey(real, st);
    const passing = this.passingFacts.get(key) || this.looseFacts.get(key);
    if (passing) return passing;
    const earlier = this.index.earlierFacts(key);
    return earlier ? this.keepFacts(real, st, earlier) : undefined;
  }

  // Keeps the facts just read, cleaned and bounded, and gives them. The
  // probe's go into the index (or, for a file it has no entry for yet, a
  // small map); those of the fallback reader (the probe missing, busy or
  // slow) only into memory for this run, so that the probe reads the file
  // once it is back.
  keepFacts(real, st, raw) {
    const facts = cleanFacts(raw) || { kind: null, mime: null };
    const key = factsKey(real, st);
    const remember = (map) => {
      map.delete(key);
      map.set(key, facts);
      if (map.size > MAX_PASSING_FACTS) map.delete(map.keys().next().value);
    };
    if (raw && raw.passing) remember(this.passingFacts);
    else if (!this.index.keepFacts(real, st, facts)) remember(this.looseFacts);
    return facts;
  }
}

module.exports = { FileFacts };
