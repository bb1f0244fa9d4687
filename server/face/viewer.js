'use strict';
// The viewer: a picture or a document's page, zoomed and panned, a
// slideshow, and video with its sound tracks and subtitles.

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
  // What changed on disk while the viewer was open shows now.
  if (state.stale) { state.stale = false; refresh(); }
}

$('viewer-close').addEventListener('click', closeViewer);
$('viewer-prev').addEventListener('click', () => step(-1));
$('viewer-next').addEventListener('click', () => step(1));
$('viewer-info').addEventListener('click', () => openInfo(state.entries[state.viewing].path));
$('viewer-reveal').addEventListener('click', () => Trovia.call('revealFile', fileURL(state.entries[state.viewing].path)));
// A click beside the picture closes the viewer (not the end of a drag).
$('viewer').addEventListener('click', (e) => {
  if (e.target.id === 'viewer') { closeViewer(); return; }
  if (!e.target.closest('#viewer-stage') || picture.dragged || e.detail !== 1) return;
  const r = $('viewer-img').getBoundingClientRect();
  if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) closeViewer();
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
