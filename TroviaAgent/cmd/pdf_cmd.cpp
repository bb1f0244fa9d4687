/*
 * Reads facts about one PDF page and renders a page to a JPEG thumbnail through poppler. Both jobs
 * take a zero-based index, turn it into a one-based page number, open the document with pdf_open
 * and then get the page from fetchPage, which holds the lower-bound and password checks. pdf_info
 * fills a reply dictionary; pdf_scale draws the page centred in a bitmap and hands the result to
 * TRSaveImage. Failures set the error slot and return null or false.
 */
#include "pdf_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "tr_id.h"
#include "trovia/trlog.h"

namespace {

// The renderer's own complaints about damaged files are diagnostics.
void logPopplerMessage(const std::string &message, void *) { TRDbg("PDF: %s", message.c_str()); }

// The static initializer runs once, so poppler gets its handler on the first call and later calls
// change nothing.
void routePopplerMessages() {
  static const bool routed = [] {
    poppler::set_debug_error_function(logPopplerMessage, nullptr);
    return true;
  }();
  (void)routed;
}

// Only regular files are read: a pipe or a device would block or never end.
bool isRegularFile(const std::string &path) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once; the type is then checked
  // on the descriptor itself.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// Page rotation to an EXIF-style orientation code.
int orientationOf(const poppler::page &page) {
  // Callers rely on codes above 4 meaning a quarter turn, which swaps width and height.
  switch (page.orientation()) {
    case poppler::page::landscape: return 8;    // 90
    case poppler::page::upside_down: return 3;  // 180
    case poppler::page::seascape: return 6;     // 270
    default: return 1;
  }
}

// The page of a document, or null with the fetch error set.
std::unique_ptr<poppler::page> fetchPage(const poppler::document &document, int pageNumber, TRErrorObject *error) {
  // Poppler counts pages from 0, so page 1 is fetched as index 0. Page 0 and negative numbers stay
  // null and end in the error below.
  std::unique_ptr<poppler::page> page;
  // A document locked by a password cannot give its pages.
  if (pageNumber >= 1 && !document.is_locked()) page.reset(document.create_page(pageNumber - 1));
  if (!page)
    TRSetError(error, document.is_locked() || document.is_encrypted() ? "Encrypted PDF document" : "PDF page not found");
  return page;
}

}  // namespace

// With a null pageCount the document is returned without any page checks. Otherwise a locked
// document still succeeds with a count of 0, and a page number below 1 passes here, so callers
// must go through fetchPage.
std::unique_ptr<poppler::document> pdf_open(const std::string *path, int pageNumber, int *pageCount,
                                            TRErrorObject *error) {
  if (!path || path->empty() || !TRCreateURL(path, false)) {
    TRSetError(error, "Error creating URL for path: %s", path ? path->c_str() : "(null)");
    return nullptr;
  }
  routePopplerMessages();
  std::unique_ptr<poppler::document> document;
  if (isRegularFile(*path)) document.reset(poppler::document::load_from_file(*path));
  if (!document) {
    TRSetError(error, "Unable to open PDF document");
    return nullptr;
  }
  if (!pageCount) return document;
  // A document locked by a password hides its page tree (and the reader
  // must not be asked for it): its pages fail later as encrypted.
  if (document->is_locked()) {
    *pageCount = 0;
    return document;
  }
  *pageCount = document->pages();
  if (*pageCount <= 0) {
    TRSetError(error, "PDF document has no pages");
    return nullptr;
  }
  if (pageNumber > *pageCount) {
    TRSetError(error, "PDF page number is greater than total number of pages");
    return nullptr;
  }
  return document;
}

// Leaves *out untouched whenever it returns false, which covers null arguments and a missing or
// empty entry.
bool pdf_prop_str(const poppler::document &document, const char *name, std::string *out) {
  if (!out || !name) return false;
  poppler::ustring text = document.info_key(name);
  if (text.empty()) return false;
  poppler::byte_array utf8 = text.to_utf8();
  std::string value(utf8.begin(), utf8.end());
  if (value.empty()) return false;
  *out = std::move(value);
  return true;
}

