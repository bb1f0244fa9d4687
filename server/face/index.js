'use strict';
// The media library: folders chosen in the preferences, browsed with the
// thumbnails the server makes. The folder shown is kept in the address
// (#path=...), so going back and reloading work as expected.

// A page of the listing fills about three screens of the grid as it is laid
// out now (at least PAGE_MIN entries, at most PAGE_MAX): the server
// describes, and the page lays out, only what is soon seen, and the next
// page is asked for once the end of the grid comes within a screen.
const PAGE_MIN = 48;
const PAGE_MAX = 200;
const SCREENS_A_PAGE = 3;
const state = {
  folders: [], path: null, entries: [], total: 0, loading: false, timer: null, viewing: -1, player: null,
  // Whether a folder was opened since the page loaded (then the focus moves
  // to its heading), the tile that opened the viewer, a thumbnail run seen.
  navigated: false, opener: null, making: false,
  // The progress last written into the page ("done of total").
  shownProgress: null,
};

const $ = (id) => document.getElementById(id);

function currentPath() {
  const m = /^#path=(.*)$/.exec(location.hash);
  if (!m) return null;
  return decodePath(m[1]);
}

function go(path) { location.hash = `path=${encodePath(path)}`; }

// Entries for about SCREENS_A_PAGE screens: columns from the grid's width
// and the tiles' least width, rows from the view's height and the height of
// a tile shown (before the first one, a tile is taken as high as wide).
function pageSize() {
  const grid = $('grid');
  const root = getComputedStyle(document.documentElement);
  const gap = parseFloat(getComputedStyle(grid).columnGap) || 0;
  const least = (parseFloat(root.getPropertyValue('--tile')) || 10.5) * (parseFloat(root.fontSize) || 16);
  const first = grid.querySelector('.tile');
  const high = (first && first.getBoundingClientRect().height) || least;
  const columns = Math.max(1, Math.floor((grid.clientWidth + gap) / (least + gap)));
  const rows = Math.ceil(innerHeight / (high + gap));
  return Math.min(PAGE_MAX, Math.max(PAGE_MIN, columns * rows * SCREENS_A_PAGE));
}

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
    const a = el('a', { href: `#path=${encodePath(f.path)}`, title: shownName(f.path) }, fitName(readableName(f.name)));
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

// Thumbnails are asked for only for tiles in or near the view: the server
// makes a picture that is waited for ahead of its background run, so what
// the person looks at comes first. An image starts loading within half a
// screen of the view; one still loading that falls more than two screens
// behind loses its source, which makes the browser call its request off
// (and the server drop the job if it has not started), and asks again when
// it comes back. A loaded image keeps its picture and is no longer watched.
// The observers watch the tiles' list items, which are laid out even while
// their content is skipped out of view.
const thumbNear = new IntersectionObserver((seen) => {
  for (const s of seen) {
    const img = s.target.querySelector('img');
    if (s.isIntersecting && img && !img.getAttribute('src')) {
      img.src = img.dataset.src;
      thumbFar.observe(s.target);
    }
  }
}, { rootMargin: '50% 0px' });
const thumbFar = new IntersectionObserver((seen) => {
  for (const s of seen) {
    const img = s.target.querySelector('img');
    if (!s.isIntersecting && img && img.getAttribute('src') && !img.complete) {
      img.removeAttribute('src');
      thumbFar.unobserve(s.target);
    }
  }
}, { rootMargin: '200% 0px' });

function thumbDone(img) {
  const item = img.closest('li');
  if (!item) return;
  thumbNear.unobserve(item);
  thumbFar.unobserve(item);
}

