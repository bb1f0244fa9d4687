'use strict';
// The media library: folders chosen in the preferences, browsed with the
// thumbnails the server makes. The folder shown is kept in the address
// (#path=...), so going back and reloading work as expected.

const PAGE = 200;
const state = {
  folders: [], path: null, entries: [], total: 0, loading: false, timer: null, viewing: -1,
  // Whether a folder was opened since the page loaded (then the focus moves
  // to its heading), the tile that opened the viewer, a thumbnail run seen.
  navigated: false, opener: null, making: false,
};

const $ = (id) => document.getElementById(id);

function currentPath() {
  const m = /^#path=(.*)$/.exec(location.hash);
  if (!m) return null;
  return decodePath(m[1]);
}

function go(path) { location.hash = `path=${encodePath(path)}`; }

function setBusy(busy) {
  state.loading = busy;
  $('main').setAttribute('aria-busy', busy ? 'true' : 'false');
}

// The message in place of the grid; screen readers hear it too.
function showMessage(text, html) {
  const box = $('message');
  box.textContent = '';
  if (html) box.append(html); else box.textContent = text;
  box.classList.toggle('hidden', !text && !html);
  if (text || html) announce(box.textContent);
}

function renderFolders() {
  const list = $('folder-list');
  // The focused folder link is found again after the list is made anew.
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.path : null;
  list.textContent = '';
  for (const f of state.folders) {
    const a = el('a', { href: `#path=${encodePath(f.path)}`, title: shownName(f.path) }, readableName(f.name));
    a.dataset.path = f.path;
    if (state.path && (state.path === f.path || state.path.startsWith(f.path + '/'))) a.setAttribute('aria-current', 'true');
    if (!f.exists) a.append(el('span', { class: 'sr-only' }, ' (missing)'));
    list.append(el('li', { class: f.exists ? '' : 'gone' }, a));
    if (focused === f.path) a.focus();
  }
}

function renderCrumbs(data) {
  const box = $('heading');
  box.textContent = '';
  const root = data.root;
  const rootName = root.split('/').filter(Boolean).pop() || root;
  const rel = data.path === root ? [] : data.path.slice(root.length + 1).split('/');
  const named = readableName;
  let acc = root;
  box.append(rel.length ? el('a', { href: `#path=${encodePath(root)}` }, named(rootName)) : named(rootName));
  rel.forEach((part, i) => {
    acc += `/${part}`;
    box.append(el('span', { class: 'sep', 'aria-hidden': 'true' }, '/'));
    box.append(i === rel.length - 1 ? named(part) : el('a', { href: `#path=${encodePath(acc)}` }, named(part)));
  });
}

function thumbUrl(entry) {
  return `/api/thumb?path=${encodePath(entry.path)}&v=${entry.mtime}`;
}

// A tile is a link for a folder and a button for a file, named by its
// content: the file's name, then its kind or size. A name that is not UTF-8
// is shown (and read) as it most likely was meant; its exact bytes are in
// the tooltip. Only one tile at a time is in the tab order: the arrow keys
// move between them.
function tile(entry, index) {
  const img = el('img', { alt: '', loading: 'lazy', decoding: 'async', src: thumbUrl(entry) });
  // A file that vanished since the listing simply loses its picture.
  img.addEventListener('error', () => img.remove(), { once: true });
  const sub = entry.kind === 'folder' ? 'Folder' : formatSize(entry.size);
  const folder = entry.kind === 'folder';
  const node = el(folder ? 'a' : 'button', {
    class: `tile ${entry.kind}`, title: shownName(entry.name), tabindex: '-1',
    ...(folder ? { href: `#path=${encodePath(entry.path)}` } : { type: 'button' }),
  },
  el('span', { class: 'thumb' }, img),
  el('span', { class: 'name' }, readableName(entry.name)),
  el('span', { class: 'sub' }, sub));
  node.dataset.index = String(index);
  if (!folder) node.addEventListener('click', () => openViewer(index));
  return el('li', {}, node);
}

const tiles = () => [...$('grid').querySelectorAll('.tile')];

// Makes `node` the grid's one tile in the tab order.
function makeCurrent(node) {
  for (const t of $('grid').querySelectorAll('.tile[tabindex="0"]')) if (t !== node) t.tabIndex = -1;
  if (node) node.tabIndex = 0;
}

