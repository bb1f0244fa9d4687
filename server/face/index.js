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
const streamUrl = (entry, at, audioTrack = 0) => `/api/stream?path=${encodePath(entry.path)}&v=${entry.mtime}`
  + `${audioTrack > 0 ? `&a=${audioTrack}` : ''}${at > 0 ? `&t=${at.toFixed(1)}` : ''}`;

// Where a long film was left, by its path: it starts there next time.
const RESUME_MIN_LENGTH = 600;
const resumePlace = {
  key: (entry) => `resume:${entry.path}`,
  get(entry) {
    const at = Number(localStorage.getItem(this.key(entry)));
    return Number.isFinite(at) && at >= 30 ? at : 0;
  },
  keep(entry, at, length) {
    if (!(length >= RESUME_MIN_LENGTH)) return;
    if (at < 30 || at > length - 30) localStorage.removeItem(this.key(entry));
    else localStorage.setItem(this.key(entry), String(Math.floor(at)));
  },
};

// ---- Playing what the engine cannot ---------------------------------------

// Whether the engine says it plays the file as it is. A QuickTime movie
// is an MP4 in all but name: asked as one.
function playableAsIs(media, entry) {
  // Not read yet: the engine tries the file, and a failure converts it.
  if (!entry.mime) return entry.pending === true;
  const type = entry.mime === 'video/quicktime' ? 'video/mp4' : entry.mime;
  return media.canPlayType(type) !== '';
}

// One media element and what it plays: the file as it is where the engine
// can, else (or when that fails, or a video shows no picture) the server's
// conversion from a given time on. A converted stream has no length of its
// own and cannot seek: its position is its start plus the element's time,
// its length the file's own, and a seek starts it again at the new time.
class Playback {
  constructor(media, what, { onProblem, onWait }) {
    this.media = media;
    this.what = what;
    this.entry = null;
    this.converted = false;
    this.start = 0;
    this.onProblem = onProblem;
    this.onWait = onWait;
    this.waits = 0;
    this.audioTrack = 0;
    this.onRestart = null;
    this.kept = 0;
    media.addEventListener('timeupdate', () => {
      this.checkPicture();
      // A long film's place, every few seconds.
      if (this.what === 'video' && this.entry && Math.abs(this.position - this.kept) >= 5) {
        this.kept = this.position;
        resumePlace.keep(this.entry, this.position, this.duration);
      }
    });
    media.addEventListener('ended', () => { if (this.entry && this.what === 'video') resumePlace.keep(this.entry, this.duration, this.duration); });
  }

  load(entry) {
    this.entry = entry;
    this.waits = 0;
    this.audioTrack = 0;
    const resume = this.what === 'video' ? resumePlace.get(entry) : 0;
    this.kept = resume;
    if (resume > 0) announce(`Going on from ${formatDuration(resume)}, where it was left`);
    if (playableAsIs(this.media, entry)) {
      this.converted = false;
      this.start = 0;
      this.media.src = fileUrl(entry);
      if (resume > 0) this.media.addEventListener('loadedmetadata', () => { if (this.entry === entry && !this.converted) this.media.currentTime = resume; }, { once: true });
      this.media.play().catch(() => { /* not allowed to start by itself, or cannot play: the controls say */ });
      if (this.onRestart) this.onRestart(0);
    } else {
      this.convert(resume);
    }
  }

  convert(at) {
    this.converted = true;
    this.start = Math.max(0, at);
    this.media.src = streamUrl(this.entry, this.start, this.audioTrack);
    this.media.play().catch(() => {});
    if (this.onRestart) this.onRestart(this.start);
  }

  // Another sound track: the conversion plays it, from where it is.
  chooseAudio(track) {
    if (!this.entry || track === this.audioTrack) return;
    const at = this.position;
    this.audioTrack = track;
    if (track === 0 && !this.converted) return;
    this.convert(at);
  }

  get position() { return this.converted ? this.start + (this.media.currentTime || 0) : this.media.currentTime; }

  get duration() {
    const own = this.media.duration;
    if (!this.converted && Number.isFinite(own) && own > 0) return own;
    return Number(this.entry && this.entry.duration) || (Number.isFinite(own) ? this.start + own : NaN);
  }

