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
  // The view shown (see views.js) and the entries of it the grid holds.
  folders: [], library: null, view: null, entries: [], total: 0, loading: false, timer: null, viewing: -1, player: null,
  // Whether a folder was opened since the page loaded (then the focus moves
  // to its heading), the tile that opened the viewer, a thumbnail run seen.
  navigated: false, opener: null, making: false,
  // The progress last written into the page ("done of total").
  shownProgress: null,
  // The month of the last tile of a timeline; whether the view is to be
  // read again once the viewer closes, or once the reading under way ends.
  lastMonth: null, stale: false, again: false,
  // A reading again under way; how many pages were asked for (a page that
  // came meanwhile makes the reading again start over).
  refreshing: false, pages: 0,
};

const $ = (id) => document.getElementById(id);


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
    const shown = state.view && state.view.path;
    if (shown && (shown === f.path || shown.startsWith(f.path + '/'))) a.setAttribute('aria-current', 'true');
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

// An album's picture is the cover of one of its tracks; an artist has none.
function thumbUrl(entry) {
  if (entry.kind === 'album') return entry.cover ? `/api/thumb?path=${encodePath(entry.cover)}` : null;
  if (entry.kind === 'artist') return null;
  return `/api/thumb?path=${encodePath(entry.path)}&v=${entry.mtime}`;
}

// Where a tile that is a link leads: a folder, an artist's albums, an
// album's tracks.
function tileLink(entry) {
  if (entry.kind === 'folder') return `#path=${encodePath(entry.path)}`;
  if (entry.kind === 'artist') return address({ artist: entry.name });
  if (entry.kind === 'album') return albumAddress(entry, state.view && state.view.artist !== null && state.view.artist !== undefined);
  return null;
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
  const source = thumbUrl(entry);
  const img = source ? el('img', { alt: '', decoding: 'async' }) : null;
  if (img) {
    img.dataset.src = source;
    img.addEventListener('load', () => thumbDone(img));
    // A file that vanished since the listing simply loses its picture. An
    // image whose request was called off (it has no source) is not broken.
    img.addEventListener('error', () => { if (img.getAttribute('src')) { thumbDone(img); img.remove(); } });
  }
  const href = tileLink(entry);
  const folder = href !== null;
  const sub = entry.kind === 'folder' ? 'Folder' : subtitle(entry);
  const node = el(folder ? 'a' : 'button', {
    class: `tile ${entry.kind}`, title: shownName(entry.name), tabindex: '-1',
    ...(folder ? { href } : { type: 'button' }),
  },
  el('span', { class: 'thumb' }, img),
  fitName(tileName(entry), 'name'),
  el('span', { class: 'sub' }, sub));
  node.dataset.index = String(index);
  // The tile's place is read when it is used: a tile kept when the view is
  // read again may have moved.
  if (entry.kind === 'audio') node.addEventListener('click', () => playMusic(Number(node.dataset.index)));
  else if (!folder) node.addEventListener('click', () => openViewer(Number(node.dataset.index)));
  if (state.player && state.player.list[state.player.at] && state.player.list[state.player.at].path === entry.path) {
    node.classList.add('playing');
  }
  const item = el('li', {}, node);
  if (img) thumbNear.observe(item);
  return item;
}

// A tile's name: for music the track's title where its tags have one, else
// the file's name (which the tooltip always gives).
function tileName(entry) {
  if (entry.kind === 'artist' || entry.kind === 'album') return visibleControls(entry.name);
  return entry.kind === 'audio' && entry.title ? visibleControls(entry.title) : readableName(entry.name);
}

