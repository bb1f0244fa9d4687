'use strict';
// Shared by the pages: calls to the server's API and to the application's
// "trovia" object, which only exists inside the Trovia application.

const Trovia = {
  // True inside the application's windows.
  present() { return typeof window.trovia === 'function'; },
  // Calls a native command; undefined in a plain browser or on failure.
  call(name, ...args) {
    if (!Trovia.present()) return undefined;
    try { return window.trovia(name, ...args); } catch (e) { return undefined; }
  },
};

// A request to the server's API; `signal` may call it off.
async function api(path, body, { signal } = {}) {
  const init = body === undefined ? { signal } : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal,
  };
  const res = await fetch(path, init);
  let data = null;
  try { data = await res.json(); } catch (e) { /* not JSON */ }
  // The server's message may name a path: shown, like every name, as it is.
  if (!res.ok) throw new Error(visibleControls((data && data.error) || `HTTP ${res.status}`));
  return data;
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null) node.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c !== null && c !== undefined) node.append(c.nodeType ? c : String(c));
  }
  return node;
}

function formatSize(n) {
  if (typeof n !== 'number' || n < 0) return '';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return i === 0 ? `${n} bytes` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// File paths from the server keep each byte of a name that is not UTF-8 as
// a lone surrogate U+DC80 to U+DCFF. In URLs such a byte goes as %XX, and
// people see it as \xXX.
function encodePath(p) {
  return String(p).replace(/[\uDC80-\uDCFF]|[^\uDC80-\uDCFF]+/g, (part) => (part.length === 1 && part >= '\uDC80' && part <= '\uDCFF'
    ? `%${(part.charCodeAt(0) - 0xdc00).toString(16).toUpperCase()}` : encodeURIComponent(part)));
}

// The opposite of encodePath, for a path taken from the page's address.
function decodePath(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(...new TextEncoder().encode(text[i]));
    }
  }
  let out = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    const n = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    let ch = null;
    if (n === 1) {
      ch = String.fromCharCode(b);
    } else if (n > 1) {
      try { ch = new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(bytes.slice(i, i + n))); } catch (e) { ch = null; }
      if (ch !== null && [...ch].length !== 1) ch = null;
    }
    if (ch === null) { out += String.fromCharCode(0xdc00 + b); i += 1; } else { out += ch; i += n; }
  }
  return out;
}

// Characters that change the direction of the text after them or are not
// seen at all (U+200B to U+200F, U+202A to U+202E, U+2066 to U+2069 and
// their like): in a name they could make it show as another, as
// "IMG_0001<U+202E>gpj.sh" would show as "IMG_0001hs.jpg". Every name and
// fact from a file is shown with each of them as its visible escape
// ("\u202E"), never applied.
const HIDDEN_CONTROLS = /[\u061C\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/g;
function visibleControls(text) {
  return String(text).replace(HIDDEN_CONTROLS, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
}

// How a name with bytes that are not UTF-8 is shown in the library and read
// aloud: each such byte as the Windows-1252 character it most likely was
// written as ("caf\xE9" reads "café"). shownName gives the exact bytes.
const LEGACY = new TextDecoder('windows-1252');
function readableName(text) {
  return visibleControls(String(text).replace(/[\uDC80-\uDCFF]/g, (c) => LEGACY.decode(new Uint8Array([c.charCodeAt(0) - 0xdc00]))));
}

function shownName(text) {
  return visibleControls(String(text).replace(/[\uDC80-\uDCFF]/g, (c) => `\\x${(c.charCodeAt(0) - 0xdc00).toString(16).toUpperCase()}`));
}

// A name laid out to keep its start and its end when it is too long for
// its place: the start gives way, with an ellipsis, to the last characters
// before the extension and the extension itself. The element's text is the
// whole name, which is what screen readers read and find.
const FIT_TAIL = 8;
function fitName(text, cls = '') {
  const chars = [...String(text)];
  const dot = chars.lastIndexOf('.');
  const ext = dot > 0 && chars.length - dot <= 8 ? chars.length - dot : 0;
  const tail = Math.min(chars.length, ext + FIT_TAIL);
  const node = el('span', { class: `fit ${cls}`.trim() });
  if (chars.length <= tail + 4) {
    node.append(el('span', { class: 'fit-start' }, chars.join('')));
  } else {
    node.append(el('span', { class: 'fit-start' }, chars.slice(0, chars.length - tail).join('')),
      el('span', { class: 'fit-end' }, chars.slice(chars.length - tail).join('')));
  }
  return node;
}

function mediaUrl(page, filePath) {
  return `/face/${page}?path=${encodePath(filePath)}`;
}

// Opens the facts of a file: a window of its own in the application, a new
// tab in a browser. The tab keeps its opener (a page of this same server),
// so that it may close itself as a window does.
function openInfo(filePath) {
  const url = new URL(mediaUrl('minfo.html', filePath), location.href).href;
  if (Trovia.present()) Trovia.call('openWin', 'minfo', url, 'Info', 560, 680);
  else window.open(url, '_blank');
}

// The top of every page: the skip link, the brand and the pages' links, the
// page shown marked as current (named by its <body data-page>). common.js
// is the first thing in each page's body, so the top is there before the
// rest is laid out.
const TOP_PAGES = [['index.html', 'Library'], ['prefs.html', 'Preferences'], ['about.html', 'About']];
function pageTop() {
  const current = document.body.dataset.page;
  const links = TOP_PAGES.map(([href, name]) => el('li', {}, el('a', { href, 'aria-current': href === current ? 'page' : null }, name)));
  const top = document.createDocumentFragment();
  top.append(el('a', { class: 'skip', href: '#main' }, 'Skip to content'),
    el('header', { class: 'top' }, el('span', { class: 'brand' }, 'Trovia'), el('nav', { 'aria-label': 'Pages' }, el('ul', {}, links))));
  document.body.prepend(top);
}
if (document.body) pageTop();

// Says `text` through the page's polite live region, where screen readers
// announce it without moving the reader. Saying the same text again is
// announced again.
function announce(text) {
  const region = document.getElementById('announce');
  if (!region) return;
  region.textContent = region.textContent === text ? `${text}\u00a0` : text;
}

// Moves the keyboard focus to `node` if it is there, else to the page's
// main region, so that it never falls back to the start of the page.
function focusSafely(node) {
  const target = node && node.isConnected && !node.closest('.hidden') ? node : document.getElementById('main');
  if (target) target.focus({ preventScroll: false });
}

// Whether the person uses the keyboard: the skip link shows only then.
// Set by a key pressed in the page, cleared by the pointer.
document.addEventListener('keydown', (e) => {
  if (e.key === 'Tab') document.documentElement.classList.add('keyboard');
}, true);
document.addEventListener('pointerdown', () => document.documentElement.classList.remove('keyboard'), true);

// The time `seconds` as m:ss or h:mm:ss; empty when unknown.
function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

// The same, read aloud: "1 minute 5 seconds".
function spokenDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.floor(seconds);
  const parts = [[Math.floor(s / 3600), 'hour'], [Math.floor((s % 3600) / 60), 'minute'], [s % 60, 'second']]
    .filter(([n], i) => n || i === 2).map(([n, unit]) => `${n} ${unit}${n === 1 ? '' : 's'}`);
  return parts.join(' ');
}

// The skip link moves the focus to the content without touching the
// address (the library keeps its folder there).
document.addEventListener('DOMContentLoaded', () => {
  const skip = document.querySelector('a.skip');
  if (skip) skip.addEventListener('click', (e) => { e.preventDefault(); focusSafely(document.getElementById('main')); });
});
