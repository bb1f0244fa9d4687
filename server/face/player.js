'use strict';
// The music player at the foot of the page, and the desktop's media controls.

// The player plays the music of the view it was started in (a folder, an
// album, what a search found), in the view's order, one track after the
// other; it stays while other views are browsed.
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
