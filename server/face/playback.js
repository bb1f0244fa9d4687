'use strict';
// What the viewer's video and the music player share: the file's bytes or
// the server's conversion, where a film was left, the controls' look.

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

// The application takes the file as a file URL: its escaped bytes carry a
// name that is not UTF-8 whole.
const fileURL = (p) => `file://${encodePath(p).replace(/%2F/g, '/')}`;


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

