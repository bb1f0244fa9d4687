'use strict';
// Plays another account on the machine: reads every command line and
// environment under /proc that it can, again and again until its input
// closes, and tries to read every file of the page folder that a command
// line names. Says "watching" on standard error after its first round and
// prints what it saw as JSON at the end.
const fs = require('node:fs');

const seen = new Set();
const reads = {};
let rounds = 0;
let environs = 0;

// The account that owns a process, or null once it is gone. A process may
// become one of this account's while it is read (a command started as it
// changes its account, then starts its program), so this is asked before
// and after each read.
function ownerOf(pid) {
  try { return fs.statSync(`/proc/${pid}`).uid; } catch { return null; }
}

function scan() {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    // Its own account's processes (the other attacker's) are not the user's.
    const before = ownerOf(pid);
    if (before === null || before === process.getuid()) continue;
    for (const what of ['cmdline', 'environ']) {
      let data;
      try { data = fs.readFileSync(`/proc/${pid}/${what}`); } catch { continue; }
      if (ownerOf(pid) === process.getuid()) break;
      if (what === 'environ' && data.length) environs += 1;
      for (const part of data.toString('latin1').split('\0')) if (part) seen.add(part);
    }
  }
  for (const text of seen) {
    for (const [, file] of text.matchAll(/(\/[^\s"']*trovia-open\/[^\s"']*)/g)) {
      if (file in reads) continue;
      try { fs.readFileSync(decodeURIComponent(file)); reads[file] = 'read'; } catch (e) { reads[file] = e.code; }
    }
  }
  rounds += 1;
}

let open = true;
process.stdin.on('end', () => { open = false; });
process.stdin.resume();
(function round() {
  scan();
  if (rounds === 1) process.stderr.write('watching\n');
  if (open) setTimeout(round, 2);
  else process.stdout.write(JSON.stringify({ rounds, environs, seen: [...seen], reads }));
}());