// What a tile says below the name: for music its artist and length, for
// video its length, else the size.
function subtitle(entry) {
  if (entry.kind === 'artist') return `${plural(entry.albums, 'album')} \u00b7 ${plural(entry.tracks, 'track')}`;
  if (entry.kind === 'album') return [entry.artist && visibleControls(entry.artist), entry.year].filter(Boolean).join(' \u00b7 ') || plural(entry.tracks, 'track');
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

// The tiles of `entries`, the grid's from `start` on, added to its end; a
// timeline heads each month with its name.
const MONTH = new Intl.DateTimeFormat(undefined, { month: 'long', year: 'numeric' });
function addTiles(entries, start) {
  const made = document.createDocumentFragment();
  entries.forEach((entry, i) => {
    if (state.view.months) {
      const when = new Date(Number(entry.taken) || Number(entry.mtime) || 0);
      const month = `${when.getFullYear()}-${when.getMonth()}`;
      if (month !== state.lastMonth) {
        state.lastMonth = month;
        made.append(el('li', { class: 'month' }, el('h2', {}, MONTH.format(when))));
      }
    }
    made.append(tile(entry, start + i));
  });
  $('grid').append(made);
}

function clearGrid() {
  // The tiles shown before are watched no more.
  thumbNear.disconnect();
  thumbFar.disconnect();
  $('grid').textContent = '';
  state.entries = [];
  state.lastMonth = null;
}

// What the count beside the heading says; a folder the index has not read
// yet is listed by name whatever the sort, and says so.
function showCount(view, total, data) {
  const [one, many] = view.noun;
  const note = view.name === 'folder' && data.indexed === false && view.sort !== 'name' ? ' \u00b7 by name until indexed' : '';
  $('count').textContent = `${total} ${total === 1 ? one : many}${note}`;
}

async function loadPage(offset) {
  const view = state.view;
  state.pages += 1;
  setBusy(true);
  try {
    const data = await api(view.url(offset, pageSize()), undefined, { signal: view.ask.signal });
    if (view !== state.view) return;
    const entries = view.entries(data);
    const total = view.whole ? entries.length : data.total;
    if (offset === 0) {
      view.heading(data);
      clearGrid();
      // The folder as the server names it (its real path), which its
      // events name.
      if (view.name === 'folder' && typeof data.path === 'string') view.real = data.path;
    }
    const grid = $('grid');
    const start = state.entries.length;
    const more = $('more-button') === document.activeElement;
    addTiles(entries, start);
    state.entries.push(...entries);
    state.total = total;
    if (!grid.querySelector('.tile[tabindex="0"]')) makeCurrent(grid.querySelector('.tile'));
    showCount(view, total, data);
    $('more').classList.toggle('hidden', state.entries.length >= total);
    showMessage(total === 0 ? view.empty() : '');
    if (offset === 0) afterPageChange();
    else if (more && $('more').classList.contains('hidden')) {
      // The button went away under the focus: on to the first new tile.
      const first = tiles()[start];
      makeCurrent(first);
      focusSafely(first);
    }
    if (offset > 0) announce(`${state.entries.length} of ${total} ${view.noun[1]} shown`);
    if (data.progress) { showProgress(data.progress); showIndexing(data.progress); }
    if (entries.some((e) => e.pending)) completePending(view, offset, entries.length);
  } catch (e) {
    if (view === state.view && e.name !== 'AbortError') {
      clearGrid();
      $('count').textContent = '';
      $('more').classList.add('hidden');
      if (view.name !== 'folder') view.heading({});
      showMessage(`${view.failure}: ${e.message}`);
      afterPageChange();
    }
  } finally {
    if (view === state.view) setBusy(false);
  }
  // Watched anew: the observer then tells where the end of the grid is now,
  // after this page, even when it was near before and is near again (a
  // quick scroll), which it would not report as a change.
  if (view === state.view) {
    moreWatch.unobserve($('more'));
    moreWatch.observe($('more'));
    if (state.again) { state.again = false; refresh(); }
  }
}

// The view read again after a change on disk, as far as the grid had
// come. A tile whose file looks the same stays as it is (its picture, its
// focus): only new and changed files get new tiles, and nothing moves when
// nothing shown changed (the index tells of folders it reads as it reads
// them). The focus stays on the same file, or at the same place when the
// file went; the scroll stays where it is.
const keyOf = (e) => (e ? `${e.kind}:${e.path || ''}:${e.name}:${e.artist || ''}` : '');
const looksOf = (e) => JSON.stringify([e.kind, e.name, e.mtime, e.size, e.title, e.artist, e.album, e.duration,
  e.taken, e.pending, e.albums, e.tracks, e.year, e.cover]);

async function refresh() {
  const view = state.view;
  if (!view) return;
  if (state.viewing >= 0) { state.stale = true; return; }
  if (state.loading || state.refreshing) { state.again = true; return; }
  const want = Math.max(state.entries.length, pageSize());
  const pages = state.pages;
  const got = [];
  let total = 0;
  let data = {};
  // Not a load: the next page may still be asked for meanwhile (it is
  // then read again with the rest, below).
  state.refreshing = true;
  $('main').setAttribute('aria-busy', 'true');
  try {
    for (;;) {
      data = await api(view.url(got.length, Math.min(PAGE_MAX, want - got.length)), undefined, { signal: view.ask.signal });
      if (view !== state.view) return;
      const entries = view.entries(data);
      got.push(...entries);
      total = view.whole ? entries.length : data.total;
      if (view.whole || !entries.length || got.length >= Math.min(want, total)) break;
    }
  } catch (e) {
    return;
  } finally {
    state.refreshing = false;
    if (view === state.view) $('main').setAttribute('aria-busy', state.loading ? 'true' : 'false');
  }
  if (view !== state.view) return;
  if (state.loading) { state.again = true; return; }
  if (pages !== state.pages) { refresh(); return; }
  const before = state.entries;
  const same = total === state.total && got.length === before.length && got.every((e, i) => looksOf(e) === looksOf(before[i]));
  if (!same) replaceTiles(got, total, data);
  if (state.again) { state.again = false; refresh(); }
}

function replaceTiles(got, total, data) {
  const grid = $('grid');
  const active = document.activeElement;
  const focusedAt = grid.contains(active) && active.classList.contains('tile') ? Number(active.dataset.index) : -1;
  const current = grid.querySelector('.tile[tabindex="0"]');
  const currentKey = keyOf(state.entries[current ? Number(current.dataset.index) : -1]);
  // The tiles there are, by their file and look.
  const kept = new Map();
  for (const node of tiles()) {
    const e = state.entries[Number(node.dataset.index)];
    if (e) kept.set(`${keyOf(e)}|${looksOf(e)}`, node.parentNode);
  }
  const items = [];
  let month = null;
  got.forEach((entry, i) => {
    if (state.view.months) {
      const when = new Date(Number(entry.taken) || Number(entry.mtime) || 0);
      const m = `${when.getFullYear()}-${when.getMonth()}`;
      if (m !== month) {
        month = m;
        items.push(el('li', { class: 'month' }, el('h2', {}, MONTH.format(when))));
      }
    }
    const old = kept.get(`${keyOf(entry)}|${looksOf(entry)}`);
    if (old) {
      old.firstChild.dataset.index = String(i);
      items.push(old);
    } else {
      items.push(tile(entry, i));
    }
  });
  state.lastMonth = month;
  // Tiles that stay keep their place in the document: only what changed
  // goes in or out, so the focus and the pictures are not touched.
  const wanted = new Set(items);
  for (const li of [...grid.children]) if (!wanted.has(li)) { thumbNear.unobserve(li); thumbFar.unobserve(li); li.remove(); }
  items.forEach((li, i) => { if (grid.children[i] !== li) grid.insertBefore(li, grid.children[i] || null); });
  state.entries = got;
  state.total = total;
  const all = tiles();
  const byKey = (key) => all.find((t) => keyOf(state.entries[Number(t.dataset.index)]) === key);
  const stays = focusedAt >= 0 && active.isConnected;
  const next = (stays && active) || (focusedAt >= 0 && all[Math.min(focusedAt, all.length - 1)]) || byKey(currentKey) || all[0];
  makeCurrent(next);
  if (focusedAt >= 0 && document.activeElement !== next) focusSafely(next);
  showCount(state.view, total, data);
  $('more').classList.toggle('hidden', state.entries.length >= total);
  showMessage(total === 0 ? state.view.empty() : '');
}

// Files whose content the server was still reading when the page came get
// their facts (kind, length, title) from a later listing of the same page,
// as thumbnails come: the tiles are made again, the focused one keeping
// its place and focus.
async function completePending(view, offset, count, round = 0) {
  await new Promise((resolve) => { setTimeout(resolve, Math.min(2000, 300 * (round + 1))); });
  if (view !== state.view || round >= 30) return;
  let data;
  try {
    data = await api(view.url(offset, count), undefined, { signal: view.ask.signal });
  } catch { return; }
  if (view !== state.view) return;
  const grid = $('grid');
  view.entries(data).forEach((entry, i) => {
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
  if (data.entries.some((e) => e.pending)) completePending(view, offset, count, round + 1);
}

// After another folder was opened, the focus goes to its heading, unless it
// is on the folder list (which keeps its place) or in the viewer.
function afterPageChange() {
  if (!state.navigated) return;
  const active = document.activeElement;
  if (active && active !== document.body && (active.closest('nav#folders') || active.closest('.view-tools'))) return;
  focusSafely($('heading'));
}

function showProgress(p) {
  const running = p && p.running && Boolean(state.view) && p.folder === state.view.path;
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

// Shows what the address names. A later call wins over one still under
// way: each waits only for its own answers, and only the newest goes on.
let showing = 0;
async function show() {
  const mine = ++showing;
  let lib;
  setBusy(true);
  // A search typed goes to the server at once: the library's folders, known
  // already, are asked for again only when another view is opened.
  const typing = state.library && state.view && state.view.name === 'search' && location.hash.startsWith('#search=');
  try {
    lib = typing ? state.library : await api('/api/library');
  } catch (e) {
    if (mine !== showing) return;
    showMessage(`The library cannot be read: ${e.message}`);
    setBusy(false);
    return;
  }
  if (mine !== showing) return;
  state.library = lib;
  state.folders = lib.folders;
  showChoice(!lib.chosen);
  if (!lib.chosen) {
    renderFolders();
    setBusy(false);
    await loadChoice();
    return;
  }
  let view = makeView();
  if (!view) {
    const first = state.folders.find((f) => f.exists);
    if (!first) {
      state.view = null;
      renderFolders();
      renderViews(null);
      showControls(null);
      clearGrid();
      $('heading').textContent = 'Library';
      $('count').textContent = '';
      showMessage('', el('p', {}, 'No library folders yet. Choose them in ',
        el('a', { href: 'prefs.html' }, 'Preferences'), '.'));
      setBusy(false);
      afterPageChange();
      return;
    }
    view = makeView(`#path=${encodePath(first.path)}`);
  }
  if (state.view) state.view.ask.abort();
  state.view = view;
  // The thumbnail run of the folder shown before is no news here.
  showProgress(null);
  state.making = false;
  state.stale = false;
  state.again = false;
  renderFolders();
  renderViews(view);
  if (view.name === 'folder') Object.assign(view, await folderSort(view.path));
  if (view !== state.view || mine !== showing) return;
  showControls(view);
  await loadPage(0);
}

// The view shown, read again from its start (another sort).
function reopen() {
  state.navigated = true;
  show();
}

$('more-button').addEventListener('click', () => { if (!state.loading) loadPage(state.entries.length); });
moreWatch.observe($('more'));