// A tile is a link for a folder and a button for a file, named by its
// content: the file's name, then its kind or size. A name that is not UTF-8
// is shown (and read) as it most likely was meant; its exact bytes are in
// the tooltip. Only one tile at a time is in the tab order: the arrow keys
// move between them.
function tile(entry, index) {
  // The picture is asked for once the tile comes near the view (see
  // thumbNear); until then the image has no source and costs nothing.
  const img = el('img', { alt: '', decoding: 'async' });
  img.dataset.src = thumbUrl(entry);
  img.addEventListener('load', () => thumbDone(img));
  // A file that vanished since the listing simply loses its picture. An
  // image whose request was called off (it has no source) is not broken.
  img.addEventListener('error', () => { if (img.getAttribute('src')) { thumbDone(img); img.remove(); } });
  const folder = entry.kind === 'folder';
  const sub = folder ? 'Folder' : subtitle(entry);
  const node = el(folder ? 'a' : 'button', {
    class: `tile ${entry.kind}`, title: shownName(entry.name), tabindex: '-1',
    ...(folder ? { href: `#path=${encodePath(entry.path)}` } : { type: 'button' }),
  },
  el('span', { class: 'thumb' }, img),
  fitName(tileName(entry), 'name'),
  el('span', { class: 'sub' }, sub));
  node.dataset.index = String(index);
  if (entry.kind === 'audio') node.addEventListener('click', () => playMusic(index));
  else if (!folder) node.addEventListener('click', () => openViewer(index));
  if (state.player && state.player.list[state.player.at] && state.player.list[state.player.at].path === entry.path) {
    node.classList.add('playing');
  }
  const item = el('li', {}, node);
  thumbNear.observe(item);
  return item;
}

// A tile's name: for music the track's title where its tags have one, else
// the file's name (which the tooltip always gives).
function tileName(entry) {
  return entry.kind === 'audio' && entry.title ? visibleControls(entry.title) : readableName(entry.name);
}

// What a tile says below the name: for music its artist and length, for
// video its length, else the size.
function subtitle(entry) {
  const length = formatDuration(entry.duration);
  if (entry.kind === 'audio') return [entry.artist && visibleControls(entry.artist), length || formatSize(entry.size)].filter(Boolean).join(' \u00b7 ');
  if (entry.kind === 'video') return [length, formatSize(entry.size)].filter(Boolean).join(' \u00b7 ');
  return formatSize(entry.size);
}

const fileUrl = (entry) => `/api/file?path=${encodePath(entry.path)}&v=${entry.mtime}`;

// Where the web engine cannot play a file: says so, and offers the file
// to the desktop (in the application: shown in its folder, to be opened in
// the desktop's player from there) or, in a browser, as a download.
function showProblem(box, entry, what) {
  box.textContent = '';
  const name = readableName(entry.name);
  const actions = el('div', { class: 'actions' });
  if (Trovia.present()) {
    actions.append(el('button', { type: 'button', onclick: () => Trovia.call('revealFile', fileURL(entry.path)) },
      'Show in folder to open in another player'));
  } else {
    actions.append(el('a', { class: 'button', href: `/api/file?path=${encodePath(entry.path)}&download=1`, download: '' },
      `Download ${name}`));
  }
  box.append(el('p', {}, `This ${what} cannot be played here: the viewer cannot decode its format${entry.mime ? ` (${entry.mime})` : ''}.`), actions);
  box.classList.remove('hidden');
  announce(box.querySelector('p').textContent);
}

// ---- Video in the viewer ----------------------------------------------------

const video = () => $('viewer-video');

function showVideo(entry) {
  const v = video();
  $('viewer-img').classList.add('hidden');
  $('viewer-img').removeAttribute('src');
  $('viewer-problem').classList.add('hidden');
  v.classList.remove('hidden');
  $('viewer-controls').classList.remove('hidden');
  v.setAttribute('aria-label', readableName(entry.name));
  v.src = fileUrl(entry);
  v.play().catch(() => { /* not allowed to start by itself, or cannot play: the controls say */ });
  updateVideo();
}

function hideVideo() {
  const v = video();
  v.pause();
  v.removeAttribute('src');
  v.load();
  v.classList.add('hidden');
  $('viewer-controls').classList.add('hidden');
  $('viewer-problem').classList.add('hidden');
  $('viewer-img').classList.remove('hidden');
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
}

