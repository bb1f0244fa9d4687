'use strict';
// Every fact the agent's minfo gives for one file, in words where they help.

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
// Decoded as bytes: the path may hold a name that is not UTF-8.
const rawPath = /(?:^|&)path=([^&]*)/.exec(location.search.slice(1));
const filePath = rawPath ? decodePath(rawPath[1].replace(/\+/g, ' ')) : null;
let index = Math.max(0, parseInt(params.get('index') || '0', 10) || 0);

const LABELS = {
  fpath: 'Path', fname: 'Name', fextn: 'Extension', ftype: 'Kind', mtype: 'Media type', flink: 'Alias of',
  fsize: 'Size', fmode: 'Mode', fhidn: 'Hidden', ctime: 'Status changed', mtime: 'Modified',
  width: 'Width', height: 'Height', orn: 'Orientation', count: 'Count', index: 'Index',
  clr: 'Colour model', bpp: 'Bits per pixel', idxclr: 'Indexed colour',
  title: 'Title', author: 'Author', subject: 'Subject', keywords: 'Keywords', creator: 'Creator',
  producer: 'Producer', error: 'Error',
};
const ORDER = Object.keys(LABELS);
const FTYPES = { 0: 'Not examined', 1: 'File', 2: 'Folder' };
const MTYPES = { 0: 'Not a media file', 1: 'Image', 8: 'PDF document' };
const ORIENTATIONS = {
  1: 'Upright', 2: 'Mirrored', 3: 'Turned 180\u00b0', 4: 'Mirrored and turned 180\u00b0',
  5: 'Mirrored and turned 90\u00b0 left', 6: 'Turned 90\u00b0 right', 7: 'Mirrored and turned 90\u00b0 right',
  8: 'Turned 90\u00b0 left',
};

function modeText(mode) {
  const kinds = { 0o040000: 'd', 0o100000: '-', 0o120000: 'l' };
  const kind = kinds[mode & 0o170000] || '?';
  const rwx = [6, 3, 0].map((s) => ['r', 'w', 'x'].map((c, i) => ((mode >> s) & (4 >> i) ? c : '-')).join('')).join('');
  return `${kind}${rwx} (${(mode & 0o7777).toString(8).padStart(4, '0')})`;
}

function valueText(key, v, info) {
  switch (key) {
    case 'ftype': return `${FTYPES[v] || v} (${v})`;
    case 'mtype': return `${MTYPES[v] || v} (${v})`;
    case 'fsize': return `${formatSize(v)} (${v.toLocaleString()} bytes)`;
    case 'fmode': return modeText(v);
    case 'ctime': case 'mtime': return new Date(v).toLocaleString();
    case 'width': case 'height': return info.mtype === 8 ? `${v} points` : `${v} pixels`;
    case 'idxclr': case 'fhidn': return v ? 'Yes' : 'No';
    case 'orn': return ORIENTATIONS[v] ? `${ORIENTATIONS[v]} (${v})` : String(v);
    default: return typeof v === 'object' ? visibleControls(JSON.stringify(v)) : shownName(v);
  }
}

function render(data) {
  const info = data.info || {};
  const table = $('facts');
  for (const row of [...table.rows]) row.remove();
  const keys = [...ORDER.filter((k) => k in info), ...Object.keys(info).filter((k) => !ORDER.includes(k)).sort()];
  for (const key of keys) {
    table.append(el('tr', {}, el('th', { scope: 'row', title: key }, LABELS[key] || key), el('td', {}, valueText(key, info[key], info))));
  }
  // What the server read from the content itself.
  const media = data.media || {};
  const MEDIA = [['mime', 'Content type'], ['duration', 'Duration'], ['title', 'Track title'], ['artist', 'Artist'],
    ['album', 'Album'], ['albumArtist', 'Album artist'], ['truncated', 'Ends early']];
  for (const [key, label] of MEDIA) {
    if (media[key] === undefined || (key === 'title' && info.title !== undefined)) continue;
    const v = media[key];
    const text = key === 'duration' ? `${formatDuration(v)} (${spokenDuration(v)})` : key === 'truncated' ? 'Yes' : visibleControls(v);
    table.append(el('tr', {}, el('th', { scope: 'row' }, label), el('td', {}, text)));
  }
  table.closest('section').classList.toggle('hidden', table.rows.length === 0);
  $('title').textContent = info.fname ? readableName(`${info.fname}${info.fextn ? `.${info.fextn}` : ''}`) : 'Media Info';
  document.title = `${$('title').textContent} \u2013 Media Info`;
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

markNav('minfo.html');
if (!Trovia.present()) for (const n of document.querySelectorAll('.native-only')) n.classList.add('hidden');
if (!filePath) {
  showMessage('No file given. Open a file\u2019s info from the library.');
} else {
  const img = $('preview');
  img.addEventListener('error', () => img.classList.add('hidden'));
  const showPage = () => { img.classList.remove('hidden'); img.src = `/api/view?path=${encodePath(filePath)}&index=${index}`; };
  showPage();
  $('prev').addEventListener('click', () => { index -= 1; showPage(); load(); });
  $('next').addEventListener('click', () => { index += 1; showPage(); load(); });
  $('reveal').addEventListener('click', () => Trovia.call('revealFile', filePath));
  load();
}
