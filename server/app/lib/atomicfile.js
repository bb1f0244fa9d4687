'use strict';
// Writing a file whole or not at all: the text goes to a temporary file
// beside it (a new name, made with O_EXCL and O_NOFOLLOW so that nothing
// already there is followed or reused), is synced, and is renamed over the
// target, so that a reader sees the old file or the new one, never a part.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const CREATE = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;

// Writes `text` as `file` with `mode` (less the umask). On failure nothing
// is left behind and the error is thrown.
function writeAtomic(file, text, mode) {
  const temp = path.join(path.dirname(file),
    `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}`);
  const fd = fs.openSync(temp, CREATE, mode);
  try {
    try {
      fs.writeSync(fd, text);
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

module.exports = { writeAtomic };
