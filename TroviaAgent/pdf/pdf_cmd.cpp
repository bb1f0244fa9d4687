#include "pdf/pdf_cmd.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>
#include <fontconfig/fontconfig.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "core/cpu_fence.h"
#include "image/img_bitmap.h"
#include "image/img_budget.h"
#include "image/img_save.h"
#include "media/media_type.h"
#include "core/reg_file.h"
#include "core/tr_id.h"
#include "trovia/trlog.h"

namespace {

// The renderer's own complaints about damaged files are diagnostics.
void logPopplerMessage(const std::string &message, void *) { TRDbg("PDF: %s", message.c_str()); }

void routePopplerMessages() {
  static const bool routed = [] {
    poppler::set_debug_error_function(logPopplerMessage, nullptr);
    // The font configuration is read here, once: the page is drawn in a
    // fenced copy of this process, which would otherwise parse the
    // configuration files anew for every page it draws. It is let go at
    // the agent's end (the copies end without running exit handlers).
    if (FcInit()) std::atexit([] { FcFini(); });
    return true;
  }();
  (void)routed;
}

// A page is rendered in bands of about this many bytes, so that it is
// never held whole beside the bitmap it is drawn into.
constexpr size_t kBandBytes = size_t{8} << 20;

// Rows of a w-pixel-wide page in one band: the drawing copy and the agent
// that receives its rows must agree on it.
int bandRows(int w) {
  return static_cast<int>(std::max<size_t>(1, kBandBytes / (static_cast<size_t>(w) * 4)));
}

// Page rotation to an EXIF-style orientation code.
int orientationOf(const poppler::page &page) {
  switch (page.orientation()) {
    case poppler::page::landscape: return 8;    // 90
    case poppler::page::upside_down: return 3;  // 180
    case poppler::page::seascape: return 6;     // 270
    default: return 1;
  }
}

// The page of a document, or null with the fetch error set.
std::unique_ptr<poppler::page> fetchPage(const poppler::document &document, int pageNumber, TRErrorObject *error) {
  std::unique_ptr<poppler::page> page;
  // A document locked by a password cannot give its pages.
  if (pageNumber >= 1 && !document.is_locked()) page.reset(document.create_page(pageNumber - 1));
  if (!page)
    TRSetError(error, document.is_locked() || document.is_encrypted() ? "Encrypted PDF document" : "PDF page not found");
  return page;
}

// Draws `page` at `scale` (1: 72 dots an inch), w x h pixels, and writes
// its rows of native 32-bit ARGB words, packed, to `out`. True when every
// band was drawn and written.
bool renderPage(poppler::page &page, double scale, int w, int h, int out) {
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing |
                            poppler::page_renderer::text_hinting);
  renderer.set_image_format(poppler::image::format_argb32);
  size_t stride = static_cast<size_t>(w) * 4;
  int band = bandRows(w);
  for (int top = 0; top < h; top += band) {
    int rows = std::min(band, h - top);
    poppler::image rendered = renderer.render_page(&page, 72.0 * scale, 72.0 * scale, 0, top, w, rows);
    if (!rendered.is_valid() || rendered.format() != poppler::image::format_argb32 || rendered.width() != w ||
        rendered.height() != rows)
      return false;
    for (int r = 0; r < rows; ++r)
      if (!TRWriteAll(out, rendered.const_data() + static_cast<size_t>(r) * static_cast<size_t>(rendered.bytes_per_row()),
                      stride))
        return false;
  }
  return true;
}

// Reads the rows renderPage writes, a band at a time, into `context` at
// (x, y). True when all h rows came.
bool receivePage(int in, int w, int h, TRBitmapContext &context, size_t x, size_t y) {
  size_t stride = static_cast<size_t>(w) * 4;
  auto band = static_cast<size_t>(bandRows(w));
  std::vector<uint8_t> rows(std::min(band, static_cast<size_t>(h)) * stride);
  for (size_t top = 0; top < static_cast<size_t>(h);) {
    size_t n = std::min(band, static_cast<size_t>(h) - top);
    if (!TRReadAll(in, rows.data(), n * stride)) return false;
    context.drawNativeARGB(rows.data(), static_cast<size_t>(w), n, stride, x, y + top);
    top += n;
  }
  return true;
}

// Processor time a page may take to draw: 0.9 s, so that a thumbnail of a
// small file stays within a second on a machine that is not busy with
// other work; 100 ms for each megapixel asked for, which leaves room for
// large renderings on a machine that shares its processors; and 2 s for
// each megabyte of the file past the first, since a large file may hold a
// page of large pictures or much drawing. Never more than 20 s, so that the
// fence (and not the server's limit on a request) ends a page that takes
// longer, and the agent lives on.
std::chrono::milliseconds pageAllowance(uint64_t fileSize, int w, int h) {
  double megapixels = static_cast<double>(w) * h / 1e6;
  double largeMegabytes = static_cast<double>(fileSize - std::min(fileSize, trovia::img::kSmallFileBytes)) / 1048576.0;
  double ms = 900 + megapixels * 100 + largeMegabytes * 2000;
  return std::chrono::milliseconds(static_cast<long long>(std::min(ms, 20000.0)));
}

