'use strict';
// What a person wants to know about one file first (when a photo was
// taken, with which camera, its size and length, where), in the words and
// formats of the page's language; every fact the agent's minfo gives
// follows under Details.

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
// Decoded as bytes: the path may hold a name that is not UTF-8.
const rawPath = /(?:^|&)path=([^&]*)/.exec(location.search.slice(1));
const filePath = rawPath ? decodePath(rawPath[1].replace(/\+/g, ' ')) : null;
let index = Math.max(0, parseInt(params.get('index') || '0', 10) || 0);

// Dates and numbers as the web engine's language writes them: Intl's own
// default, which the engine takes from the desktop's locale (the page's
// own language, "en", names only the words it is written in).
const LOCALE = undefined;
const dateFormat = new Intl.DateTimeFormat(LOCALE, { dateStyle: 'long', timeStyle: 'short' });
const numberFormat = (digits) => new Intl.NumberFormat(LOCALE, { maximumFractionDigits: digits });

const LABELS = {
  fpath: 'Path', fname: 'Name', fextn: 'Extension', ftype: 'Kind', mtype: 'Media type', flink: 'Alias of',
  fsize: 'Size', fmode: 'Mode', fhidn: 'Hidden', ctime: 'Status changed', mtime: 'Modified',
  width: 'Width', height: 'Height', orn: 'Orientation', count: 'Count', index: 'Index',
  clr: 'Colour model', bpp: 'Bits per pixel', idxclr: 'Indexed colour',
  title: 'Title', author: 'Author', subject: 'Subject', keywords: 'Keywords', creator: 'Creator',
  producer: 'Producer', error: 'Error',
  make: 'Camera maker', model: 'Camera model', lens: 'Lens', taken: 'Date taken', exposure: 'Exposure time',
  fnumber: 'Aperture', iso: 'ISO speed', focal: 'Focal length', lat: 'Latitude', lon: 'Longitude', alt: 'Altitude',
};
const ORDER = Object.keys(LABELS);
const FTYPES = { 0: 'Not examined', 1: 'File', 2: 'Folder' };
const MTYPES = { 0: 'Not a media file', 1: 'Image', 8: 'PDF document' };
const ORIENTATIONS = {
  1: 'Upright', 2: 'Mirrored', 3: 'Turned 180\u00b0', 4: 'Mirrored and turned 180\u00b0',
  5: 'Mirrored and turned 90\u00b0 left', 6: 'Turned 90\u00b0 right', 7: 'Mirrored and turned 90\u00b0 right',
  8: 'Turned 90\u00b0 left',
};
const KINDS = { image: 'Picture', pdf: 'PDF document', video: 'Video', audio: 'Music', file: 'File', folder: 'Folder' };

function modeText(mode) {
  const kinds = { 0o040000: 'd', 0o100000: '-', 0o120000: 'l' };
  const kind = kinds[mode & 0o170000] || '?';
  const rwx = [6, 3, 0].map((s) => ['r', 'w', 'x'].map((c, i) => ((mode >> s) & (4 >> i) ? c : '-')).join('')).join('');
  return `${kind}${rwx} (${(mode & 0o7777).toString(8).padStart(4, '0')})`;
}

// "2026-01-02T14:05:09" (the camera's clock, with its offset where
// known) in the page's language; null when it is no date.
function dateText(value) {
  const when = typeof value === 'number' ? new Date(value) : new Date(String(value));
  return Number.isNaN(when.getTime()) ? null : dateFormat.format(when);
}

// An exposure time as photographers write it: "1/125 s", "2 s".
function shutterText(seconds) {
  if (!(seconds > 0)) return null;
  if (seconds < 1) {
    const denominator = Math.round(1 / seconds);
    if (Math.abs(1 / denominator - seconds) / seconds < 0.03) return `1/${denominator} s`;
  }
  return `${numberFormat(1).format(seconds)} s`;
}

const apertureText = (f) => (f > 0 ? `f/${numberFormat(1).format(f)}` : null);
const focalText = (mm) => (mm > 0 ? `${numberFormat(0).format(mm)} mm` : null);

// 33.86° S, 70.65° W
function placeText(lat, lon) {
  const one = (v, pos, neg) => `${numberFormat(5).format(Math.abs(v))}\u00b0\u00a0${v < 0 ? neg : pos}`;
  return `${one(lat, 'N', 'S')}, ${one(lon, 'E', 'W')}`;
}

