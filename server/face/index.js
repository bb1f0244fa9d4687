'use strict';
// The media library: folders chosen in the preferences, browsed with the
// thumbnails the server makes. The folder shown is kept in the address
// (#path=...), so going back and reloading work as expected.

const PAGE = 200;
const state = { folders: [], path: null, entries: [], total: 0, loading: false, timer: null, viewing: -1 };

const $ = (id) => document.getElementById(id);

function currentPath() {
  const m = /^#path=(.*)$/.exec(location.hash);
  if (!m) return null;
  return decodePath(m[1]);
}

function go(path) { location.hash = `path=${encodePath(path)}`; }

function showMessage(text, html) {
  const box = $('message');
  box.textContent = '';
  if (html) box.append(html); else box.textContent = text;
  box.classList.toggle('hidden', !text && !html);
}

function renderFolders() {
  const list = $('folder-list');
  list.textContent = '';
  for (const f of state.folders) {
    const a = el('a', { href: `#path=${encodePath(f.path)}`, title: shownName(f.path) }, shownName(f.name));
    if (state.path && (state.path === f.path || state.path.startsWith(f.path + '/'))) a.classList.add('here');
    list.append(el('li', { class: f.exists ? '' : 'gone' }, a));
  }
}

function renderCrumbs(data) {
  const box = $('crumbs');
  box.textContent = '';
  const root = data.root;
  const rootName = shownName(root.split('/').filter(Boolean).pop() || root);
  const rel = data.path === root ? [] : data.path.slice(root.length + 1).split('/');
  let acc = root;
  box.append(rel.length ? el('a', { href: `#path=${encodePath(root)}` }, rootName) : rootName);
  rel.forEach((part, i) => {
    acc += `/${part}`;
    box.append(el('span', { class: 'sep' }, '/'));
    box.append(i === rel.length - 1 ? shownName(part) : el('a', { href: `#path=${encodePath(acc)}` }, shownName(part)));
  });
}

function thumbUrl(entry) {
  return `/api/thumb?path=${encodePath(entry.path)}&v=${entry.mtime}`;
}

function tile(entry, index) {
  const img = el('img', { alt: '', loading: 'lazy', decoding: 'async', src: thumbUrl(entry) });
  // A file that vanished since the listing simply loses its picture.
  img.addEventListener('error', () => img.remove(), { once: true });
  const sub = entry.kind === 'folder' ? 'Folder' : formatSize(entry.size);
  const node = el('div', { class: `tile ${entry.kind}`, tabindex: '0', title: shownName(entry.name) },
    el('div', { class: 'thumb' }, img),
    el('div', { class: 'name' }, shownName(entry.name)),
    el('div', { class: 'sub' }, sub));
  const open = () => (entry.kind === 'folder' ? go(entry.path) : openViewer(index));
  node.addEventListener('click', open);
  node.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
  return node;
}

async function loadPage(offset) {
  const path = state.path;
  state.loading = true;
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
    data.entries.forEach((entry, i) => grid.append(tile(entry, start + i)));
    state.entries.push(...data.entries);
    state.total = data.total;
    $('count').textContent = `${data.total} item${data.total === 1 ? '' : 's'}`;
    $('more').classList.toggle('hidden', state.entries.length >= data.total);
    showMessage(data.total === 0 ? 'This folder is empty.' : '');
    showProgress(data.progress);
  } catch (e) {
    if (path === state.path) showMessage(`This folder cannot be shown: ${e.message}`);
  } finally {
    state.loading = false;
  }
}

function showProgress(p) {
  const running = p && p.running && p.folder === state.path;
  $('progress').classList.toggle('hidden', !running);
  if (running) {
    $('progress-fill').style.width = `${p.total ? Math.round((100 * p.done) / p.total) : 0}%`;
    $('progress-text').textContent = `Making thumbnails: ${p.done} of ${p.total}`;
  }
  clearTimeout(state.timer);
  if (running) state.timer = setTimeout(pollProgress, 1000);
}

async function pollProgress() {
  try { showProgress(await api('/api/progress')); } catch (e) { /* server gone; the app shows its state */ }
}

async function show() {
  let lib;
  try {
    lib = await api('/api/library');
  } catch (e) {
    showMessage(`The library cannot be read: ${e.message}`);
    return;
  }
  state.folders = lib.folders;
  let path = currentPath();
  if (!path) {
    const first = state.folders.find((f) => f.exists);
    if (!first) {
      renderFolders();
      $('grid').textContent = '';
      $('crumbs').textContent = 'Library';
      showMessage('', el('p', {}, 'No library folders yet. Choose them in ',
        el('a', { href: 'prefs.html' }, 'Preferences'), '.'));
      return;
    }
    path = first.path;
  }
  state.path = path;
  renderFolders();
  await loadPage(0);
}

// The viewer shows a file as the server renders it, larger.
function openViewer(index) {
  const entry = state.entries[index];
  if (!entry) return;
  state.viewing = index;
  $('viewer-img').src = `/api/view?path=${encodePath(entry.path)}&v=${entry.mtime}`;
  $('viewer-name').textContent = shownName(entry.name);
  $('viewer').classList.remove('hidden');
}

function step(delta) {
  let i = state.viewing + delta;
  while (state.entries[i] && state.entries[i].kind === 'folder') i += delta;
  if (state.entries[i]) openViewer(i);
}

function closeViewer() {
  state.viewing = -1;
  $('viewer').classList.add('hidden');
  $('viewer-img').removeAttribute('src');
}

markNav('index.html');
if (!Trovia.present()) for (const n of document.querySelectorAll('.native-only')) n.classList.add('hidden');
$('more-button').addEventListener('click', () => { if (!state.loading) loadPage(state.entries.length); });
new IntersectionObserver((seen) => {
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
  if (e.key === 'Escape') closeViewer();
  if (e.key === 'ArrowLeft') step(-1);
  if (e.key === 'ArrowRight') step(1);
});
window.addEventListener('hashchange', show);
show();
