'use strict';
// Text as the index compares it: folded for search (lower case, accents
// and other combining marks removed, so that "Café" is found by "cafe"),
// and a sort key for names in the order people expect ("file2" before
// "file10", case ignored).

// Search words are at most this long and this many; a longer query is cut.
const MAX_WORDS = 8;
const MAX_WORD = 64;

function fold(text) {
  if (typeof text !== 'string' || text === '') return '';
  return text.normalize('NFKD').replace(/\p{M}+/gu, '').toLowerCase();
}

// Each run of digits becomes its length and then its digits (leading zeros
// dropped), so that numbers compare by value; digits still come before
// letters.
function sortKey(name) {
  return sortKeyOfFolded(fold(name));
}

function sortKeyOfFolded(folded) {
  return folded.replace(/[0-9]+/g, (run) => {
    const digits = run.replace(/^0+(?=.)/, '');
    return `0${String(Math.min(digits.length, 999)).padStart(3, '0')}${digits}`;
  });
}

// The words of a search, folded; a query of nothing but signs ("%", "_")
// is one word of those signs, looked for as they are.
function searchWords(q) {
  const folded = fold(q);
  let words = folded.split(/[\s\p{P}\p{S}]+/u).filter(Boolean);
  if (!words.length && folded.trim()) words = [folded.trim()];
  return words.slice(0, MAX_WORDS).map((w) => w.slice(0, MAX_WORD));
}

module.exports = { fold, sortKey, sortKeyOfFolded, searchWords, MAX_WORDS };