bool pdf_info(TRValue &reply, const std::string *path, int32_t index, TRErrorObject *error) {
  // The sum is made in 64 bits because index + 1 would overflow int32_t at INT32_MAX; the clamp
  // then keeps it at INT32_MAX. Index 0 gives page 1.
  int pageNumber = static_cast<int>(std::clamp<int64_t>(int64_t{index} + 1, INT32_MIN, INT32_MAX));
  int count = 0;
  std::unique_ptr<poppler::document> document = pdf_open(path, pageNumber, &count, error);
  if (!document) return false;
  std::unique_ptr<poppler::page> page = fetchPage(*document, pageNumber, error);
  if (!page) return false;

  // The reply is first written here, after every step that can fail, so an error leaves it
  // unchanged.
  reply.set(id_mtype, TRValue(8));
  poppler::rectf box = page->page_rect(poppler::crop_box);
  int width = static_cast<int>(std::trunc(box.width()));
  int height = static_cast<int>(std::trunc(box.height()));
  int orientation = orientationOf(*page);
  // The crop box is measured unturned: a 612 x 792 page with code 6 or 8 is reported as 792 x 612.
  if (orientation > 4) std::swap(width, height);

  static const std::pair<const char *, const char *> entries[] = {
      {"Title", id_title},     {"Author", id_author},   {"Subject", id_subject},
      {"Keywords", id_keywords}, {"Creator", id_creator}, {"Producer", id_producer},
  };
  for (const auto &[entry, key] : entries) {
    std::string text;
    if (pdf_prop_str(*document, entry, &text)) reply.set(key, TRValue(std::move(text)));
  }
  reply.set(id_orn, TRValue(orientation));
  reply.set(id_width, TRValue(width));
  reply.set(id_height, TRValue(height));
  reply.set(id_count, TRValue(count));
  reply.set(id_index, TRValue(index));
  return true;
}

bool pdf_scale(const scale_args &request, TRErrorObject *error) {
  int pageNumber = static_cast<int>(std::clamp<int64_t>(int64_t{request.index} + 1, INT32_MIN, INT32_MAX));
  int count = 0;
  std::unique_ptr<poppler::document> document = pdf_open(&request.spath, pageNumber, &count, error);
  if (!document) return false;
  std::unique_ptr<poppler::page> page = fetchPage(*document, pageNumber, error);
  if (!page) return false;

  std::unique_ptr<TRBitmapContext> context;
  // The sign is tested before the casts, since a negative side would become a huge size_t.
  if (request.width > 0 && request.height > 0)
    context = TRCreateBitmapContext(static_cast<size_t>(request.width), static_cast<size_t>(request.height));
  if (!context) return TRSetError(error, "Error creating CG context");

  // Fit the crop box, as displayed (turned by the page's rotation), into the
  // bitmap with its aspect ratio kept, enlarging small pages too, and centre
  // it. The renderer clips to the crop box and turns the page itself.
  poppler::rectf box = page->page_rect(poppler::crop_box);
  double pw = box.width(), ph = box.height();
  if (orientationOf(*page) > 4) std::swap(pw, ph);
  TRImageRef image;
  if (pw > 0 && ph > 0) {
    // The smaller ratio makes both sides fit. A 600 x 800 page in a 300 x 300 bitmap gives 0.375,
    // so 225 x 300 pixels at 27 dpi, placed at x = 37, y = 0.
    double scale = std::min(request.width / pw, request.height / ph);
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing |
                              poppler::page_renderer::text_hinting);
    renderer.set_image_format(poppler::image::format_argb32);
    // Rounding can give 0 for a very thin page: 1000 x 1 into 100 x 100 scales the height to 0.1,
    // which the clamp raises to 1.
    int w = std::clamp(static_cast<int>(std::lround(pw * scale)), 1, request.width);
    int h = std::clamp(static_cast<int>(std::lround(ph * scale)), 1, request.height);
    poppler::image rendered = renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale, 0, 0, w, h);
    if (rendered.is_valid() && rendered.format() == poppler::image::format_argb32) {
      size_t iw = static_cast<size_t>(rendered.width()), ih = static_cast<size_t>(rendered.height());
      // The min keeps the unsigned subtraction from wrapping if the rendering is larger than the
      // bitmap.
      size_t x = (context->width() - std::min(iw, context->width())) / 2;
      size_t y = (context->height() - std::min(ih, context->height())) / 2;
      context->drawNativeARGB(reinterpret_cast<const uint8_t *>(rendered.const_data()), iw, ih,
                              static_cast<size_t>(rendered.bytes_per_row()), x, y);
      image = context->createImage();
    }
  }
  // The image shares the bitmap's pixels, so it outlives the context.
  context.reset();
  document.reset();
  if (!image) return TRSetError(error, "CGBitmapContextCreateImage() error");
  // The value -1 flattens onto white, so the transparent margins around the page come out white.
  return TRSaveImage(*image, &request.tpath, kTRTypeJPEG, -1, error);
}