  seek(at) {
    const end = this.duration;
    const to = Math.max(0, Number.isFinite(end) ? Math.min(end, at) : at);
    if (this.converted) this.convert(to); else this.media.currentTime = to;
  }

  // A video whose picture stays empty while its sound plays is one the
  // engine cannot decode: converted from where it is.
  checkPicture() {
    const m = this.media;
    if (this.converted || this.what !== 'video' || !m.getAttribute('src')) return;
    if (m.currentTime > 0.5 && m.videoWidth === 0) this.convert(m.currentTime);
  }

  // The element could not play: the file as it is goes to the conversion;
  // a conversion that failed says why, or waits for its turn.
  async failed() {
    if (!this.entry || !this.media.getAttribute('src')) return;
    if (!this.converted) { this.convert(this.media.currentTime || 0); return; }
    const entry = this.entry;
    const url = this.media.getAttribute('src');
    let status = 0;
    let message = '';
    let retry = 2;
    const ask = new AbortController();
    try {
      const res = await fetch(url, { signal: ask.signal });
      status = res.status;
      retry = Number(res.headers.get('Retry-After')) || 2;
      if (status !== 200) message = ((await res.json().catch(() => ({}))).error) || '';
    } catch { /* the server is gone: said below */ }
    ask.abort();
    if (this.entry !== entry) return;
    if (status === 503 && this.waits < 150) {
      this.waits += 1;
      this.onWait(message);
      setTimeout(() => { if (this.entry === entry && this.converted) this.convert(this.start); }, retry * 1000);
      return;
    }
    this.onProblem(entry, message);
  }

  stop() {
    if (this.entry && this.what === 'video') resumePlace.keep(this.entry, this.position, this.duration);
    this.entry = null;
    this.media.pause();
    this.media.removeAttribute('src');
    this.media.load();
  }
}

// Where the web engine cannot play a file: says so, and offers the file
// to the desktop (in the application: shown in its folder, to be opened in
// the desktop's player from there) or, in a browser, as a download.
function showProblem(box, entry, what, reason = '') {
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
  box.append(el('p', {}, reason || `This ${what} cannot be played here: the viewer cannot decode its format${entry.mime ? ` (${entry.mime})` : ''}.`), actions);
  box.classList.remove('hidden');
  announce(box.querySelector('p').textContent);
}

// ---- Video in the viewer ----------------------------------------------------

const video = () => $('viewer-video');
const videoPlayback = new Playback(video(), 'video', {
  onProblem: (entry, reason) => { if (state.viewing >= 0) showProblem($('viewer-problem'), entry, 'video', reason); },
  onWait: (message) => announce(message || 'Waiting for another conversion to end'),
});

// The sound tracks and subtitles of the video in the viewer: chosen in the
// controls where it has more than one sound track or any subtitles.
function languageName(code) {
  if (!code) return '';
  try { return new Intl.DisplayNames([navigator.language], { type: 'language' }).of(code) || code; } catch { return code; }
}

function trackLabel(track, n) {
  return [languageName(track.language), track.title].filter(Boolean).join(' \u2014 ') || `Track ${n + 1}`;
}

// The <track> of the chosen subtitles, its times from the stream's start.
function showSubtitles(entry, choice, start) {
  const v = video();
  for (const old of v.querySelectorAll('track')) old.remove();
  if (!choice) return;
  const at = start > 0 ? `&t=${start.toFixed(1)}` : '';
  const src = choice.file ? `/api/subtitles?path=${encodePath(choice.file)}${at}`
    : `/api/subtitles?path=${encodePath(entry.path)}&track=${choice.track}${at}`;
  const track = el('track', { kind: 'subtitles', src, label: choice.label, default: '' });
  if (choice.language) track.srclang = choice.language;
  v.append(track);
  track.track.mode = 'showing';
}