function valueText(key, v, info) {
  switch (key) {
    case 'ftype': return `${FTYPES[v] || v} (${v})`;
    case 'mtype': return `${MTYPES[v] || v} (${v})`;
    case 'fsize': return `${formatSize(v)} (${numberFormat(0).format(v)} bytes)`;
    case 'fmode': return modeText(v);
    case 'ctime': case 'mtime': case 'taken': return dateText(v) || String(v);
    case 'width': case 'height': return info.mtype === 8 ? `${numberFormat(0).format(v)} points` : `${numberFormat(0).format(v)} pixels`;
    case 'idxclr': case 'fhidn': return v ? 'Yes' : 'No';
    case 'orn': return ORIENTATIONS[v] ? `${ORIENTATIONS[v]} (${v})` : String(v);
    case 'exposure': return shutterText(v) || String(v);
    case 'fnumber': return apertureText(v) || String(v);
    case 'focal': return focalText(v) || String(v);
    case 'lat': case 'lon': return `${numberFormat(6).format(v)}\u00b0`;
    case 'alt': return `${numberFormat(0).format(v)} m`;
    case 'iso': return numberFormat(0).format(v);
    default: return typeof v === 'object' ? visibleControls(JSON.stringify(v)) : shownName(v);
  }
}

// The camera: maker and model, the maker once ("Canon Canon EOS R6" reads
// "Canon EOS R6").
function cameraText(make, model) {
  const m = make && visibleControls(make);
  const n = model && visibleControls(model);
  if (m && n) return n.toLowerCase().startsWith(m.split(/\s+/)[0].toLowerCase()) ? n : `${m} ${n}`;
  return m || n || null;
}

