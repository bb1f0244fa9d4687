'use strict';
// Writing a file whole or not at all: the text goes to a temporary file
// beside it (a new name, made with O_EXCL and O_NOFOLLOW so that nothing
// already there is followed or reused), is synced, and is renamed over the
// target, so that a reader sees the old file or the new one, never a part.
//
// A temporary name is ".<name>.<pid>.<random hex>": a process killed
// between the two steps leaves it behind, and the next start of the server
// removes the ones whose process has ended (sweepStaleTemps).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const CREATE = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
const READ = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW;

function tempName(file) {
  return path.join(path.dirname(file),
    `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}`);
}

// Writes `data` as `file` with `mode` (less the umask). On failure nothing
// is left behind and the error is thrown.
function writeAtomic(file, data, mode) {
  const temp = tempName(file);
  const fd = fs.openSync(temp, CREATE, mode);
  try {
    try {
      fs.writeSync(fd, data);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, file);
  } catch (e) {
    fs.rmSync(temp, { force: true });
    throw e;
  }
}

// Runs `work` on the open `handle` of the temporary file `temp`, closes it
// and renames `temp` over `file`. On failure `temp` is removed and the
// error thrown.
async function placeThrough(handle, temp, file, work) {
  try {
    try {
      await work(handle);
    } finally {
      await handle.close();
    }
    await fs.promises.rename(temp, file);
  } catch (e) {
    await fs.promises.rm(temp, { force: true });
    throw e;
  }
}

// The same as writeAtomic, without blocking the server.
async function writeAtomicAsync(file, data, mode) {
  const temp = tempName(file);
  // Opened before anything can be removed: a name that O_EXCL refuses is
  // not ours.
  const handle = await fs.promises.open(temp, CREATE, mode);
  await placeThrough(handle, temp, file, async (h) => {
    await h.writeFile(data);
    await h.sync();
  });
}

// Puts a temporary file that another process (the agent) has written in
// place as `file`: it must be a plain file that is not empty; it is synced
// through the same descriptor and renamed. On failure it is removed and
// the error thrown.
async function commitAtomic(temp, file) {
  let handle;
  try {
    handle = await fs.promises.open(temp, READ);
  } catch (e) {
    await fs.promises.rm(temp, { force: true });
    throw e;
  }
  await placeThrough(handle, temp, file, async (h) => {
    const st = await h.stat();
    if (!st.isFile() || st.size === 0) throw Object.assign(new Error('Not a plain file with content'), { code: 'EINVAL' });
    await h.sync();
  });
}

// The process id in a temporary name of this module's form, or in one of
// the forms earlier versions used ("<name>.<pid>.<hex>.tmp" for
// thumbnails, "failed.json.<pid>.tmp"); null for any other name.
const TEMP_FORMS = [/^\..+\.(\d+)\.[0-9a-f]{12}$/, /^.+\.(\d+)\.[0-9a-f]+\.tmp$/, /^failed\.json\.(\d+)\.tmp$/];
function tempPid(name) {
  for (const form of TEMP_FORMS) {
    const m = form.exec(name);
    if (m) return Number(m[1]);
  }
  return null;
}

// True when process `pid` no longer runs. This process counts as ended
// when `self` is set: at start it has written nothing through a temporary
// name yet, so such a name is left by an earlier process of the same id.
function processEnded(pid, self) {
  if (pid === process.pid) return self;
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}

// Removes from `dir` the entries that `leftBehind(name)` names as left by
// a process that ended, and only plain files of this user (links are
// never followed, nor removed). The folder is opened once, without
// following a link, and must be this user's or a sticky one of root's (the
// shared pid folder, where nobody else may remove or rename this user's
// files); everything after goes through that descriptor, so that a folder
// swapped in meanwhile is never touched. Gives the names removed.
function sweepOwnFiles(dir, leftBehind) {
  let fd;
  try {
    fd = fs.openSync(dir, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW);
  } catch {
    return [];
  }
  const removed = [];
  try {
    const st = fs.fstatSync(fd);
    if (st.uid !== process.getuid() && !(st.uid === 0 && (st.mode & 0o1000))) return removed;
    const opened = `/proc/self/fd/${fd}`;
    for (const name of fs.readdirSync(opened)) {
      if (!leftBehind(name)) continue;
      const file = path.join(opened, name);
      try {
        const entry = fs.lstatSync(file);
        if (!entry.isFile() || entry.uid !== process.getuid()) continue;
        fs.unlinkSync(file);
        removed.push(name);
      } catch { /* gone meanwhile, or not ours to remove */ }
    }
  } catch { /* the folder cannot be read */ } finally {
    fs.closeSync(fd);
  }
  return removed;
}

// The temporary files in `dir` that processes killed while writing left
// behind: names of a temporary form whose process has ended (see
// sweepOwnFiles).
function sweepStaleTemps(dir, { self = true } = {}) {
  return sweepOwnFiles(dir, (name) => {
    const pid = tempPid(name);
    return pid !== null && processEnded(pid, self);
  });
}

module.exports = {
  writeAtomic, writeAtomicAsync, commitAtomic, tempName, tempPid, processEnded, sweepOwnFiles, sweepStaleTemps,
};
