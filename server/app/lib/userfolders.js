'use strict';
// The user's own folders that a library is made of: the XDG pictures,
// videos, music and documents folders, as the agent reports them, those
// that exist. Offered on the first start, when the person chooses the
// library.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { CMD, folderPaths } = require('./protocol');

// The agent's kinds, each with the folder a home has without XDG settings.
const KINDS = [['image', 'Pictures'], ['video', 'Videos'], ['audio', 'Music'], ['document', 'Documents']];

function isDir(p) {
  try { return fs.statSync(p).isDirectory(); } catch { return false; }
}

// [{ path, name, kind }] of the folders that exist, in the order above.
// A kind the agent reports no folder of (no XDG settings, an agent without
// that kind, or an error) falls back to the folder of that name in the
// home folder.
async function userFolders(agent, home = os.homedir()) {
  const reply = await agent.request(CMD.FOLDERS, undefined, { urgent: true });
  const res = reply && reply.res;
  const found = [];
  for (const [kind, fallback] of KINDS) {
    const listed = folderPaths(res, kind);
    for (const p of listed.length ? listed : [path.join(home, fallback)]) {
      if (!path.isAbsolute(p) || !isDir(p) || found.some((f) => f.path === p)) continue;
      found.push({ path: path.resolve(p), name: path.basename(p) || p, kind });
    }
  }
  return found;
}

module.exports = { userFolders, KINDS };