function updateVideo() {
  const v = video();
  setPlayButton($('video-play'), v.paused);
  setPosition($('video-seek'), $('video-time'), v.currentTime, v.duration);
}

// Drawn shapes, not characters: the media symbols are missing from many
// desktops' fonts.
const ICON_PATHS = { play: 'M4 2.5v11l9-5.5z', pause: 'M4 2h3v12H4zM9 2h3v12H9z' };
function icon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const shape = document.createElementNS(ns, 'path');
  shape.setAttribute('d', ICON_PATHS[name]);
  svg.append(shape);
  return svg;
}

function setPlayButton(button, paused) {
  button.setAttribute('aria-label', paused ? 'Play' : 'Pause');
  button.replaceChildren(icon(paused ? 'play' : 'pause'));
}

function setPosition(slider, label, now, total) {
  const known = Number.isFinite(total) && total > 0;
  if (document.activeElement !== slider || !slider.matches(':active')) {
    slider.max = known ? String(Math.floor(total)) : '0';
    slider.value = String(Math.floor(now || 0));
  }
  slider.setAttribute('aria-valuetext', known ? `${spokenDuration(now)} of ${spokenDuration(total)}` : spokenDuration(now));
  label.textContent = `${formatDuration(now || 0)} / ${known ? formatDuration(total) : '\u2013'}`;
}

function toggleVideo() {
  const v = video();
  if (v.paused) v.play().catch(() => {}); else v.pause();
}

function seekVideo(delta) {
  const v = video();
  if (!Number.isFinite(v.duration)) return;
  v.currentTime = Math.min(v.duration, Math.max(0, v.currentTime + delta));
}

function toggleFullScreen() {
  if (!document.fullscreenEnabled) return;
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else $('viewer').requestFullscreen().catch(() => {});
}

// ---- Music ------------------------------------------------------------------

// The player plays the music of the folder it was started in, in the
// folder's order, one track after the other; it stays while other
// folders are browsed.
const audio = () => $('player-audio');

function playMusic(index) {
  const entry = state.entries[index];
  if (!entry) return;
  const list = state.entries.filter((e) => e.kind === 'audio');
  state.player = { list, at: list.indexOf(entry) };
  playTrack();
}

function playTrack() {
  const p = state.player;
  const entry = p.list[p.at];
  const a = audio();
  $('player').classList.remove('hidden');
  $('player-problem').classList.add('hidden');
  $('player-name').textContent = entry.title ? visibleControls(entry.title) : readableName(entry.name);
  $('player-name').title = shownName(entry.name);
  $('player-by').textContent = [entry.artist, entry.album].filter(Boolean).map(visibleControls).join(' \u2014 ');
  $('player-prev').disabled = p.at <= 0;
  $('player-next').disabled = p.at >= p.list.length - 1;
  a.src = fileUrl(entry);
  a.play().catch(() => {});
  for (const t of $('grid').querySelectorAll('.tile.audio')) {
    t.classList.toggle('playing', state.entries[Number(t.dataset.index)] && state.entries[Number(t.dataset.index)].path === entry.path);
  }
  announce(`Playing ${$('player-name').textContent}`);
  updateAudio();
}

function moveTrack(delta) {
  const p = state.player;
  if (!p || !p.list[p.at + delta]) return false;
  p.at += delta;
  playTrack();
  return true;
}

function updateAudio() {
  const a = audio();
  setPlayButton($('player-play'), a.paused);
  setPosition($('player-seek'), $('player-time'), a.currentTime, a.duration);
}

