// Release notes of a feed, as the plain text the offer shows. The notes are
// the feed's HTML (a list of changes, paragraphs); only their words are
// kept, with line breaks for blocks and a bullet for each list item. The
// work is one pass over the text, whatever its markup: nothing is loaded,
// no link is made, and no nesting or size of markup costs more than its
// length.
#pragma once

#include <QString>

// At most this many characters of the notes are read...
inline constexpr qsizetype kNotesMaxInput = 256 * 1024;
// ...and at most this many are kept for the offer.
inline constexpr qsizetype kNotesMaxText = 4000;

QString TRNotesText(QStringView html);