// How many tiles the grid shows in a row, as laid out now.
function columns(all) {
  if (!all.length) return 1;
  const top = all[0].getBoundingClientRect().top;
  const n = all.findIndex((t) => t.getBoundingClientRect().top > top + 1);
  return n < 0 ? all.length : n;
}

function onGridKey(e) {
  const all = tiles();
  const at = all.indexOf(document.activeElement);
  if (at < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
  if (e.key === ' ' && all[at].tagName === 'A') {
    // Space opens a folder as Enter does (links only take Enter).
    e.preventDefault();
    all[at].click();
    return;
  }
  const cols = columns(all);
  const moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: cols, ArrowUp: -cols, Home: -at, End: all.length - 1 - at };
  if (!(e.key in moves)) return;
  e.preventDefault();
  const next = all[Math.min(all.length - 1, Math.max(0, at + moves[e.key]))];
  makeCurrent(next);
  next.focus();
}

async function loadPage(offset) {
  const path = state.path;
  setBusy(true);
  try {
    const data = await api(`/api/list?path=${encodePath(path)}&offset=${offset}&limit=${PAGE}`);
    if (path !== state.path) return;
    if (offset === 0) {
      renderCrumbs(data);
      $('grid').textContent = '';
      state.entries = [];
    }
    const grid = $('grid');
    const start = state.entries.length;
    const more = $('more-button') === document.activeElement;
    data.entries.forEach((entry, i) => grid.append(tile(entry, start + i)));
    state.entries.push(...data.entries);
    state.total = data.total;
    if (!grid.querySelector('.tile[tabindex="0"]')) makeCurrent(grid.querySelector('.tile'));
    $('count').textContent = `${data.total} item${data.total === 1 ? '' : 's'}`;
    $('more').classList.toggle('hidden', state.entries.length >= data.total);
    showMessage(data.total === 0 ? 'This folder is empty.' : '');
    if (offset === 0) afterPageChange();
    else if (more && $('more').classList.contains('hidden')) {
      // The button went away under the focus: on to the first new tile.
      const first = tiles()[start];
      makeCurrent(first);
      focusSafely(first);
    }
    if (offset > 0) announce(`${state.entries.length} of ${data.total} items shown`);
    showProgress(data.progress);
  } catch (e) {
    if (path === state.path) {
      $('grid').textContent = '';
      $('count').textContent = '';
      $('more').classList.add('hidden');
      showMessage(`This folder cannot be shown: ${e.message}`);
      afterPageChange();
    }
  } finally {
    if (path === state.path) setBusy(false);
  }
}

// After another folder was opened, the focus goes to its heading, unless it
// is on the folder list (which keeps its place) or in the viewer.
function afterPageChange() {
  if (!state.navigated) return;
  const active = document.activeElement;
  if (active && active !== document.body && $('folder-list').contains(active)) return;
  focusSafely($('heading'));
}

function showProgress(p) {
  const running = p && p.running && p.folder === state.path;
  $('progress').classList.toggle('hidden', !running);
  if (running) {
    const percent = p.total ? Math.round((100 * p.done) / p.total) : 0;
    $('progress-fill').style.width = `${percent}%`;
    $('progress-text').textContent = `Making thumbnails: ${p.done} of ${p.total}`;
    const bar = $('progress-bar');
    bar.setAttribute('aria-valuenow', String(percent));
    bar.setAttribute('aria-valuetext', `${p.done} of ${p.total}`);
    if (!state.making) announce(`Making thumbnails for ${p.total} items`);
  } else if (state.making && p && !p.running) {
    announce('Thumbnails made');
  }
  state.making = Boolean(running);
  clearTimeout(state.timer);
  if (running) state.timer = setTimeout(pollProgress, 1000);
}

async function pollProgress() {
  try { showProgress(await api('/api/progress')); } catch (e) { /* server gone; the app shows its state */ }
}