function closePlayer() {
  const a = audio();
  a.pause();
  a.removeAttribute('src');
  a.load();
  state.player = null;
  $('player').classList.add('hidden');
  for (const t of $('grid').querySelectorAll('.tile.playing')) t.classList.remove('playing');
  focusSafely(null);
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

// The next page, unless one is on its way, all are there, or the last one
// could not be had (Show more is hidden then: it is not asked for again and
// again); and not while the keyboard is on Show more: there the person
// chooses.
function loadMore() {
  if (state.loading || state.entries.length >= state.total || $('more').classList.contains('hidden')) return;
  if (document.activeElement === $('more-button')) return;
  loadPage(state.entries.length);
}

// More entries come as the end of the grid comes within a screen of the view.
const moreWatch = new IntersectionObserver((seen) => {
  if (seen[seen.length - 1].isIntersecting) loadMore();
}, { rootMargin: '100% 0px' });

async function loadPage(offset) {
  const path = state.path;
  setBusy(true);
  try {
    const data = await api(`/api/list?path=${encodePath(path)}&offset=${offset}&limit=${pageSize()}`);
    if (path !== state.path) return;
    if (offset === 0) {
      renderCrumbs(data);
      // The tiles of the folder shown before are watched no more.
      thumbNear.disconnect();
      thumbFar.disconnect();
      $('grid').textContent = '';
      state.entries = [];
    }
    const grid = $('grid');
    const start = state.entries.length;
    const more = $('more-button') === document.activeElement;
    const made = document.createDocumentFragment();
    data.entries.forEach((entry, i) => made.append(tile(entry, start + i)));
    grid.append(made);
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
  // Watched anew: the observer then tells where the end of the grid is now,
  // after this page, even when it was near before and is near again (a
  // quick scroll), which it would not report as a change.
  if (path === state.path) {
    moreWatch.unobserve($('more'));
    moreWatch.observe($('more'));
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
  if (!running) state.shownProgress = null;
  if (running) {
    const percent = p.total ? Math.round((100 * p.done) / p.total) : 0;
    // A poll that brings no news changes nothing in the page.
    const shown = `${p.done} of ${p.total}`;
    if (state.shownProgress !== shown) {
      state.shownProgress = shown;
      $('progress-fill').style.transform = `scaleX(${percent / 100})`;
      $('progress-text').textContent = `Making thumbnails: ${shown}`;
      const bar = $('progress-bar');
      bar.setAttribute('aria-valuenow', String(percent));
      bar.setAttribute('aria-valuetext', shown);
    }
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
  showChoice(!lib.chosen);
  if (!lib.chosen) {
    renderFolders();
    setBusy(false);
    await loadChoice();
    return;
  }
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

// ---- The first run: which folders make the library ----------------------

const KIND_NAMES = { image: 'Pictures', video: 'Videos', audio: 'Music', document: 'Documents' };

function showChoice(on) {
  $('choice').classList.toggle('hidden', !on);
  document.querySelector('.layout').classList.toggle('choosing', on);
  if (on) {
    $('grid').textContent = '';
    $('count').textContent = '';
    $('more').classList.add('hidden');
    $('progress').classList.add('hidden');
    showMessage('');
    $('heading').textContent = 'Choose Your Library';
  }
}

// One folder of the choice, chosen or not.
function choiceItem(folder, chosen) {
  const box = el('input', { type: 'checkbox', value: folder.path });
  box.checked = chosen;
  box.dataset.path = folder.path;
  const what = folder.kind ? KIND_NAMES[folder.kind] : readableName(folder.name);
  return el('li', {}, el('label', {}, box, el('span', { class: 'what' }, what),
    fitName(shownName(folder.path), 'where muted')));
}

// The user's own folders that exist, each chosen to begin with.
async function loadChoice() {
  const list = $('choice-list');
  let folders = [];
  try {
    folders = (await api('/api/user-folders')).folders;
  } catch (e) {
    $('choice-status').textContent = `Your folders cannot be listed: ${e.message}`;
  }
  list.textContent = '';
  for (const f of folders) list.append(choiceItem(f, true));
  if (!folders.length) $('choice-status').textContent = 'Add the folders that hold your pictures, videos, music or documents.';
  const first = list.querySelector('input') || (Trovia.present() ? $('choice-add') : $('choice-path'));
  if (state.navigated) focusSafely(first);
}

function addChoice(folder) {
  if (!folder || typeof folder !== 'string') return;
  if (!folder.startsWith('/')) {
    $('choice-status').textContent = 'Type the whole path of the folder, beginning with /.';
    return;
  }
  const known = [...$('choice-list').querySelectorAll('input')].find((b) => b.dataset.path === folder);
  if (known) {
    known.checked = true;
    $('choice-status').textContent = 'That folder is already in the list.';
    known.focus();
    return;
  }
  const item = choiceItem({ path: folder, name: folder.split('/').filter(Boolean).pop() || folder }, true);
  $('choice-list').append(item);
  $('choice-status').textContent = `Added ${readableName(folder)}.`;
}

async function finishChoice() {
  const folders = [...$('choice-list').querySelectorAll('input:checked')].map((b) => b.dataset.path);
  $('choice-done').disabled = true;
  try {
    await api('/api/prefs', { folders });
    state.navigated = true;
    await show();
  } catch (e) {
    $('choice-status').textContent = e.message;
  } finally {
    $('choice-done').disabled = false;
  }
}

// The viewer shows a file as the server renders it, larger. It is a modal
// dialog: the page behind it is inert, and closing it gives the focus back
// to the tile of the file last shown.
function openViewer(index) {
  const entry = state.entries[index];
  if (!entry) return;
  const opening = state.viewing < 0;
  state.viewing = index;
  if (entry.kind === 'video') {
    showVideo(entry);
  } else {
    if (!video().classList.contains('hidden')) hideVideo();
    $('viewer-img').src = `/api/view?path=${encodePath(entry.path)}&v=${entry.mtime}`;
  }
  $('viewer-img').alt = readableName(entry.name);
  $('viewer-name').textContent = readableName(entry.name);
  $('viewer-name').title = shownName(entry.name);
  if (opening) {
    for (const n of document.querySelectorAll('body > :not(#viewer):not(script):not(#announce)')) n.inert = true;
    $('viewer').classList.remove('hidden');
    (entry.kind === 'video' ? $('video-play') : $('viewer-close')).focus();
  }
}

function step(delta) {
  let i = state.viewing + delta;
  while (state.entries[i] && (state.entries[i].kind === 'folder' || state.entries[i].kind === 'audio')) i += delta;
  if (state.entries[i]) openViewer(i);
}

function closeViewer() {
  const shown = state.viewing;
  state.viewing = -1;
  hideVideo();
  $('viewer').classList.add('hidden');
  $('viewer-img').removeAttribute('src');
  for (const n of document.querySelectorAll('body > [inert]')) n.inert = false;
  const back = $('grid').querySelector(`.tile[data-index="${shown}"]`);
  makeCurrent(back);
  focusSafely(back);
}

// Tab and Shift+Tab go round the viewer's buttons.
function trapTab(e) {
  const buttons = [...$('viewer').querySelectorAll('button, input, a[href]')].filter((b) => !b.closest('.hidden') && !b.disabled);
  const at = buttons.indexOf(document.activeElement);
  if (e.shiftKey && at <= 0) { e.preventDefault(); buttons[buttons.length - 1].focus(); }
  else if (!e.shiftKey && (at < 0 || at === buttons.length - 1)) { e.preventDefault(); buttons[0].focus(); }
}

markNav('index.html');
for (const n of document.querySelectorAll('.native-only')) n.classList.toggle('hidden', !Trovia.present());
for (const n of document.querySelectorAll('.browser-only')) n.classList.toggle('hidden', Trovia.present());
$('choice-add').addEventListener('click', () => addChoice(Trovia.call('chooseFolder', 'Choose a Library Folder')));
$('choice-add-typed').addEventListener('click', () => { addChoice($('choice-path').value.trim()); $('choice-path').value = ''; });
$('choice-path').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('choice-add-typed').click(); });
$('choice-done').addEventListener('click', finishChoice);
// The folder list stays below the page's header, whatever its height.
new ResizeObserver(() => {
  document.documentElement.style.setProperty('--top', `${document.querySelector('header.top').offsetHeight}px`);
}).observe(document.querySelector('header.top'));
$('more-button').addEventListener('click', () => { if (!state.loading) loadPage(state.entries.length); });
moreWatch.observe($('more'));
$('viewer-close').addEventListener('click', closeViewer);
$('viewer-prev').addEventListener('click', () => step(-1));
$('viewer-next').addEventListener('click', () => step(1));
$('viewer-info').addEventListener('click', () => openInfo(state.entries[state.viewing].path));
// The application takes the file as a file URL: its escaped bytes carry a
// name that is not UTF-8 whole.
const fileURL = (p) => `file://${encodePath(p).replace(/%2F/g, '/')}`;
$('viewer-reveal').addEventListener('click', () => Trovia.call('revealFile', fileURL(state.entries[state.viewing].path)));
$('viewer').addEventListener('click', (e) => { if (e.target.id === 'viewer') closeViewer(); });
// The viewer's keys. On a video: Space plays or pauses (a focused button
// takes it as its own), the arrows move five seconds (the position slider
// moves by itself), F goes full screen, Page Up and Page Down go to the
// previous and next file. On a picture the arrows go to the previous and
// next file. Escape leaves full screen, then the viewer.
document.addEventListener('keydown', (e) => {
  if (state.viewing < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
  const onVideo = !video().classList.contains('hidden');
  const target = e.target;
  const control = target.tagName === 'BUTTON' || target.tagName === 'A';
  const slider = target.tagName === 'INPUT';
  if (e.key === 'Escape') {
    e.preventDefault();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {}); else closeViewer();
  } else if (e.key === 'Tab') {
    trapTab(e);
  } else if (onVideo) {
    if (e.key === ' ' && !control) { e.preventDefault(); toggleVideo(); }
    else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !slider) { e.preventDefault(); seekVideo(e.key === 'ArrowLeft' ? -5 : 5); }
    else if (e.key === 'f' || e.key === 'F') { e.preventDefault(); toggleFullScreen(); }
    else if (e.key === 'PageUp' || e.key === 'PageDown') { e.preventDefault(); step(e.key === 'PageUp' ? -1 : 1); }
  } else if (e.key === 'ArrowLeft') {
    step(-1);
  } else if (e.key === 'ArrowRight') {
    step(1);
  }
});
// The video's own events keep its controls true.
for (const type of ['play', 'pause', 'timeupdate', 'durationchange', 'loadedmetadata', 'seeked', 'ended']) {
  video().addEventListener(type, updateVideo);
}
video().addEventListener('error', () => {
  if (state.viewing >= 0 && video().getAttribute('src')) showProblem($('viewer-problem'), state.entries[state.viewing], 'video');
});
video().addEventListener('click', toggleVideo);
$('video-play').addEventListener('click', toggleVideo);
$('video-full').addEventListener('click', toggleFullScreen);
// A web view that does not allow full screen gets no button for it.
if (!document.fullscreenEnabled) $('video-full').classList.add('hidden');
$('video-seek').addEventListener('input', () => { video().currentTime = Number($('video-seek').value); });
document.addEventListener('fullscreenchange', () => {
  $('video-full').textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
});
for (const type of ['play', 'pause', 'timeupdate', 'durationchange', 'loadedmetadata', 'seeked']) {
  audio().addEventListener(type, updateAudio);
}
audio().addEventListener('ended', () => { if (!moveTrack(1)) updateAudio(); });
audio().addEventListener('error', () => {
  if (state.player && audio().getAttribute('src')) showProblem($('player-problem'), state.player.list[state.player.at], 'music');
});
$('player-play').addEventListener('click', () => { if (audio().paused) audio().play().catch(() => {}); else audio().pause(); });
$('player-prev').addEventListener('click', () => moveTrack(-1));
$('player-next').addEventListener('click', () => moveTrack(1));
$('player-close').addEventListener('click', closePlayer);
$('player-seek').addEventListener('input', () => { audio().currentTime = Number($('player-seek').value); });
$('grid').addEventListener('keydown', onGridKey);
$('grid').addEventListener('focusin', (e) => { if (e.target.classList.contains('tile')) makeCurrent(e.target); });
window.addEventListener('hashchange', () => { state.navigated = true; show(); });
show();
