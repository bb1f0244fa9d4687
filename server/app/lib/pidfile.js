'use strict';
// The pid file the desktop application reads: INI text in
// /var/tmp/Trovia/TroviaServer.<pid>, written to a temporary file and renamed
// into place so that no reader ever sees half of it.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const PID_DIR = '/var/tmp/Trovia';

function pidFilePath(pid = process.pid) {
  return path.join(PID_DIR, `TroviaServer.${pid}`);
}

// The folder is shared by the servers of every user, like /tmp: root's,
// mode 1777 (as the package installs it), or else the server's own user's.
// Made 1777 when absent. Any other folder could let another account swap
// or read what is written there, so the server refuses to run.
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

function writePidFile({ httpPort, logFile, userName }, pid = process.pid) {
  checkPidDir();
  const target = pidFilePath(pid);
  const text = iniLine('httpPort', httpPort) + iniLine('logFile', logFile) + iniLine('userName', userName);
  const temp = path.join(PID_DIR, `.TroviaServer.${pid}.${crypto.randomBytes(6).toString('hex')}`);
  // 'wx' refuses to follow or reuse anything already at the temporary name.
  const fd = fs.openSync(temp, 'wx', 0o644);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(temp, target);
  } catch (e) {
    try { fs.unlinkSync(temp); } catch { /* already gone */ }
    throw e;
  }
  return target;
}

function removePidFile(pid = process.pid) {
  try {
    fs.unlinkSync(pidFilePath(pid));
    return true;
  } catch {
    return false;
  }
}

module.exports = { checkPidDir, PID_DIR, pidFilePath, writePidFile, removePidFile };
