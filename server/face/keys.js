'use strict';
// The keyboard: arrows through the grid's tiles, and the viewer's keys.

const tiles = () => [...$('grid').querySelectorAll('.tile')];

// Makes `node` the grid's one tile in the tab order.
function makeCurrent(node) {
  for (const t of $('grid').querySelectorAll('.tile[tabindex="0"]')) if (t !== node) t.tabIndex = -1;
  if (node) node.tabIndex = 0;
}

// The tile above or below the one at `at`, as laid out now: in the next
// row that way, the one nearest across (a timeline's months begin rows of
// their own, so rows need not be as long as each other). Past the first or
// last row: the first or last tile.
function tileAcross(all, at, down) {
  const from = all[at].getBoundingClientRect();
  const middle = from.left + from.width / 2;
  const way = down ? 1 : -1;
  let best = -1;
  let rowTop = null;
  let gap = Infinity;
  for (let i = at + way; i >= 0 && i < all.length; i += way) {
    const r = all[i].getBoundingClientRect();
    if (down ? r.top <= from.top + 1 : r.top >= from.top - 1) continue;
    if (rowTop !== null && Math.abs(r.top - rowTop) > 1) break;
    rowTop = r.top;
    const across = Math.abs(r.left + r.width / 2 - middle);
    if (across < gap) { gap = across; best = i; }
  }
  return best >= 0 ? best : (down ? all.length - 1 : 0);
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
  const moves = { ArrowRight: () => at + 1, ArrowLeft: () => at - 1, ArrowDown: () => tileAcross(all, at, true),
    ArrowUp: () => tileAcross(all, at, false), Home: () => 0, End: () => all.length - 1 };
  if (!(e.key in moves)) return;
  e.preventDefault();
  const next = all[Math.min(all.length - 1, Math.max(0, moves[e.key]()))];
  makeCurrent(next);
  next.focus();
}

// Tab and Shift+Tab go round the viewer's buttons.
function trapTab(e) {
  const buttons = [...$('viewer').querySelectorAll('button, input, a[href]')].filter((b) => !b.closest('.hidden') && !b.disabled);
  const at = buttons.indexOf(document.activeElement);
  if (e.shiftKey && at <= 0) { e.preventDefault(); buttons[buttons.length - 1].focus(); }
  else if (!e.shiftKey && (at < 0 || at === buttons.length - 1)) { e.preventDefault(); buttons[0].focus(); }
}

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
$('grid').addEventListener('keydown', onGridKey);
$('grid').addEventListener('focusin', (e) => { if (e.target.classList.contains('tile')) makeCurrent(e.target); });
