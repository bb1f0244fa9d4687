// PDF documents as media: the facts of one page and of the document, and a
// page drawn into a JPEG thumbnail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/scale_args.h"
#include "core/osx_utl.h"
#include "core/tr_value.h"

namespace poppler {
class document;
}

// Opens a PDF document. With a page-count slot, also checks that it has
// pages and that `pageNumber` (from 1) is not beyond the last. With a
// file-size slot, also gives the size of the file that was read.
std::unique_ptr<poppler::document> pdf_open(const std::string *path, int pageNumber, int *pageCount,
                                            TRErrorObject *error, uint64_t *fileSize = nullptr);
// Adds the facts of page `index` (from 0) and of the document to `reply`.
bool pdf_info(TRValue &reply, const std::string *path, int32_t index, TRErrorObject *error);
// A non-empty text entry of the document information dictionary.
bool pdf_prop_str(const poppler::document &document, const char *name, std::string *out);
// Draws page request.index into exactly width x height pixels, centred, and
// writes it as JPEG. The page is drawn in a fenced copy of the agent: for a
// file under a megabyte, a page that takes more than 0.9 s of processor
// time (and a little more for each megapixel asked for) fails the request.
bool pdf_scale(const scale_args &request, TRErrorObject *error);
