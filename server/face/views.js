'use strict';
// What the library page shows, named by its address: a folder
// (#path=FOLDER), what a search finds (#search=TEXT), the timeline of
// photos and videos, what was added recently, the artists, an artist's
// albums (#artist=NAME), every album, an album's tracks (#album=NAME with
// its artist). A view knows the request of each page of its entries, its
// heading, and the words for its count and for having nothing.

// The address's parts: "a=x&b=y", each value written as encodePath writes
// it (so "&" and "=" in a value are escaped).
function addressParts(hash = location.hash) {
  const parts = new Map();
  for (const part of hash.replace(/^#/, '').split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    parts.set(eq < 0 ? part : part.slice(0, eq), eq < 0 ? '' : decodePath(part.slice(eq + 1)));
  }
  return parts;
}

function address(parts) {
  return `#${Object.entries(parts).filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => (v === true ? k : `${k}=${encodePath(v)}`)).join('&')}`;
}

const KINDS = { photo: 'Photos', video: 'Videos', music: 'Music', document: 'Documents' };
const SORTS = {
  name: { label: 'Name', asc: 'A to Z', desc: 'Z to A', first: 'asc' },
  taken: { label: 'Date taken', asc: 'Oldest first', desc: 'Newest first', first: 'desc' },
  modified: { label: 'Date modified', asc: 'Oldest first', desc: 'Newest first', first: 'desc' },
  size: { label: 'Size', asc: 'Smallest first', desc: 'Largest first', first: 'desc' },
};

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const pageQuery = (offset, limit) => `offset=${offset}&limit=${limit}`;
const kindParam = (kind) => (kind ? `&kind=${kind}` : '');
// A value in a query: a byte that is not UTF-8 (held as a lone surrogate)
// goes as that byte rather than failing.
const param = encodePath;

// The heading of a view that is not a folder: its trail of links to the
// views it was opened from, then its own name.
function trail(...steps) {
  const box = $('heading');
  box.textContent = '';
  steps.forEach(([name, href], i) => {
    if (i) box.append(el('span', { class: 'sep', 'aria-hidden': 'true' }, '/'));
    box.append(href && i < steps.length - 1 ? el('a', { href }, name) : name);
  });
}

// The entries of the music views as tiles know them.
const artistEntry = (a) => ({ kind: 'artist', name: a.artist, albums: a.albums, tracks: a.tracks });
const albumEntry = (a) => ({ kind: 'album', name: a.album, artist: a.artist, year: a.year, tracks: a.tracks, cover: a.cover });

function makeView(hash = location.hash) {
  const parts = addressParts(hash);
  const kind = KINDS[parts.get('kind')] ? parts.get('kind') : '';
  const base = { key: hash, kind, kinds: null, entries: (data) => data.entries, noun: ['item', 'items'], ask: new AbortController() };
  if (parts.has('search')) {
    const text = parts.get('search');
    return {
      ...base, name: 'search', text, kinds: KINDS,
      url: (offset, limit) => `/api/search?q=${param(text)}&${pageQuery(offset, limit)}${kindParam(kind)}`,
      heading: () => trail([`Search results for \u201c${visibleControls(text)}\u201d`]),
      noun: ['result', 'results'],
      empty: () => `Nothing in your library matches \u201c${visibleControls(text)}\u201d${kind ? ` among ${KINDS[kind].toLowerCase()}` : ''}.`,
      failure: 'The search cannot be done',
    };
  }
  if (parts.has('timeline')) {
    return {
      ...base, name: 'timeline', under: 'timeline', months: true, kinds: { photo: 'Photos', video: 'Videos' }, allKinds: 'Photos and videos',
      url: (offset, limit) => `/api/timeline?${pageQuery(offset, limit)}${kindParam(kind)}`,
      heading: () => trail(['Timeline']),
      empty: () => (kind ? `No ${KINDS[kind].toLowerCase()} in your library yet.` : 'No photos or videos in your library yet.'),
      failure: 'The timeline cannot be shown',
    };
  }
  if (parts.has('recent')) {
    return {
      ...base, name: 'recent', under: 'recent',
      url: (offset, limit) => `/api/recent?${pageQuery(offset, limit)}`,
      heading: () => trail(['Recently Added']),
      empty: () => 'Nothing has been added to your library yet.',
      failure: 'What was added recently cannot be shown',
    };
  }
  if (parts.has('artists')) {
    return {
      ...base, name: 'artists', under: 'artists', entries: (data) => data.entries.map(artistEntry), noun: ['artist', 'artists'],
      url: (offset, limit) => `/api/artists?${pageQuery(offset, limit)}`,
      heading: () => trail(['Artists']),
      empty: () => 'No music in your library yet.',
      failure: 'The artists cannot be shown',
    };
  }
  if (parts.has('album')) {
    const album = parts.get('album');
    const artist = parts.get('artist') || '';
    return {
      ...base, name: 'album', under: parts.has('from') ? 'artists' : 'albums', noun: ['track', 'tracks'], whole: true,
      url: () => `/api/album?album=${param(album)}${artist ? `&artist=${param(artist)}` : ''}`,
      heading: () => trail(...(parts.has('from')
        ? [['Artists', '#artists'], [visibleControls(artist), address({ artist })], [visibleControls(album)]]
        : [['Albums', '#albums'], [visibleControls(album)]])),
      empty: () => 'This album has no tracks in your library any more.',
      failure: 'This album cannot be shown',
    };
  }
  if (parts.has('artist') || parts.has('albums')) {
    const artist = parts.has('artist') ? parts.get('artist') : null;
    return {
      ...base, name: 'albums', under: artist !== null ? 'artists' : 'albums', artist, entries: (data) => data.entries.map(albumEntry), noun: ['album', 'albums'],
      url: (offset, limit) => `/api/albums?${pageQuery(offset, limit)}${artist !== null ? `&artist=${param(artist)}` : ''}`,
      heading: () => trail(...(artist !== null ? [['Artists', '#artists'], [visibleControls(artist)]] : [['Albums']])),
      empty: () => (artist !== null ? 'No albums of this artist in your library any more.' : 'No music in your library yet.'),
      failure: 'The albums cannot be shown',
    };
  }
  if (!parts.has('path')) return null;
  const path = parts.get('path');
  return {
    ...base, name: 'folder', path, kinds: KINDS, sort: 'name', order: 'asc',
    url(offset, limit) {
      return `/api/list?path=${encodePath(path)}&${pageQuery(offset, limit)}&sort=${this.sort}&order=${this.order}${kindParam(kind)}`;
    },
    heading: (data) => renderCrumbs(data),
    empty: () => (kind ? `No ${KINDS[kind].toLowerCase()} in this folder.` : 'This folder is empty.'),
    failure: 'This folder cannot be shown',
  };
}

// The address of an album's tracks, from the tile of an artist's album
// (whose heading then leads back to the artist) or of all albums.
function albumAddress(entry, fromArtist) {
  return address({ album: entry.name, artist: entry.artist || '', from: fromArtist ? true : '' });
}

// ---- The sort of each folder ------------------------------------------------
// Kept by the server, beside the library's folders, so that it is the same
// in the application and in a browser and outlives both; the page keeps
// what it was told, for going back and forth.
const folderSorts = new Map();

async function folderSort(path) {
  if (!folderSorts.has(path)) {
    try {
      const got = await api(`/api/sort?path=${encodePath(path)}`);
      folderSorts.set(path, { sort: got.sort, order: got.order });
    } catch { return { sort: 'name', order: 'asc' }; }
  }
  return folderSorts.get(path);
}

async function keepFolderSort(path, sort, order) {
  folderSorts.set(path, { sort, order });
  try {
    await api('/api/sort', { path, sort, order });
  } catch (e) {
    announce(`The sort cannot be kept: ${e.message}`);
  }
}

// ---- The controls beside the heading ----------------------------------------

// The sort and kind choices the view has, showing what it shows.
function showControls(view) {
  const folder = view && view.name === 'folder';
  $('sort-tools').classList.toggle('hidden', !folder);
  if (folder) {
    $('sort').value = view.sort;
    const words = SORTS[view.sort];
    for (const option of $('order').options) option.textContent = words[option.value];
    $('order').value = view.order;
  }
  const kinds = view && view.kinds;
  $('kind-tools').classList.toggle('hidden', !kinds);
  if (kinds) {
    const select = $('kind');
    const options = [['', view.allKinds || 'All kinds'], ...Object.entries(kinds)];
    if ([...select.options].map((o) => `${o.value}:${o.textContent}`).join() !== options.map(([v, t]) => `${v}:${t}`).join()) {
      select.replaceChildren(...options.map(([value, text]) => el('option', { value }, text)));
    }
    select.value = view.kind;
  }
  // The search field says what is searched for, and nothing elsewhere;
  // while the person types in it, what they type stays.
  if (document.activeElement !== $('search')) $('search').value = view && view.name === 'search' ? view.text : '';
}

// The side bar marks the view shown, or the one it was opened from (an
// artist's albums under Artists).
function renderViews(view) {
  for (const a of $('view-list').querySelectorAll('a')) {
    if (view && a.dataset.view === view.under) a.setAttribute('aria-current', 'true'); else a.removeAttribute('aria-current');
  }
}

// The sort chosen: the folder shows it at once and keeps it.
function chooseSort(sort, order) {
  const view = state.view;
  if (!view || view.name !== 'folder') return;
  keepFolderSort(view.path, sort, order);
  reopen();
}

$('sort').addEventListener('change', () => chooseSort($('sort').value, SORTS[$('sort').value].first));
$('order').addEventListener('change', () => chooseSort(state.view.sort, $('order').value));
$('kind').addEventListener('change', () => {
  const parts = Object.fromEntries(addressParts());
  parts.kind = $('kind').value;
  for (const [k, v] of Object.entries(parts)) if (v === '' && k !== 'kind') parts[k] = true;
  location.hash = address(parts);
});

// ---- Search as the person types ---------------------------------------------
// A short pause after the last key asks the server; a newer question calls
// the one before off, and only the newest answer is shown (see loadPage).
// The search replaces itself in the history as it is typed, so that Back
// goes to what was shown before the search.
const SEARCH_PAUSE_MS = 40;
let searchTimer = null;
let beforeSearch = null;

function searchNow() {
  clearTimeout(searchTimer);
  searchTimer = null;
  const text = $('search').value;
  const searching = state.view && state.view.name === 'search';
  if (!text.trim()) {
    if (searching) {
      history.replaceState(null, '', beforeSearch || location.pathname);
      state.navigated = true;
      show();
    }
    return;
  }
  const kind = searching ? state.view.kind : '';
  const hash = address({ search: text, kind });
  if (searching && state.view.key === hash) return;
  if (searching) history.replaceState(null, '', hash);
  else {
    beforeSearch = location.hash || null;
    history.pushState(null, '', hash);
  }
  state.navigated = true;
  show();
}

$('search').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(searchNow, SEARCH_PAUSE_MS);
});
$('search-form').addEventListener('submit', (e) => {
  e.preventDefault();
  searchNow();
});
// Down from the field goes to the results.
$('search').addEventListener('keydown', (e) => {
  if (e.key !== 'ArrowDown' || e.altKey || e.ctrlKey || e.metaKey) return;
  const first = $('grid').querySelector('.tile[tabindex="0"]') || $('grid').querySelector('.tile');
  if (!first) return;
  e.preventDefault();
  if (searchTimer) searchNow();
  first.focus();
});

