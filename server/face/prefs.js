'use strict';
// Preferences: library folders (kept by the server), the update interval
// (kept by the application) and the account the server should run as
// (relayed to the helper through the agent).

const $ = (id) => document.getElementById(id);
let prefs = { folders: [] };

function renderFolders() {
  const list = $('folders');
  list.textContent = '';
  for (const folder of prefs.folders) {
    const name = readableName(folder);
    const remove = el('button', { type: 'button', 'aria-label': `Remove ${name}` }, 'Remove');
    remove.addEventListener('click', () => removeFolder(folder));
    list.append(el('li', {}, fitName(name, 'p'), remove));
    list.lastChild.firstChild.title = shownName(folder);
  }
  $('no-folders').classList.toggle('hidden', prefs.folders.length > 0);
}

// After a removal the focus goes to the Remove button now in the same place
// (or the last one), else to the way of adding a folder.
async function removeFolder(folder) {
  const at = prefs.folders.indexOf(folder);
  await saveFolders(prefs.folders.filter((f) => f !== folder));
  const buttons = $('folders').querySelectorAll('button');
  const add = Trovia.present() ? $('add-native') : $('add-path');
  focusSafely(buttons[Math.min(at, buttons.length - 1)] || add);
}

async function saveFolders(folders) {
  $('folders-status').textContent = '';
  try {
    prefs = await api('/api/prefs', { folders });
    renderFolders();
    $('folders-status').textContent = 'Saved.';
  } catch (e) {
    $('folders-status').textContent = e.message;
  }
}

function addFolder(folder) {
  if (!folder) return;
  if (prefs.folders.includes(folder)) { $('folders-status').textContent = 'That folder is already in the library.'; return; }
  saveFolders([...prefs.folders, folder]);
}

// Folders dropped on the page join the library (inside the application,
// which tells the page the dropped paths).
function setUpDrops() {
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    const dropped = Trovia.call('dndFiles');
    if (!dropped) return;
    const paths = Array.from(dropped).filter((p) => typeof p === 'string' && !prefs.folders.includes(p));
    if (paths.length) saveFolders([...prefs.folders, ...paths]);
  });
}

function setUpUpdates() {
  const select = $('interval');
  const current = Number(Trovia.call('getUpdateInterval')) || 0;
  if (![...select.options].some((o) => Number(o.value) === current)) {
    select.append(el('option', { value: String(current) }, `Every ${Math.round(current / 3600)} hours`));
  }
  select.value = String(current);
  select.addEventListener('change', () => Trovia.call('setUpdateInterval', Number(select.value)));
  $('check-now').addEventListener('click', () => Trovia.call('checkUpdate'));
}

async function setRunUser() {
  const name = $('run-user').value.trim() || prefs.userName;
  $('user-status').textContent = '';
  try {
    const r = await api('/api/runuser', { userName: name });
    if (!r.available) $('user-status').textContent = 'This server\u2019s agent cannot reach the helper.';
    else if (r.sent) $('user-status').textContent = `Trovia\u2019s system service will start the server as ${name}.`;
    else $('user-status').textContent = r.error || 'Not sent.';
  } catch (e) {
    $('user-status').textContent = e.message;
  }
}

async function start() {
  const native = Trovia.present();
  for (const n of document.querySelectorAll('.native-only')) n.classList.toggle('hidden', !native);
  for (const n of document.querySelectorAll('.browser-only')) n.classList.toggle('hidden', native);
  $('add-native').addEventListener('click', () => addFolder(Trovia.call('chooseFolder', 'Choose a Library Folder')));
  $('add-typed').addEventListener('click', () => { addFolder($('add-path').value.trim()); $('add-path').value = ''; });
  $('add-path').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('add-typed').click(); });
  $('set-user').addEventListener('click', setRunUser);
  if (native) setUpDrops();
  try {
    prefs = await api('/api/prefs');
    // Update controls only where this copy has an updater.
    $('updates').classList.toggle('hidden', !prefs.hasUpdater);
    if (native && prefs.hasUpdater) setUpUpdates();
    // The account matters only once Trovia's system service (the helper)
    // has recorded one to start the server as.
    $('account').classList.toggle('hidden', !prefs.runUser);
    $('current-user').textContent = prefs.userName;
    $('run-user-now').textContent = prefs.runUser || '';
    $('run-user').value = '';
    $('run-user').placeholder = prefs.userName || '';
    renderFolders();
  } catch (e) {
    $('folders-status').textContent = `Preferences cannot be read: ${e.message}`;
  }
}

start();
