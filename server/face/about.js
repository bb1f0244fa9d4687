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
  if (!u || !u.feed) return 'This copy does not update itself';
  return u.apt ? 'Trovia checks for new versions itself, and your system\u2019s software updates bring them too'
    : 'Trovia checks for new versions itself';
}

async function load() {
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
    ['Updates', updatesText(a.updates)],
  ]);
  fill('server', [
    ['Address', `http://127.0.0.1:${a.port}/`],
    ['Running for', duration(a.uptimeMs)],
    ['Account', a.userName],
    ['Thumbnails made', `${a.thumbnails.made}${a.thumbnails.failed ? ` (${a.thumbnails.failed} could not be made)` : ''}`],
  ]);
  const s = a.sysinfo;
  const technical = [
    ['Window', Trovia.present() ? 'Trovia application' : 'Web browser'],
    ['Update feed', a.updates && a.updates.feed],
    ['JavaScript runtime', `Node ${a.node}`],
    ['Process', String(a.pid)],
    ['Log file', el('code', {}, visibleControls(a.logFile))],
    ['Data folder', el('code', {}, visibleControls(a.dataDir))],
    ['Agents', `${a.agent.path} (${(a.agent.pids || [a.agent.pid]).map((p) => p || '–').join(', ')}; ` +
      `restarted ${a.agent.restarts} times)`],
  ];
  if (s) {
    const ifaces = s.ifaces ? Object.entries(s.ifaces).map(([k, v]) => `${k} (${v})`).join(', ') : '';
    const f = s.folders || {};
    fill('system', [
      ['System', s.osname],
      ['User', [s.userFullName, s.logonName && `(${s.logonName})`].filter(Boolean).join(' ')],
      ['Language', s.displayLanguage],
      ['Pictures', folderText(f.image)],
      ['Music', folderText(f.audio)],
      ['Videos', folderText(f.video)],
      ['Documents', folderText(f.document)],
    ]);
    technical.push(
      ['Word size', s.osbits ? `${s.osbits}-bit system, ${s.mybits}-bit agent` : null],
      ['Hardware id', s.uuid || 'Not available'],
      ['Administrator', s.userIsRoot === undefined ? null : (s.userIsRoot ? 'Yes' : 'No')],
      ['Network', ifaces],
    );
  } else {
    $('system-note').textContent = a.sysinfoError === 'Command not found'
      ? 'This server\u2019s agent cannot describe the computer yet.'
      : `The computer cannot be described: ${a.sysinfoError}`;
    $('system-note').classList.remove('hidden');
  }
  fill('technical', technical);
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
