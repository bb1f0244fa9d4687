'use strict';
// The descriptor limit (RLIMIT_NOFILE). Node raises its soft limit to the
// hard one as it starts; where that has not happened (a runtime built
// otherwise), util-linux's prlimit, which every Debian system has, raises
// it for this process. What is reached is logged, and sizes how many
// connections without the key the server keeps (see conns.js).

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

// { soft, hard } of this process (Infinity for "unlimited"), or null.
function fileLimits() {
  let text;
  try { text = fs.readFileSync('/proc/self/limits', 'utf8'); } catch { return null; }
  const m = /^Max open files\s+(\S+)\s+(\S+)/m.exec(text);
  if (!m) return null;
  const value = (s) => (s === 'unlimited' ? Infinity : Number(s));
  return { soft: value(m[1]), hard: value(m[2]) };
}

// Raises the soft limit to the hard one; gives the soft limit then.
function raiseFileLimit(log) {
  let limits = fileLimits();
  if (!limits) return 1024;
  if (limits.soft < limits.hard && Number.isFinite(limits.hard)) {
    try {
      execFileSync('prlimit', ['--pid', String(process.pid), `--nofile=${limits.hard}:${limits.hard}`], { timeout: 5000, stdio: 'ignore' });
    } catch (e) {
      log.warn(`Cannot raise the descriptor limit from ${limits.soft} to ${limits.hard}: ${e.message}`);
    }
    limits = fileLimits() || limits;
  }
  log.info(`Descriptor limit ${limits.soft} (at most ${limits.hard})`);
  return limits.soft;
}

module.exports = { fileLimits, raiseFileLimit };
