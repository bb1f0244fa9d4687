'use strict';
// The pid file the desktop application reads: INI text (httpPort, logFile,
// userName) named TroviaServer.<pid>, in two places:
//
// - the shared folder /var/tmp/Trovia, where every media server announces
//   itself. It is sticky and open to every account, so another account may
//   have taken the name first (a file planted for the next pids): the server
//   then does without it and says so in its log, it never ends for that;
// - the user's private folder (<data folder>/private, 0700), which only the
//   user can write. The application reads this one first and the shared one
//   only when it is absent.
//
// Both are written to a temporary file and renamed into place so that no
// reader ever sees half of them, and both are removed first thing at stop.

const fs = require('node:fs');
const path = require('node:path');
const { writePrivate } = require('./auth');
const { writeAtomic, processEnded, sweepOwnFiles } = require('./atomicfile');
const C = require('./contract');

const { PID_DIR, PID_KEYS } = C;
// A pid file's name, with the pid it gives.
const PID_NAME = new RegExp(`^${C.PID_PREFIX.replace(/\./g, '\\.')}(\\d+)$`);

function pidFilePath(pid = process.pid) {
  return path.join(PID_DIR, `${C.PID_PREFIX}${pid}`);
}

function privatePidFilePath(privateDir, pid = process.pid) {
  return path.join(privateDir, `${C.PID_PREFIX}${pid}`);
}

// The shared folder is used only when it is root's with mode 1777 (as the
// package installs it) or the server's own user's; it is made 1777 when
// absent. Any other folder could let another account swap or read what is
// written there: the error says why.
function checkPidDir(dir = PID_DIR) {
  let st;
  try {
    st = fs.lstatSync(dir);
  } catch (e) {
    if (e.code !== 'ENOENT') throw new Error(`Cannot examine the pid folder ${dir}: ${e.code || e.message}`);
    try {
      fs.mkdirSync(dir, { mode: 0o1777 });
      fs.chmodSync(dir, 0o1777);
    } catch (err) {
      if (err.code !== 'EEXIST') throw new Error(`Cannot make the pid folder ${dir}: ${err.code || err.message}`);
    }
    st = fs.lstatSync(dir);
  }
  const mode = st.mode & 0o7777;
  const own = st.uid === process.getuid();
  const shared = st.uid === 0 && mode === 0o1777;
  if (!st.isDirectory() || !(shared || own)) {
    const what = st.isSymbolicLink() ? 'a symbolic link' : st.isDirectory() ? 'a folder' : 'not a folder';
    throw new Error(`The pid folder ${dir} is ${what} of uid ${st.uid} with mode ${mode.toString(8).padStart(4, '0')}; ` +
      'it must be a folder of root with mode 1777 (or of this account)');
  }
}

// Values must stay on their line: the INI form has no escapes.
function iniLine(key, value) {
  const text = String(value);
  if (/[\r\n\0]/.test(text)) throw new Error(`Value of ${key} cannot be written to the pid file`);
  return `${key}=${text}\n`;
}

function writeShared(text, pid) {
  checkPidDir();
  const target = pidFilePath(pid);
  try {
    writeAtomic(target, text, 0o644);
  } catch (e) {
    // In the sticky folder only the owner of a name may replace it.
    if (e.code === 'EPERM' || e.code === 'EACCES') throw new Error(`${target} is taken by another account`);
    throw e;
  }
  return target;
}

// Writes both pid files; gives their paths (`shared` null when the shared
// one could not be written, with `why`).
function writePidFiles({ httpPort, logFile, userName, privateDir }, pid = process.pid) {
  const text = iniLine(PID_KEYS.HTTP_PORT, httpPort) + iniLine(PID_KEYS.LOG_FILE, logFile) +
    iniLine(PID_KEYS.USER_NAME, userName);
  const result = { private: privatePidFilePath(privateDir, pid), shared: null, why: null };
  try {
    result.shared = writeShared(text, pid);
  } catch (e) {
    result.why = e.message;
  }
  // The private one last: once it is there, both are.
  writePrivate(privateDir, path.basename(result.private), text);
  return result;
}

function removePidFiles(privateDir, pid = process.pid) {
  for (const file of [pidFilePath(pid), privatePidFilePath(privateDir, pid)]) {
    try { fs.unlinkSync(file); } catch { /* not ours, or gone */ }
  }
}

// Private pid files of servers of this user that ended without their stop,
// and one of an earlier process that had this server's id.
function sweepPrivatePidFiles(privateDir) {
  let names = [];
  try { names = fs.readdirSync(privateDir); } catch { return; }
  for (const name of names) {
    const m = PID_NAME.exec(name);
    if (!m) continue;
    let gone = Number(m[1]) === process.pid;
    try { process.kill(Number(m[1]), 0); } catch (e) { gone = gone || e.code === 'ESRCH'; }
    if (gone) fs.rmSync(path.join(privateDir, name), { force: true });
  }
}

// Shared pid files of this user's servers that died without their stop (a
// kill, a crash): their pid is no longer running, or is this server's own.
// Left there, the application could take the file of a dead server for a
// live one and another account could listen at its port. The folder is
// read through one descriptor opened without following links, and only
// plain files of this user are removed (sweepOwnFiles). Gives the names
// removed.
function sweepSharedPidFiles(dir = PID_DIR) {
  return sweepOwnFiles(dir, (name) => {
    const m = PID_NAME.exec(name);
    return m !== null && processEnded(Number(m[1]), true);
  });
}

module.exports = {
  sweepSharedPidFiles,
  checkPidDir, PID_DIR, pidFilePath, privatePidFilePath, writePidFiles, removePidFiles, sweepPrivatePidFiles,
};
