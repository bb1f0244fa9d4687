'use strict';
// Versions, the server's own facts and the machine as the agent's sysinfo
// describes it.

const $ = (id) => document.getElementById(id);

function fill(id, rows) {
  const table = $(id);
  table.textContent = '';
  for (const [k, v] of rows) {
    if (v === undefined || v === null || v === '') continue;
    table.append(el('tr', {}, el('th', { scope: 'row' }, k), el('td', {}, v.nodeType ? v : visibleControls(v))));
  }
}

function duration(ms) {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? `${h} h ${m} min` : m ? `${m} min ${s % 60} s` : `${s} s`;
}

function folderText(list) {
  return (Array.isArray(list) ? list : [list]).filter(Boolean).map((f) => (typeof f === 'object' ? f.path : f)).join(', ');
}

// Where this copy's updates come from.
function updatesText(u) {
  if (!u || !u.feed) return 'None: this copy was built without an update feed';
  return u.apt ? `From the update feed (${u.feed}) and from the apt repository of the same site`
    : `From the update feed (${u.feed})`;
}

async function load() {
  markNav('about.html');
  let a;
  try {
    a = await api('/api/about');
  } catch (e) {
    fill('versions', [['Error', e.message]]);
    return;
  }
  fill('versions', [
    [a.bundleName || 'Trovia', a.bundleVersion],
    ['Media server', a.server],
    ['JavaScript runtime', `Node ${a.node}`],
    ['Window', Trovia.present() ? 'Trovia application' : 'Web browser'],
    ['Updates', updatesText(a.updates)],
  ]);
  fill('server', [
    ['Address', `http://127.0.0.1:${a.port}/`],
    ['Process', `${a.pid}, running for ${duration(a.uptimeMs)}`],
    ['Account', a.userName],
    ['Log file', el('code', {}, visibleControls(a.logFile))],
    ['Data folder', el('code', {}, visibleControls(a.dataDir))],
    ['Agents', `${a.agent.path} (${(a.agent.pids || [a.agent.pid]).map((p) => p || '–').join(', ')}; ` +
      `restarted ${a.agent.restarts} times)`],
    ['Thumbnails made', `${a.thumbnails.made} (${a.thumbnails.failed} failed)`],
  ]);
  const s = a.sysinfo;
  if (s) {
    const ifaces = s.ifaces ? Object.entries(s.ifaces).map(([k, v]) => `${k} (${v})`).join(', ') : '';
    const f = s.folders || {};
    fill('system', [
      ['System', s.osname],
      ['Release code', s.ostype !== undefined ? `0x${Number(s.ostype).toString(16)}` : null],
      ['Word size', s.osbits ? `${s.osbits}-bit system, ${s.mybits}-bit agent` : null],
      ['Hardware id', s.uuid || 'Not available'],
      ['User', [s.userFullName, s.logonName && `(${s.logonName})`].filter(Boolean).join(' ')],
      ['Administrator', s.userIsRoot === undefined ? null : (s.userIsRoot ? 'Yes' : 'No')],
      ['Language', s.displayLanguage],
      ['Pictures', folderText(f.image)],
      ['Music', folderText(f.audio)],
      ['Videos', folderText(f.video)],
      ['Network', ifaces],
    ]);
  } else {
    $('system-note').textContent = a.sysinfoError === 'Command not found'
      ? 'This server\u2019s agent cannot describe the computer yet.'
      : `The computer cannot be described: ${a.sysinfoError}`;
    $('system-note').classList.remove('hidden');
  }
  const cmds = a.commands || {};
  fill('commands', Object.keys(cmds).sort().map((k) => [k, cmds[k]]));
}

// A one-time link, so that a plain browser of this user gets in too.
async function openInBrowser() {
  const note = $('open-browser-note');
  try {
    const { url } = await api('/api/browser-link', {});
    if (Trovia.present()) Trovia.call('openURL', url);
    else window.open(url, '_blank', 'noopener');
    note.textContent = 'Opened in your web browser.';
  } catch (e) {
    note.textContent = `No link: ${e.message}`;
  }
}

$('open-browser').addEventListener('click', openInBrowser);
load();