// A link that shows the place on a map, opened by the desktop's browser.
function placeLink(lat, lon) {
  const url = `https://www.openstreetmap.org/?mlat=${lat.toFixed(6)}&mlon=${lon.toFixed(6)}#map=15/${lat.toFixed(6)}/${lon.toFixed(6)}`;
  const a = el('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, placeText(lat, lon));
  a.addEventListener('click', (e) => {
    if (!Trovia.present()) return;
    e.preventDefault();
    Trovia.call('openURL', url);
  });
  return el('span', {}, a, el('span', { class: 'muted' }, ' (map on OpenStreetMap)'));
}

// The rows a person reads first: [label, text or node].
function summaryRows(info, media) {
  const rows = [];
  const kind = media.kind ? KINDS[media.kind] : MTYPES[info.mtype] && info.mtype ? MTYPES[info.mtype] : null;
  if (info.taken) rows.push(['Date taken', dateText(info.taken) || info.taken]);
  const camera = cameraText(info.make, info.model);
  if (camera) rows.push(['Camera', camera]);
  if (info.lens) rows.push(['Lens', visibleControls(info.lens)]);
  const exposure = [shutterText(info.exposure), apertureText(info.fnumber),
    info.iso > 0 ? `ISO ${numberFormat(0).format(info.iso)}` : null, focalText(info.focal)].filter(Boolean);
  if (exposure.length) rows.push(['Exposure', exposure.join(' \u00b7 ')]);
  if (media.title || (info.mtype === 8 && info.title)) rows.push(['Title', visibleControls(media.title || info.title)]);
  if (media.artist) rows.push(['Artist', visibleControls(media.artist)]);
  if (media.album) rows.push(['Album', visibleControls(media.album)]);
  if (info.author) rows.push(['Author', visibleControls(info.author)]);
  if (typeof media.duration === 'number') rows.push(['Duration', formatDuration(media.duration)]);
  if (info.width > 0 && info.height > 0) {
    const unit = info.mtype === 8 ? 'points' : 'pixels';
    rows.push([info.mtype === 8 ? 'Page size' : 'Dimensions',
      `${numberFormat(0).format(info.width)} \u00d7 ${numberFormat(0).format(info.height)} ${unit}`]);
  }
  if (info.mtype === 8 && info.count > 0) rows.push(['Pages', numberFormat(0).format(info.count)]);
  if (typeof info.lat === 'number' && typeof info.lon === 'number') rows.push(['Place', placeLink(info.lat, info.lon)]);
  if (kind) rows.push(['Kind', kind]);
  if (typeof info.fsize === 'number') rows.push(['Size', formatSize(info.fsize)]);
  if (info.mtime) rows.push(['Modified', dateText(info.mtime)]);
  return rows;
}

function fillTable(table, rows) {
  for (const row of [...table.rows]) row.remove();
  for (const [label, value, key] of rows) {
    table.append(el('tr', {}, el('th', { scope: 'row', ...(key ? { title: key } : {}) }, label),
      el('td', {}, value && value.nodeType ? value : String(value))));
  }
}

function render(data) {
  const info = data.info || {};
  const media = data.media || {};
  fillTable($('summary'), summaryRows(info, media));
  $('summary-card').classList.toggle('hidden', $('summary').rows.length === 0);
  // Every fact, for those who want them.
  const keys = [...ORDER.filter((k) => k in info), ...Object.keys(info).filter((k) => !ORDER.includes(k)).sort()];
  const details = keys.map((key) => [LABELS[key] || key, valueText(key, info[key], info), key]);
  const MEDIA = [['mime', 'Content type'], ['duration', 'Duration'], ['title', 'Track title'], ['artist', 'Artist'],
    ['album', 'Album'], ['albumArtist', 'Album artist'], ['truncated', 'Ends early']];
  for (const [key, label] of MEDIA) {
    if (media[key] === undefined || (key === 'title' && info.title !== undefined)) continue;
    const v = media[key];
    details.push([label, key === 'duration' ? `${formatDuration(v)} (${spokenDuration(v)})` : key === 'truncated' ? 'Yes' : visibleControls(v)]);
  }
  fillTable($('facts'), details);
  $('details').classList.toggle('hidden', details.length === 0);
  $('title').textContent = info.fname ? readableName(`${info.fname}${info.fextn ? `.${info.fextn}` : ''}`) : 'Info';
  document.title = `${$('title').textContent} \u2013 Info`;
  const pages = info.count > 1;
  $('pages').classList.toggle('hidden', !pages);
  if (pages) $('page-text').textContent = `${info.mtype === 8 ? 'Page' : 'Image'} ${index + 1} of ${info.count}`;
  // A page button that stops at the end hands the focus to the other one.
  const focused = document.activeElement;
  $('prev').disabled = index <= 0;
  $('next').disabled = index >= (info.count || 1) - 1;
  if (focused && focused.disabled) focusSafely(focused === $('prev') ? $('next') : $('prev'));
  $('preview').alt = info.fname ? `Preview of ${$('title').textContent}${pages ? `, ${$('page-text').textContent}` : ''}` : 'Preview';
  if (!data.available) showMessage('This server\u2019s agent cannot describe files yet.');
  else if (data.error) showMessage(data.error);
  else if (info.ftype === 0) showMessage('The file cannot be examined; it may have been moved or deleted.');
}

function showMessage(text) {
  $('message').textContent = text;
  $('message').classList.remove('hidden');
}

async function load() {
  $('main').setAttribute('aria-busy', 'true');
  try {
    render(await api(`/api/minfo?path=${encodePath(filePath)}&index=${index}`));
  } catch (e) {
    showMessage(e.message);
  } finally {
    $('main').setAttribute('aria-busy', 'false');
  }
}

// The window closes as any window does: its Close button, Escape, Ctrl+W.
// In the application its window is closed through the bridge; a browser
// closes a tab that a page opened.
function closeInfo() {
  if (Trovia.present()) {
    Trovia.call('closeWin');
    return;
  }
  window.close();
  // A tab the person opened themselves may not be closed by its page: it
  // goes back to the library instead.
  setTimeout(() => { if (!window.closed) location.href = 'index.html'; }, 200);
}

for (const n of document.querySelectorAll('.native-only')) n.classList.toggle('hidden', !Trovia.present());
$('close').addEventListener('click', closeInfo);
document.addEventListener('keydown', (e) => {
  const ctrlW = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === 'w' || e.key === 'W');
  if ((e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey) || ctrlW) {
    e.preventDefault();
    closeInfo();
  }
});
// The application takes the file as a file URL: its escaped bytes carry a
// name that is not UTF-8 whole.
const fileURL = (p) => `file://${encodePath(p).replace(/%2F/g, '/')}`;
if (!filePath) {
  showMessage('No file given. Open a file\u2019s info from the library.');
  $('preview').classList.add('hidden');
} else {
  const img = $('preview');
  img.addEventListener('error', () => img.classList.add('hidden'));
  const showPage = () => { img.classList.remove('hidden'); img.src = `/api/view?path=${encodePath(filePath)}&index=${index}`; };
  showPage();
  $('prev').addEventListener('click', () => { index -= 1; showPage(); load(); });
  $('next').addEventListener('click', () => { index += 1; showPage(); load(); });
  $('reveal').addEventListener('click', () => Trovia.call('revealFile', fileURL(filePath)));
  load();
}
