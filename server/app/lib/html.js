'use strict';
// The markup the server writes itself: the placeholder image of a file
// without a thumbnail, and the two small pages of the browser's way in.

// Direction and invisible control characters: a name holding them may show
// as another ("IMG_0001<U+202E>gpj.sh" as "IMG_0001hs.jpg").
const HIDDEN_CONTROLS = /[\u061C\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/g;

function placeholderSvg(kind, label) {
  const colors = {
    folder: '#d9a441', pdf: '#c0392b', image: '#5b7fa6', file: '#7f8c8d', missing: '#999', video: '#6c3fa0', audio: '#1e8449',
  };
  const c = colors[kind] || colors.file;
  const text = String(label).slice(0, 12).replace(HIDDEN_CONTROLS, '?').replace(/[<>&"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
  const shapes = {
    folder: `<path d="M40 78h62l14 16h100v110H40z" fill="${c}"/>`,
    // A film frame with a play sign; a note.
    video: `<rect x="36" y="56" width="184" height="144" rx="14" fill="${c}"/><path d="M108 92v48l42-24z" fill="#fff"/>`,
    audio: `<rect x="36" y="40" width="184" height="176" rx="14" fill="${c}"/>` +
      '<path d="M108 66v64a18 18 0 1 0 10 16V92l40-8v34a18 18 0 1 0 10 16V58z" fill="#fff"/>',
  };
  const shape = shapes[kind] ||
    `<path d="M70 40h80l40 40v136H70z" fill="${c}"/><path d="M150 40v40h40z" fill="#fff" opacity=".5"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">` +
    `<rect width="256" height="256" fill="#f2f2f2"/>${shape}` +
    `<text x="128" y="170" font-family="sans-serif" font-size="26" font-weight="bold" fill="#fff" ` +
    `text-anchor="middle">${text}</text></svg>`;
}

// The answer to a one-time link that was used or has expired.
const LINK_SPENT_PAGE = '<!doctype html><meta charset="utf-8"><title>Trovia</title>' +
  '<p>This link has been used or has expired. Choose \u201cOpen in Browser\u201d in Trovia again.</p>';

// The answer to a good one: it moves on to the library by itself.
const LINK_OPEN_PAGE = '<!doctype html><meta charset="utf-8"><meta http-equiv="refresh" content="0;url=/face/index.html">' +
  '<title>Trovia</title><p><a href="/face/index.html">Open the library</a></p>';

module.exports = { placeholderSvg, LINK_SPENT_PAGE, LINK_OPEN_PAGE };