// Address space the drawing copy may add to the agent's: the bands it
// draws into and the renderer's own memory for fonts, paths and decoded
// pictures, which grows with what the file holds.
size_t pageMemory(uint64_t fileSize) {
  constexpr uint64_t kBase = uint64_t{1} << 30;
  constexpr uint64_t kMost = uint64_t{8} << 30;
  return static_cast<size_t>(std::min(kMost, kBase + std::min(fileSize, kMost) * 16));
}

}  // namespace

std::unique_ptr<poppler::document> pdf_open(const std::string *path, int pageNumber, int *pageCount,
                                            TRErrorObject *error, uint64_t *fileSize) {
  if (!path || path->empty() || !TRCreateURL(path, false)) {
    TRSetError(error, "Error creating URL for path: %s", path ? path->c_str() : "(null)");
    return nullptr;
  }
  routePopplerMessages();
  // Only regular files are read: a pipe would block and a device may act
  // when opened. The reader opens the checked file through its handle.
  std::unique_ptr<poppler::document> document;
  if (std::optional<TRRegularFile> file = TRRegularFile::open(*path)) {
    document.reset(poppler::document::load_from_file(file->readPath()));
    if (fileSize) *fileSize = static_cast<uint64_t>(file->status().st_size);
  }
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
  int pageNumber = static_cast<int>(std::clamp<int64_t>(int64_t{index} + 1, INT32_MIN, INT32_MAX));
  int count = 0;
  std::unique_ptr<poppler::document> document = pdf_open(path, pageNumber, &count, error);
  if (!document) return false;
  std::unique_ptr<poppler::page> page = fetchPage(*document, pageNumber, error);
  if (!page) return false;

  reply.set(id_mtype, TRValue(TRMediaTypeValue(TRMediaType::PDF)));
  poppler::rectf box = page->page_rect(poppler::crop_box);
  int width = static_cast<int>(std::trunc(box.width()));
  int height = static_cast<int>(std::trunc(box.height()));
  int orientation = orientationOf(*page);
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
  uint64_t fileSize = 0;
  std::unique_ptr<poppler::document> document = pdf_open(&request.spath, pageNumber, &count, error, &fileSize);
  if (!document) return false;
  std::unique_ptr<poppler::page> page = fetchPage(*document, pageNumber, error);
  if (!page) return false;

  if (request.width <= 0 || request.height <= 0 ||
      !TRBitmapSizeAllowed(static_cast<size_t>(request.width), static_cast<size_t>(request.height)))
    return TRSetError(error, "Error creating CG context");

  // Fit the crop box, as displayed (turned by the page's rotation), into the
  // bitmap with its aspect ratio kept, enlarging small pages too, and centre
  // it. The renderer clips to the crop box and turns the page itself.
  poppler::rectf box = page->page_rect(poppler::crop_box);
  double pw = box.width(), ph = box.height();
  if (orientationOf(*page) > 4) std::swap(pw, ph);
  TRImageRef image;
  if (pw > 0 && ph > 0) {
    double scale = std::min(request.width / pw, request.height / ph);
    int w = std::clamp(static_cast<int>(std::lround(pw * scale)), 1, request.width);
    int h = std::clamp(static_cast<int>(std::lround(ph * scale)), 1, request.height);
    // The page is drawn in a fenced copy of the agent, held to the
    // processor time and memory the request may take. The bitmap is made
    // once the copy runs, so that the copy does not share (and this process
    // then copy on writing) its pages.
    std::unique_ptr<TRBitmapContext> context;
    std::chrono::milliseconds allowance = pageAllowance(fileSize, w, h);
    TRFenceResult result = TRRunFenced(
        [&](int out) { return renderPage(*page, scale, w, h, out); },
        [&](int in) {
          context = TRCreateBitmapContext(static_cast<size_t>(request.width), static_cast<size_t>(request.height));
          return context && receivePage(in, w, h, *context, (context->width() - static_cast<size_t>(w)) / 2,
                                        (context->height() - static_cast<size_t>(h)) / 2);
        },
        TRFenceLimits{allowance, pageMemory(fileSize)});
    if (result == TRFenceResult::OverTime) {
      TRDbg("PDF page of a %llu-byte file took more than %lld ms of processor time",
            static_cast<unsigned long long>(fileSize), static_cast<long long>(allowance.count()));
      return TRSetError(error, "PDF page takes too long to draw");
    }
    if (result == TRFenceResult::Done) image = context->createImage();
  }
  document.reset();
  if (!image) return TRSetError(error, "CGBitmapContextCreateImage() error");
  return TRSaveImage(*image, &request.tpath, kTRTypeJPEG, -1, error);
}
