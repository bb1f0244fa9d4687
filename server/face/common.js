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

async function api(path, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  };
  const res = await fetch(path, init);
  let data = null;
  try { data = await res.json(); } catch (e) { /* not JSON */ }
  if (!res.ok) throw new Error((data && data.error) || `HTTP ${res.status}`);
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

function mediaUrl(page, filePath) {
  return `/face/${page}?path=${encodeURIComponent(filePath)}`;
}

// Opens the facts of a file: a window of its own in the application, a new
// tab in a browser.
function openInfo(filePath) {
  const url = new URL(mediaUrl('minfo.html', filePath), location.href).href;
  if (Trovia.present()) Trovia.call('openWin', 'minfo', url, 'Media info', 560, 680);
  else window.open(url, '_blank', 'noopener');
}

function markNav(page) {
  for (const a of document.querySelectorAll('header.top nav a')) {
    if (a.getAttribute('href').endsWith(page)) a.classList.add('here');
  }
}
