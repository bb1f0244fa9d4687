'use strict';
// Where the server's parts and data live, and its settings.
//
// In the bundle, run.js is Contents/Resources/app/run.js; the agent is
// Contents/Executables/TroviaAgent and the pages are Contents/Resources/face.
// The source tree has the same shape (server/app/run.js, server/face), so the
// server also runs from there with TROVIA_AGENT naming an agent.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { writeAtomic } = require('./atomicfile');
const C = require('./contract');

const APP_DIR = path.resolve(__dirname, '..');
const FACE_DIR = path.resolve(APP_DIR, '..', 'face');
const CONTENTS_DIR = path.resolve(APP_DIR, '..', '..');

function agentPath(env = process.env) {
  if (env.TROVIA_AGENT) return path.resolve(env.TROVIA_AGENT);
  return path.join(CONTENTS_DIR, 'Executables', 'TroviaAgent');
}

// The user's data folder: the same "Trovia" folder the desktop application
// keeps under the user's data directory.
function dataDir(env = process.env) {
  const base = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME)
    ? env.XDG_DATA_HOME
    : path.join(env.HOME || os.homedir(), '.local', 'share');
  return path.join(base, ...C.DATA_FOLDER);
}

// The key=value lines of INI text (comments, sections and blank lines
// left out), values trimmed; a key given twice keeps its last value.
function iniPairs(text) {
  const pairs = {};
  for (const line of text.split(/\r?\n/)) {
    const m = /^\s*([^=;#[\s][^=]*?)\s*=\s*(.*?)\s*$/.exec(line);
    if (m) pairs[m[1]] = m[2];
  }
  return pairs;
}

function iniValue(text, key) {
  const pairs = iniPairs(text);
  return Object.hasOwn(pairs, key) ? pairs[key] : null;
}

// Bundle facts from Contents/Info.ini, when the server runs from a bundle.
function bundleInfo() {
  try {
    return iniPairs(fs.readFileSync(path.join(CONTENTS_DIR, 'Info.ini'), 'utf8'));
  } catch { /* not in a bundle */ }
  return {};
}

// Where updates of this copy come from: `feed`, the update feed the bundle
// names together with its key (the application checks it itself), and
// `apt`, whether an apt source list names the feed's site, so that
// `apt upgrade` brings the same releases. Neither, for a copy built
// without a feed.
const APT_SOURCES = '/etc/apt/sources.list.d';
function updateSource(info = bundleInfo(), sourcesDir = APT_SOURCES) {
  const feed = info.SUFeedURL && info.SUPublicEDKey ? info.SUFeedURL : null;
  let apt = false;
  if (feed) {
    // The feed lives at <site>/dl/appcast-linux.xml; the repository at <site>/.
    const site = feed.replace(/\/dl\/[^/]*$/, '/');
    let names = [];
    try { names = fs.readdirSync(sourcesDir); } catch { /* no apt here */ }
    for (const name of names) {
      if (!/\.(list|sources)$/.test(name)) continue;
      let text = '';
      try { text = fs.readFileSync(path.join(sourcesDir, name), 'utf8'); } catch { continue; }
      if (text.split(/\s+/).some((word) => word === site || word === site.replace(/\/$/, ''))) apt = true;
    }
  }
  return { feed, apt };
}

// The run user the helper daemon recorded (INI text, its key in the
// contract), or null when no helper has recorded one.
const HELPER_STATE = C.HELPER_STATE.FILE;
function recordedRunUser(file = HELPER_STATE) {
  try {
    const name = iniValue(fs.readFileSync(file, 'utf8'), C.HELPER_STATE.USER_NAME_KEY);
    return name || null;
  } catch {
    return null;
  }
}

// `agents`: at most this many agents (0: one per core). `foldersChosen`:
// whether the person has chosen the library folders; false only from the
// first start until the first choice (settings of earlier versions had
// their folders chosen).
const DEFAULTS = { folders: [], foldersChosen: true, httpPort: 0, thumbSize: 256, cacheMB: 1024, agents: 0 };

// Settings live in settings.json in the data folder and are replaced whole,
// through a temporary file, so that a crash never leaves half a file. A
// change takes effect only once it is saved: one that cannot be saved (a
// full disk) leaves the settings as they were.
class Settings {
  constructor(dir) {
    this.file = path.join(dir, 'settings.json');
    this.values = { ...DEFAULTS };
    this.existed = false;
  }

  load() {
    let raw;
    try {
      raw = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return this;
      throw new Error(`Cannot read settings ${this.file}: ${e.message}`);
    }
    this.existed = true;
    let parsed;
    try {
      parsed = JSON.parse(raw);
    } catch (e) {
      throw new Error(`Settings file ${this.file} is not valid JSON: ${e.message}`);
    }
    this.values = { ...DEFAULTS, ...sanitize(parsed) };
    return this;
  }

  // Saves the settings with `changes` (as in the file) made, and only then
  // makes them; throws, with nothing changed, when they cannot be saved.
  update(changes = {}) {
    const values = { ...this.values, ...sanitize(changes) };
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    writeAtomic(this.file, JSON.stringify(values, null, 2) + '\n', 0o600);
    this.values = values;
  }

  get folders() { return this.values.folders.slice(); }
  get foldersChosen() { return this.values.foldersChosen; }
  get httpPort() { return this.values.httpPort; }
  get thumbSize() { return this.values.thumbSize; }
  get cacheBytes() { return this.values.cacheMB * 1048576; }
  get agents() { return this.values.agents; }

  // The sort chosen for `folder`, or name first when none was.
  folderSort(folder) {
    const kept = (this.values.folderSorts || []).find(([f]) => f === folder);
    return kept ? { sort: kept[1], order: kept[2] } : { sort: 'name', order: 'asc' };
  }

  // Keeps the sort of `folder` as the newest choice.
  setFolderSort(folder, sort, order) {
    const others = (this.values.folderSorts || []).filter(([f]) => f !== folder);
    this.update({ folderSorts: [...others, [folder, sort, order]] });
  }
}

// The sort the library page shows each folder in: [folder, sort, order]
// in the order they were last chosen, the oldest given up beyond
// FOLDER_SORTS_MAX, so that the settings stay small whatever is browsed.
const FOLDER_SORTS_MAX = 500;
const SORT_NAMES = ['name', 'taken', 'modified', 'size'];
const ORDERS = ['asc', 'desc'];
function sanitizeSorts(list) {
  const seen = new Map();
  for (const item of list) {
    if (!Array.isArray(item) || item.length !== 3) continue;
    const [folder, sort, order] = item;
    if (typeof folder !== 'string' || !path.isAbsolute(folder) || folder.includes('\0') || folder.length > 4096) continue;
    if (!SORT_NAMES.includes(sort) || !ORDERS.includes(order)) continue;
    seen.delete(folder);
    seen.set(folder, [folder, sort, order]);
  }
  return [...seen.values()].slice(-FOLDER_SORTS_MAX);
}

function sanitize(obj) {
  const out = {};
  if (!obj || typeof obj !== 'object') return out;
  if (Array.isArray(obj.folders)) {
    const seen = new Set();
    out.folders = obj.folders
      .filter((f) => typeof f === 'string' && path.isAbsolute(f) && !f.includes('\0'))
      .map((f) => path.resolve(f))
      .filter((f) => (seen.has(f) ? false : seen.add(f)));
  }
  if (typeof obj.foldersChosen === 'boolean') out.foldersChosen = obj.foldersChosen;
  if (Number.isInteger(obj.httpPort) && obj.httpPort >= 0 && obj.httpPort <= 65535) out.httpPort = obj.httpPort;
  if (Number.isInteger(obj.thumbSize) && obj.thumbSize >= 32 && obj.thumbSize <= 1024) out.thumbSize = obj.thumbSize;
  if (Number.isInteger(obj.cacheMB) && obj.cacheMB >= 1) out.cacheMB = obj.cacheMB;
  if (Number.isInteger(obj.agents) && obj.agents >= 0 && obj.agents <= 256) out.agents = obj.agents;
  if (Array.isArray(obj.folderSorts)) out.folderSorts = sanitizeSorts(obj.folderSorts);
  return out;
}

module.exports = {
  SORT_NAMES, ORDERS, FOLDER_SORTS_MAX, APP_DIR, FACE_DIR, CONTENTS_DIR, agentPath, dataDir, bundleInfo, updateSource, recordedRunUser, Settings,
};