async function show() {
  let lib;
  setBusy(true);
  try {
    lib = await api('/api/library');
  } catch (e) {
    showMessage(`The library cannot be read: ${e.message}`);
    setBusy(false);
    return;
  }
  state.folders = lib.folders;
  let path = currentPath();
  if (!path) {
    const first = state.folders.find((f) => f.exists);
    if (!first) {
      renderFolders();
      $('grid').textContent = '';
      $('heading').textContent = 'Library';
      showMessage('', el('p', {}, 'No library folders yet. Choose them in ',
        el('a', { href: 'prefs.html' }, 'Preferences'), '.'));
      setBusy(false);
      afterPageChange();
      return;
    }
    path = first.path;
  }
  state.path = path;
  state.making = false;
  renderFolders();
  await loadPage(0);
}

// The viewer shows a file as the server renders it, larger. It is a modal
// dialog: the page behind it is inert, and closing it gives the focus back
// to the tile of the file last shown.
function openViewer(index) {
  const entry = state.entries[index];
  if (!entry) return;
  const opening = state.viewing < 0;
  state.viewing = index;
  $('viewer-img').src = `/api/view?path=${encodePath(entry.path)}&v=${entry.mtime}`;
  $('viewer-img').alt = readableName(entry.name);
  $('viewer-name').textContent = readableName(entry.name);
  $('viewer-name').title = shownName(entry.name);
  if (opening) {
    for (const n of document.querySelectorAll('body > :not(#viewer):not(script):not(#announce)')) n.inert = true;
    $('viewer').classList.remove('hidden');
    $('viewer-close').focus();
  }
}

function step(delta) {
  let i = state.viewing + delta;
  while (state.entries[i] && state.entries[i].kind === 'folder') i += delta;
  if (state.entries[i]) openViewer(i);
}

function closeViewer() {
  const shown = state.viewing;
  state.viewing = -1;
  $('viewer').classList.add('hidden');
  $('viewer-img').removeAttribute('src');
  for (const n of document.querySelectorAll('body > [inert]')) n.inert = false;
  const back = $('grid').querySelector(`.tile[data-index="${shown}"]`);
  makeCurrent(back);
  focusSafely(back);
}

// Tab and Shift+Tab go round the viewer's buttons.
function trapTab(e) {
  const buttons = [...$('viewer').querySelectorAll('button')].filter((b) => !b.closest('.hidden') && !b.disabled);
  const at = buttons.indexOf(document.activeElement);
  if (e.shiftKey && at <= 0) { e.preventDefault(); buttons[buttons.length - 1].focus(); }
  else if (!e.shiftKey && (at < 0 || at === buttons.length - 1)) { e.preventDefault(); buttons[0].focus(); }
}

markNav('index.html');
if (!Trovia.present()) for (const n of document.querySelectorAll('.native-only')) n.classList.add('hidden');
$('more-button').addEventListener('click', () => { if (!state.loading) loadPage(state.entries.length); });
// More entries come as the end of the grid scrolls into view, except while
// the keyboard is on Show more: there the person chooses.
new IntersectionObserver((seen) => {
  if (document.activeElement === $('more-button')) return;
  if (seen.some((s) => s.isIntersecting) && !state.loading && state.entries.length < state.total) loadPage(state.entries.length);
}).observe($('more'));
$('viewer-close').addEventListener('click', closeViewer);
$('viewer-prev').addEventListener('click', () => step(-1));
$('viewer-next').addEventListener('click', () => step(1));
$('viewer-info').addEventListener('click', () => openInfo(state.entries[state.viewing].path));
// The application takes the file as a file URL: its escaped bytes carry a
// name that is not UTF-8 whole.
const fileURL = (p) => `file://${encodePath(p).replace(/%2F/g, '/')}`;
$('viewer-reveal').addEventListener('click', () => Trovia.call('revealFile', fileURL(state.entries[state.viewing].path)));
$('viewer').addEventListener('click', (e) => { if (e.target.id === 'viewer') closeViewer(); });
document.addEventListener('keydown', (e) => {
  if (state.viewing < 0) return;
  if (e.key === 'Escape') { e.preventDefault(); closeViewer(); }
  if (e.key === 'ArrowLeft') step(-1);
  if (e.key === 'ArrowRight') step(1);
  if (e.key === 'Tab') trapTab(e);
});
$('grid').addEventListener('keydown', onGridKey);
$('grid').addEventListener('focusin', (e) => { if (e.target.classList.contains('tile')) makeCurrent(e.target); });
window.addEventListener('hashchange', () => { state.navigated = true; show(); });
show();