async function loadTracks(entry) {
  const audioSelect = $('video-audio');
  const subSelect = $('video-subtitles');
  audioSelect.classList.add('hidden');
  subSelect.classList.add('hidden');
  audioSelect.replaceChildren();
  subSelect.replaceChildren();
  videoPlayback.subtitles = null;
  let tracks;
  try {
    const res = await fetch(`/api/tracks?path=${encodePath(entry.path)}`);
    if (!res.ok) return;
    tracks = await res.json();
  } catch { return; }
  if (videoPlayback.entry !== entry) return;
  if (tracks.audio.length > 1) {
    tracks.audio.forEach((a, n) => audioSelect.append(el('option', { value: String(a.index) }, trackLabel(a, n))));
    audioSelect.classList.remove('hidden');
  }
  const choices = [
    ...tracks.subtitles.map((s, n) => ({ track: s.index, language: s.language, label: trackLabel(s, n) })),
    ...tracks.files.map((f) => ({ file: f.path, language: f.language, label: f.language ? `${languageName(f.language)} (${f.name})` : f.name })),
  ];
  if (choices.length) {
    subSelect.append(el('option', { value: '' }, 'No subtitles'));
    choices.forEach((c, n) => subSelect.append(el('option', { value: String(n) }, c.label)));
    subSelect.classList.remove('hidden');
    subSelect.choices = choices;
  }
}

function showVideo(entry) {
  const v = video();
  $('viewer').classList.remove('picture');
  $('viewer-stage').classList.add('hidden');
  $('viewer-tools').classList.add('hidden');
  picture.clear();
  $('viewer-problem').classList.add('hidden');
  v.classList.remove('hidden');
  $('viewer-controls').classList.remove('hidden');
  v.setAttribute('aria-label', readableName(entry.name));
  videoPlayback.load(entry);
  loadTracks(entry);
  updateVideo();
}

function hideVideo() {
  const v = video();
  videoPlayback.stop();
  for (const old of v.querySelectorAll('track')) old.remove();
  v.classList.add('hidden');
  $('viewer-controls').classList.add('hidden');
  $('viewer-problem').classList.add('hidden');
  $('viewer').classList.add('picture');
  $('viewer-stage').classList.remove('hidden');
  $('viewer-tools').classList.remove('hidden');
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
}

