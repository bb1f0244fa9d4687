'use strict';
// The agent speaks JSON, which cannot carry a file name that is not UTF-8.
// For such a file the agent gets a private alias instead: a symbolic link
// to the file, made for one piece of work in a 0700 folder of the server's
// and removed right after it. The link keeps the file's extension when it
// is plain, so the agent still knows the kind of file. Nothing is renamed.

const fs = require('node:fs');
const path = require('node:path');
const { toFs, hasEscapes } = require('./fsname');

class Aliases {
  // `dir`: a folder of the server's own, inside a private (0700) folder.
  constructor(dir) {
    this.dir = dir;
    this.count = 0;
    this.ready = null;
  }

  // Runs `work` with a path of the file that the agent can carry: the
  // path itself when it is UTF-8, else an alias that lives while `work`
  // runs.
  async with(file, work) {
    if (!hasEscapes(file)) return work(file);
    if (!this.ready) {
      this.ready = fs.promises.mkdir(this.dir, { recursive: true, mode: 0o700 }).catch((e) => {
        this.ready = null;
        throw e;
      });
    }
    await this.ready;
    const ext = path.extname(file);
    this.count += 1;
    const link = path.join(this.dir, `${this.count}${/^\.[A-Za-z0-9_-]{1,16}$/.test(ext) ? ext : ''}`);
    await fs.promises.rm(link, { force: true });
    await fs.promises.symlink(toFs(file), link);
    try {
      return await work(link);
    } finally {
      await fs.promises.unlink(link).catch(() => {});
    }
  }

  // Removes the folder at stop.
  removeAll() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Alias folders left by servers of this user that ended without their
  // stop (links.<pid> of a pid that no longer runs).
  static sweep(parent) {
    let names = [];
    try { names = fs.readdirSync(parent); } catch { return; }
    for (const name of names) {
      const m = /^links\.(\d+)$/.exec(name);
      if (!m || Number(m[1]) === process.pid) continue;
      try {
        process.kill(Number(m[1]), 0);
      } catch (e) {
        if (e.code === 'ESRCH') fs.rmSync(path.join(parent, name), { recursive: true, force: true });
      }
    }
  }
}

module.exports = { Aliases };
