'use strict';
// The library's listing: the folder or view shown, its tiles, paged in as
// the person scrolls, and the thumbnail run's progress.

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
    if (data.entries.some((e) => e.pending)) completePending(path, offset, data.entries.length);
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

// Files whose content the server was still reading when the page came get
// their facts (kind, length, title) from a later listing of the same page,
// as thumbnails come: the tiles are made again, the focused one keeping
// its place and focus.
async function completePending(path, offset, count, round = 0) {
  await new Promise((resolve) => { setTimeout(resolve, Math.min(2000, 300 * (round + 1))); });
  if (path !== state.path || round >= 30) return;
  let data;
  try {
    data = await api(`/api/list?path=${encodePath(path)}&offset=${offset}&limit=${count}`);
  } catch { return; }
  if (path !== state.path) return;
  const grid = $('grid');
  data.entries.forEach((entry, i) => {
    const at = offset + i;
    const old = state.entries[at];
    if (!old || old.path !== entry.path || !old.pending || entry.pending) return;
    state.entries[at] = entry;
    const node = grid.querySelector(`.tile[data-index="${at}"]`);
    if (!node) return;
    const fresh = tile(entry, at);
    const tileNode = fresh.firstChild;
    // A tile that would look the same stays as it is (its picture, its
    // focus): most files' facts change nothing shown.
    if (tileNode.className === node.className && tileNode.textContent === node.textContent && tileNode.title === node.title) {
      thumbNear.unobserve(fresh);
      return;
    }
    tileNode.tabIndex = node.tabIndex;
    const focused = document.activeElement === node;
    node.parentNode.replaceWith(fresh);
    if (focused) tileNode.focus();
  });
  if (data.entries.some((e) => e.pending)) completePending(path, offset, count, round + 1);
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

$('more-button').addEventListener('click', () => { if (!state.loading) loadPage(state.entries.length); });
moreWatch.observe($('more'));
