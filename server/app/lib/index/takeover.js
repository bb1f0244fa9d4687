'use strict';
// An earlier server kept facts and failed thumbnails in two JSON records
// of the cache folder (facts.json, failed.json). On start the index takes
// them over (in one transaction, then the files go), so that what was
// read once is not read again. Their keys hash the file's path and
// version, so facts wait in a table of their own until the file they
// belong to is met (see Library.factsOf). A record that is no plain file,
// too large, damaged or of an unknown version is dropped with a line in
// the log; only known fields of their types are kept (cleanFacts).

const fs = require('node:fs');
const path = require('node:path');
const { cleanFacts } = require('../facts');

const MAX_RECORD = 4 * 1048576;
const FACTS_VERSION = 3;
const FAILED_VERSION = 1;
const MAX_REASON = 200;

function readRecord(file, version, log) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (e.code !== 'ENOENT') log.warn(`Earlier record ${file} cannot be opened (${e.code}): left out`);
    return e.code === 'ENOENT' ? undefined : null;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) { log.warn(`Earlier record ${file} is not a plain file: left out`); return null; }
    if (st.size > MAX_RECORD) { log.warn(`Earlier record ${file} is too large (${st.size} bytes): dropped`); return null; }
    const data = JSON.parse(fs.readFileSync(fd, 'utf8'));
    if (!data || data.version !== version || !Array.isArray(data.entries)) {
      log.warn(`Earlier record ${file} is damaged or of another version: dropped`);
      return null;
    }
    return data.entries.filter((e) => Array.isArray(e) && typeof e[0] === 'string' && /^[0-9a-f]{40}$/.test(e[0]));
  } catch {
    log.warn(`Earlier record ${file} is damaged: dropped`);
    return null;
  } finally {
    fs.closeSync(fd);
  }
}

// Takes over the records of `cacheDir` into `db`; gives what was taken.
function takeOver(db, cacheDir, log) {
  const factsFile = path.join(cacheDir, 'facts.json');
  const failedFile = path.join(cacheDir, 'failed.json');
  const facts = readRecord(factsFile, FACTS_VERSION, log);
  const failed = readRecord(failedFile, FAILED_VERSION, log);
  if (facts === undefined && failed === undefined) return null;
  const taken = { facts: 0, failed: 0 };
  db.transaction(() => {
    for (const [key, raw] of facts || []) {
      const clean = cleanFacts(raw);
      if (!clean) continue;
      db.run('INSERT OR REPLACE INTO earlier_facts (key, facts) VALUES (?, ?)', [key, JSON.stringify(clean)]);
      taken.facts += 1;
    }
    for (const [key, at, reason] of failed || []) {
      if (!Number.isFinite(at)) continue;
      db.run('INSERT OR REPLACE INTO failed (key, at, reason) VALUES (?, ?, ?)',
        [key, Math.floor(at), typeof reason === 'string' ? reason.slice(0, MAX_REASON) : '']);
      taken.failed += 1;
    }
  });
  // Only once the index holds them: a kill before this line takes them
  // over again at the next start.
  for (const file of [factsFile, failedFile]) {
    try { if (fs.lstatSync(file).isFile()) fs.unlinkSync(file); } catch { /* gone */ }
  }
  log.info(`Earlier records taken over into the library index: ${taken.facts} facts, ${taken.failed} failed thumbnails`);
  return taken;
}

module.exports = { takeOver };