function updateVideo() {
  const v = video();
  setPlayButton($('video-play'), v.paused);
  setPosition($('video-seek'), $('video-time'), videoPlayback.position, videoPlayback.duration);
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
  if (!Number.isFinite(videoPlayback.duration)) return;
  videoPlayback.seek(videoPlayback.position + delta);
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
const musicPlayback = new Playback(audio(), 'music', {
  onProblem: (entry, reason) => { if (state.player) showProblem($('player-problem'), entry, 'music', reason); },
  onWait: (message) => announce(message || 'Waiting for another conversion to end'),
});

// How the player goes on, kept for the next visit: in order or shuffled,
// and whether it starts again at the end (the list) or plays one track
// over and over (one).
const playerPrefs = {
  get shuffle() { return localStorage.getItem('player.shuffle') === '1'; },
  set shuffle(on) { localStorage.setItem('player.shuffle', on ? '1' : '0'); },
  get repeat() { return ['list', 'one'].includes(localStorage.getItem('player.repeat')) ? localStorage.getItem('player.repeat') : 'off'; },
  set repeat(mode) { localStorage.setItem('player.repeat', mode); },
  get volume() { const v = Number(localStorage.getItem('player.volume')); return Number.isFinite(v) && localStorage.getItem('player.volume') !== null ? Math.min(1, Math.max(0, v)) : 1; },
  set volume(v) { localStorage.setItem('player.volume', String(v)); },
};

// The folder's tracks in the order they play: the folder's, or shuffled
// with the chosen track first.
function playOrder(list, first) {
  if (!playerPrefs.shuffle) return list;
  const rest = list.filter((e) => e !== first);
  for (let i = rest.length - 1; i > 0; i -= 1) {
    const j = Math.floor(Math.random() * (i + 1));
    [rest[i], rest[j]] = [rest[j], rest[i]];
  }
  return [first, ...rest];
}

function playMusic(index) {
  const entry = state.entries[index];
  if (!entry) return;
  const folder = state.entries.filter((e) => e.kind === 'audio');
  const list = playOrder(folder, entry);
  state.player = { folder, list, at: list.indexOf(entry) };
  playTrack();
}

// Previous and Next are offered where there is a track to go to.
function showTrackButtons() {
  const p = state.player;
  if (!p) return;
  const around = playerPrefs.repeat === 'list' && p.list.length > 1;
  $('player-prev').disabled = p.at <= 0 && !around;
  $('player-next').disabled = p.at >= p.list.length - 1 && !around;
}

function showPlayerModes() {
  const shuffle = playerPrefs.shuffle;
  const repeat = playerPrefs.repeat;
  $('player-shuffle').setAttribute('aria-pressed', String(shuffle));
  $('player-repeat').setAttribute('aria-pressed', String(repeat !== 'off'));
  $('player-repeat').textContent = repeat === 'one' ? 'Repeat one' : 'Repeat';
  $('player-repeat').title = { off: 'Repeat: off', list: 'Repeat: the whole list', one: 'Repeat: this track' }[repeat];
}

function toggleShuffle() {
  playerPrefs.shuffle = !playerPrefs.shuffle;
  const p = state.player;
  if (p) {
    const current = p.list[p.at];
    p.list = playerPrefs.shuffle ? playOrder(p.folder, current) : p.folder;
    p.at = p.list.indexOf(current);
  }
  showTrackButtons();
  showPlayerModes();
}

function cycleRepeat() {
  playerPrefs.repeat = { off: 'list', list: 'one', one: 'off' }[playerPrefs.repeat];
  showTrackButtons();
  showPlayerModes();
  announce($('player-repeat').title);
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
  showTrackButtons();
  // The track's cover (its thumbnail), where it has one.
  const cover = $('player-cover');
  cover.hidden = true;
  cover.onload = () => { cover.hidden = false; };
  cover.onerror = () => { cover.hidden = true; };
  cover.src = thumbUrl(entry);
  musicPlayback.load(entry);
  for (const t of $('grid').querySelectorAll('.tile.audio')) {
    t.classList.toggle('playing', state.entries[Number(t.dataset.index)] && state.entries[Number(t.dataset.index)].path === entry.path);
  }
  announce(`Playing ${$('player-name').textContent}`);
  updateAudio();
}

// The next or previous track; at an end of the list, the other end when
// the whole list repeats.
function moveTrack(delta) {
  const p = state.player;
  if (!p || p.list.length === 0) return false;
  let at = p.at + delta;
  if (!p.list[at]) {
    if (playerPrefs.repeat !== 'list') return false;
    at = (at + p.list.length) % p.list.length;
  }
  p.at = at;
  playTrack();
  return true;
}

// A track's end: the same again (repeat one), else the next.
function trackEnded() {
  if (playerPrefs.repeat === 'one' && state.player) { playTrack(); return; }
  if (!moveTrack(1)) updateAudio();
}

function updateAudio() {
  const a = audio();
  setPlayButton($('player-play'), a.paused);
  setPosition($('player-seek'), $('player-time'), musicPlayback.position, musicPlayback.duration);
}

// The desktop's media controls (the media keys, the sound menu): told what
// plays, through the application's "mediaState" or, in a browser, the
// page's media session; what they ask comes back to the player.
let reportedTrack = 0;
function reportMedia() {
  const p = state.player;
  const entry = p && p.list[p.at];
  const a = audio();
  const title = entry ? (entry.title || readableName(entry.name)) : '';
  if (Trovia.present()) {
    if (entry) reportedTrack = p.at + 1;
    Trovia.call('mediaState', {
      status: !entry ? 'Stopped' : (a.paused ? 'Paused' : 'Playing'),
      title, artist: (entry && entry.artist) || '', album: (entry && entry.album) || '',
      length: Number.isFinite(musicPlayback.duration) ? musicPlayback.duration : 0,
      position: entry ? musicPlayback.position : 0,
      canNext: Boolean(entry) && !$('player-next').disabled,
      canPrevious: Boolean(entry) && !$('player-prev').disabled,
      track: reportedTrack,
    });
  } else if ('mediaSession' in navigator) {
    navigator.mediaSession.metadata = entry && typeof MediaMetadata === 'function'
      ? new MediaMetadata({ title, artist: entry.artist || '', album: entry.album || '' }) : null;
    navigator.mediaSession.playbackState = !entry ? 'none' : (a.paused ? 'paused' : 'playing');
  }
}

window.troviaMedia = {
  command(name, seconds) {
    if (!state.player) return;
    const a = audio();
    if (name === 'play' || (name === 'playpause' && a.paused)) a.play().catch(() => {});
    else if (name === 'pause' || name === 'playpause') a.pause();
    else if (name === 'stop') closePlayer();
    else if (name === 'next') moveTrack(1);
    else if (name === 'previous') moveTrack(-1);
    else if (name === 'seek') musicPlayback.seek(musicPlayback.position + seconds);
    else if (name === 'position') musicPlayback.seek(seconds);
  },
};
if ('mediaSession' in navigator) {
  for (const [action, name] of [['play', 'play'], ['pause', 'pause'], ['stop', 'stop'], ['nexttrack', 'next'], ['previoustrack', 'previous']]) {
    try { navigator.mediaSession.setActionHandler(action, () => window.troviaMedia.command(name, 0)); } catch { /* not offered here */ }
  }
}

function closePlayer() {
  musicPlayback.stop();
  state.player = null;
  $('player').classList.add('hidden');
  for (const t of $('grid').querySelectorAll('.tile.playing')) t.classList.remove('playing');
  reportMedia();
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
// to the tile of the file last shown. A picture zooms and pans (see
// picture.js); a PDF shows one page at a time, with its page number.
const picture = new PictureView($('viewer-stage'), $('viewer-img'), showZoom);

function openViewer(index) {
  const entry = state.entries[index];
  if (!entry) return;
  const opening = state.viewing < 0;
  state.viewing = index;
  state.pdf = null;
  slideshow.hold();
  if (entry.kind === 'video') {
    endSlideshow();
    showVideo(entry);
  } else {
    if (!video().classList.contains('hidden')) hideVideo();
    if (entry.kind === 'pdf') state.pdf = { index: 0, count: 0 };
    showPicture(entry);
    describePicture(entry);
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

// The picture of the file in the viewer, or of the page of it shown.
function showPicture(entry) {
  const at = `path=${encodePath(entry.path)}`;
  const page = state.pdf ? `&index=${state.pdf.index}` : '';
  picture.show({
    view: (size) => `/api/view?${at}${page}&v=${entry.mtime}${size > 1280 ? `&size=${size}` : ''}`,
    region: state.pdf ? null : (side, x, y, w, h) => `/api/view?${at}&v=${entry.mtime}&size=${side}&x=${x}&y=${y}&w=${w}&h=${h}`,
    file: entry.kind === 'image' ? `/api/file?${at}` : null,
    mime: entry.mime,
    width: entry.width || 0,
    height: entry.height || 0,
    page: Boolean(state.pdf),
  });
  showPages();
}

// What the agent tells of the file shown: a picture's own size (how far it
// zooms, and whether its original is small enough to show as it is), a
// document's pages.
async function describePicture(entry) {
  let info = null;
  try {
    const res = await fetch(`/api/minfo?path=${encodePath(entry.path)}`);
    if (res.ok) info = (await res.json()).info;
  } catch { /* the viewer goes on without */ }
  if (!info || state.entries[state.viewing] !== entry) return;
  if (state.pdf && info.mtype === 8) {
    state.pdf.count = Math.max(1, Number(info.count) || 1);
    showPages();
  } else if (entry.kind === 'image' && info.width > 0 && info.height > 0) {
    Object.assign(entry, { width: info.width, height: info.height });
    if (picture.source) { Object.assign(picture.source, { width: info.width, height: info.height }); picture.layout(); }
  }
}

function showPages() {
  const pdf = state.pdf;
  const many = Boolean(pdf && pdf.count > 1);
  $('viewer-pages').classList.toggle('hidden', !many);
  if (!many) return;
  $('page-text').textContent = `Page ${pdf.index + 1} of ${pdf.count}`;
  $('page-prev').disabled = pdf.index === 0;
  $('page-next').disabled = pdf.index >= pdf.count - 1;
  $('viewer-img').alt = `${readableName(state.entries[state.viewing].name)}, page ${pdf.index + 1} of ${pdf.count}`;
}

function showPage(index) {
  const pdf = state.pdf;
  if (!pdf || index < 0 || index >= pdf.count || index === pdf.index) return;
  // The button that was used keeps the focus unless it can no longer be used.
  const focusedButton = document.activeElement;
  pdf.index = index;
  showPicture(state.entries[state.viewing]);
  if (focusedButton && focusedButton.disabled) (index === 0 ? $('page-next') : $('page-prev')).focus();
}

// The arrows and Page Up/Page Down turn a document's pages, and past its
// first or last page go on to the previous or next file, as they do for
// pictures: one key moves forward and back through everything.
function pageOrStep(delta) {
  const pdf = state.pdf;
  if (pdf && pdf.index + delta >= 0 && pdf.index + delta < pdf.count) showPage(pdf.index + delta);
  else step(delta);
}

function showZoom(zoom) {
  $('zoom-fit').disabled = zoom <= 1.001;
  $('zoom-out').disabled = zoom <= 1.001;
  $('zoom-level').textContent = `${picture ? picture.percent() : 100} %`;
  // A button that has just been made unusable (Fit, Zoom out at the fit)
  // hands the focus on, so that it is not lost.
  if (document.activeElement && document.activeElement.disabled) $('zoom-in').focus();
}

function step(delta) {
  let i = state.viewing + delta;
  while (state.entries[i] && (state.entries[i].kind === 'folder' || state.entries[i].kind === 'audio')) i += delta;
  if (state.entries[i]) openViewer(i);
}

// ---- Slideshow ---------------------------------------------------------------
// The folder's pictures one after another, round again after the last, at
// the pace chosen beside it (see slideshow.js).
const slideshow = new Slideshow({
  advance: () => {
    const next = nextPicture(state.viewing);
    if (next >= 0 && next !== state.viewing) openViewer(next); else slideshow.shown();
  },
  loaded: () => {
    const img = $('viewer-img');
    return !img.getAttribute('src') || img.complete;
  },
});

function fillPaces() {
  const select = $('show-pace');
  const now = slidePace.seconds;
  const paces = SLIDE_PACES.includes(now) ? SLIDE_PACES : [...SLIDE_PACES, now].sort((a, b) => a - b);
  select.textContent = '';
  for (const s of paces) select.append(el('option', { value: String(s) }, `${s} s`));
  select.value = String(now);
}

function nextPicture(from) {
  const all = state.entries;
  for (let k = 1; k <= all.length; k += 1) {
    const i = (from + k) % all.length;
    if (all[i].kind === 'image') return i;
  }
  return -1;
}

function startSlideshow() {
  if (state.viewing < 0) return;
  let at = state.viewing;
  if (state.entries[at].kind !== 'image') at = nextPicture(at);
  if (at < 0) { announce('There are no pictures in this folder for a slideshow.'); return; }
  if (at !== state.viewing) openViewer(at);
  picture.fit();
  slideshow.start();
  showSlideshow();
  $('show-pause').focus();
  announce(`Slideshow, ${slidePace.seconds} seconds a picture. Space pauses, Escape ends it.`);
}

function endSlideshow() {
  if (!slideshow.running) return;
  const hadFocus = document.activeElement === $('show-pause');
  slideshow.end();
  showSlideshow();
  if (hadFocus) $('show-start').focus();
  announce('Slideshow ended.');
}

function pauseSlideshow() {
  if (!slideshow.running) return;
  slideshow.togglePause();
  showSlideshow();
  announce(slideshow.paused ? 'Slideshow paused.' : 'Slideshow goes on.');
}

function showSlideshow() {
  const on = slideshow.running;
  $('show-start').textContent = on ? 'End slideshow' : 'Slideshow';
  $('show-start').title = on ? 'End the slideshow (Escape)' : 'Slideshow (S)';
  $('show-pause').classList.toggle('hidden', !on);
  $('show-pause').textContent = slideshow.paused ? 'Resume' : 'Pause';
  $('viewer').classList.toggle('showing', on);
}

function closeViewer() {
  const shown = state.viewing;
  endSlideshow();
  state.viewing = -1;
  state.pdf = null;
  hideVideo();
  $('viewer').classList.add('hidden');
  picture.clear();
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
// A click beside the picture closes the viewer (not the end of a drag).
$('viewer').addEventListener('click', (e) => {
  if (e.target.id === 'viewer') { closeViewer(); return; }
  if (!e.target.closest('#viewer-stage') || picture.dragged || e.detail !== 1) return;
  const r = $('viewer-img').getBoundingClientRect();
  if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) closeViewer();
});
// The viewer's keys. On a video: Space plays or pauses (a focused button
// takes it as its own), the arrows move five seconds (the position slider
// moves by itself), F goes full screen, Page Up and Page Down go to the
// previous and next file. On a picture: + and - zoom, 0 fits, the arrows
// pan a zoomed picture and otherwise, like Page Up and Page Down, go to
// the previous and next page of a document and file; Home and End go to a
// document's first and last page; S starts or ends a slideshow, and
// Space pauses it. Escape ends a slideshow, leaves full screen, then the
// viewer.
document.addEventListener('keydown', (e) => {
  if (state.viewing < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
  const onVideo = !video().classList.contains('hidden');
  const target = e.target;
  const control = target.tagName === 'BUTTON' || target.tagName === 'A';
  const slider = target.tagName === 'INPUT';
  const chooser = target.tagName === 'SELECT';
  if (e.key === 'Escape') {
    e.preventDefault();
    if (slideshow.running) endSlideshow();
    else if (document.fullscreenElement) document.exitFullscreen().catch(() => {}); else closeViewer();
  } else if (e.key === 'Tab') {
    trapTab(e);
  } else if (onVideo) {
    if (e.key === ' ' && !control) { e.preventDefault(); toggleVideo(); }
    else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !slider) { e.preventDefault(); seekVideo(e.key === 'ArrowLeft' ? -5 : 5); }
    else if (e.key === 'f' || e.key === 'F') { e.preventDefault(); toggleFullScreen(); }
    else if (e.key === 'PageUp' || e.key === 'PageDown') { e.preventDefault(); step(e.key === 'PageUp' ? -1 : 1); }
  } else if (chooser) {
    // The pace list takes its own keys.
  } else if (e.key === '+' || e.key === '=') {
    e.preventDefault(); picture.zoomIn();
  } else if (e.key === '-' || e.key === '_') {
    e.preventDefault(); picture.zoomOut();
  } else if (e.key === '0') {
    e.preventDefault(); picture.fit();
  } else if (e.key.startsWith('Arrow') && picture.zoomed) {
    e.preventDefault();
    const d = picture.panStep();
    const moves = { ArrowLeft: [d, 0], ArrowRight: [-d, 0], ArrowUp: [0, d], ArrowDown: [0, -d] };
    picture.pan(...moves[e.key]);
  } else if (e.key === 'ArrowLeft' || e.key === 'PageUp') {
    e.preventDefault(); pageOrStep(-1);
  } else if (e.key === 'ArrowRight' || e.key === 'PageDown') {
    e.preventDefault(); pageOrStep(1);
  } else if ((e.key === 'Home' || e.key === 'End') && state.pdf) {
    e.preventDefault(); showPage(e.key === 'Home' ? 0 : state.pdf.count - 1);
  } else if (e.key === 's' || e.key === 'S') {
    e.preventDefault();
    if (slideshow.running) endSlideshow(); else startSlideshow();
  } else if (e.key === ' ' && slideshow.running && target !== $('show-pause')) {
    e.preventDefault(); pauseSlideshow();
  }
});
$('page-prev').addEventListener('click', () => showPage(state.pdf.index - 1));
$('page-next').addEventListener('click', () => showPage(state.pdf.index + 1));
$('zoom-in').addEventListener('click', () => picture.zoomIn());
$('zoom-out').addEventListener('click', () => picture.zoomOut());
$('zoom-fit').addEventListener('click', () => picture.fit());
$('show-start').addEventListener('click', () => { if (slideshow.running) endSlideshow(); else startSlideshow(); });
$('show-pause').addEventListener('click', pauseSlideshow);
$('show-pace').addEventListener('change', () => {
  slidePace.seconds = Number($('show-pace').value);
  slideshow.shown();
});
fillPaces();
$('viewer-img').addEventListener('load', () => slideshow.shown());
$('viewer-img').addEventListener('error', () => slideshow.shown());
// The video's own events keep its controls true.
for (const type of ['play', 'pause', 'timeupdate', 'durationchange', 'loadedmetadata', 'seeked', 'ended']) {
  video().addEventListener(type, updateVideo);
}
video().addEventListener('error', () => { if (state.viewing >= 0) videoPlayback.failed(); });
video().addEventListener('click', toggleVideo);
$('video-play').addEventListener('click', toggleVideo);
$('video-full').addEventListener('click', toggleFullScreen);
// A web view that does not allow full screen gets no button for it.
if (!document.fullscreenEnabled) $('video-full').classList.add('hidden');
// A file played as it is follows the slider; a conversion starts again
// once the slider is let go.
$('video-seek').addEventListener('input', () => { if (!videoPlayback.converted) videoPlayback.seek(Number($('video-seek').value)); });
$('video-seek').addEventListener('change', () => { if (videoPlayback.converted) videoPlayback.seek(Number($('video-seek').value)); });
$('video-audio').addEventListener('change', () => videoPlayback.chooseAudio(Number($('video-audio').value)));
$('video-subtitles').addEventListener('change', () => {
  const select = $('video-subtitles');
  videoPlayback.subtitles = select.value === '' ? null : select.choices[Number(select.value)];
  showSubtitles(videoPlayback.entry, videoPlayback.subtitles, videoPlayback.converted ? videoPlayback.start : 0);
});
// A conversion that starts again (a seek, another sound track) takes the
// subtitles' times along.
videoPlayback.onRestart = (start) => {
  if (videoPlayback.subtitles) showSubtitles(videoPlayback.entry, videoPlayback.subtitles, start);
};
document.addEventListener('fullscreenchange', () => {
  $('video-full').textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
});
for (const type of ['play', 'pause', 'timeupdate', 'durationchange', 'loadedmetadata', 'seeked']) {
  audio().addEventListener(type, updateAudio);
}
for (const type of ['play', 'pause', 'durationchange', 'seeked']) audio().addEventListener(type, reportMedia);
audio().addEventListener('ended', trackEnded);
audio().volume = playerPrefs.volume;
$('player-volume').value = String(Math.round(playerPrefs.volume * 100));
$('player-volume').addEventListener('input', () => {
  const v = Number($('player-volume').value) / 100;
  audio().volume = v;
  video().volume = v;
  playerPrefs.volume = v;
});
video().volume = playerPrefs.volume;
// While music plays, Preferences and About open beside the library (a
// window of their own in the application, a tab in a browser), so that
// the music goes on.
for (const link of document.querySelectorAll('header.top nav a')) {
  const page = link.getAttribute('href');
  if (page === 'index.html') continue;
  link.addEventListener('click', (e) => {
    if (!state.player || audio().paused) return;
    e.preventDefault();
    const url = new URL(page, location.href).href;
    if (Trovia.present()) Trovia.call('openWin', page.replace(/\.html$/, ''), url, link.textContent, 720, 640);
    else window.open(url, '_blank', 'noopener');
  });
}
$('player-shuffle').addEventListener('click', toggleShuffle);
$('player-repeat').addEventListener('click', cycleRepeat);
showPlayerModes();
audio().addEventListener('error', () => { if (state.player) musicPlayback.failed(); });
$('player-play').addEventListener('click', () => { if (audio().paused) audio().play().catch(() => {}); else audio().pause(); });
$('player-prev').addEventListener('click', () => moveTrack(-1));
$('player-next').addEventListener('click', () => moveTrack(1));
$('player-close').addEventListener('click', closePlayer);
$('player-seek').addEventListener('input', () => { if (!musicPlayback.converted) musicPlayback.seek(Number($('player-seek').value)); });
$('player-seek').addEventListener('change', () => { if (musicPlayback.converted) musicPlayback.seek(Number($('player-seek').value)); });
$('grid').addEventListener('keydown', onGridKey);
$('grid').addEventListener('focusin', (e) => { if (e.target.classList.contains('tile')) makeCurrent(e.target); });
window.addEventListener('hashchange', () => { state.navigated = true; show(); });
show();
