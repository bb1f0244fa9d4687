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

function ensurePidDir() {
  try {
    fs.mkdirSync(PID_DIR, { mode: 0o1777 });
    // The folder is shared by the servers of every user, like /tmp.
    fs.chmodSync(PID_DIR, 0o1777);
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
}

// Values must stay on their line: the INI form has no escapes.
function iniLine(key, value) {
  const text = String(value);
  if (/[\r\n\0]/.test(text)) throw new Error(`Value of ${key} cannot be written to the pid file`);
  return `${key}=${text}\n`;
}

function writePidFile({ httpPort, logFile, userName }, pid = process.pid) {
  ensurePidDir();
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

module.exports = { PID_DIR, pidFilePath, writePidFile, removePidFile };