// ---- Live: what changes on disk shows without a reload ----------------------
// The server tells which folders changed; the view that shows one of them
// (any view but a folder may show any file) is read again, keeping what is
// in view and where the focus is. While the viewer is open the change
// waits for it to close. The index's own progress shows beside the count.

// A view is read again at once, then not again until REFRESH_GAP_MS after
// that reading ended, however often its folders change (a folder being
// filled, the index reading a large one).
const REFRESH_GAP_MS = 250;
let refreshTimer = null;
let refreshedAt = 0;
function changed(folders) {
  const view = state.view;
  if (!view) return;
  if (view.name === 'folder' && !folders.some((f) => f === view.path || f === view.real)) return;
  // A reading still to come sees this change too; one under way may not.
  if (refreshTimer) {
    if (state.refreshing) state.again = true;
    return;
  }
  refreshTimer = setTimeout(async () => {
    await refresh();
    refreshedAt = Date.now();
    refreshTimer = null;
  }, Math.max(0, refreshedAt + REFRESH_GAP_MS - Date.now()));
}

// While the index reads, the side bar says how far it has come; the
// server's progress is asked for again every few seconds meanwhile, so
// that the note goes once it is done whether or not an event says so.
let indexTimer = null;
function showIndexing(progress) {
  const index = progress && progress.index;
  if (!index) return;
  const busy = index.state !== 'watching';
  const box = $('indexing');
  box.classList.toggle('hidden', !busy);
  if (busy) {
    const files = Number(index.files) || 0;
    box.textContent = `Indexing\u2026 ${files.toLocaleString()} file${files === 1 ? '' : 's'}`;
  }
  if (busy && !state.indexing) announce('Trovia is indexing your library');
  state.indexing = busy;
  clearTimeout(indexTimer);
  if (busy) indexTimer = setTimeout(() => api('/api/progress').then(showIndexing, () => {}), 3000);
}

function listen() {
  if (typeof EventSource !== 'function') return;
  const events = new EventSource('/api/events');
  const read = (e) => { try { return JSON.parse(e.data); } catch { return null; } };
  events.addEventListener('changed', (e) => {
    const data = read(e);
    if (data && Array.isArray(data.folders)) changed(data.folders);
  });
  events.addEventListener('progress', (e) => {
    const data = read(e);
    if (!data) return;
    showIndexing(data);
    if (data.running && state.view && data.folder === state.view.path && !state.making) showProgress(data);
  });
}
