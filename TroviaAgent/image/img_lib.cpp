// Starting the image library, routing its messages, colour values and the
// list of readable formats.
#include <string_view>

#include "image/img_priv.h"
#include "image/img_lib.h"
#include "image/img_source.h"
#include "trovia/trlog.h"

using vips::VImage;

size_t TRImageGetWidth(const TRImage &image) { return static_cast<size_t>(image.image.width()); }
size_t TRImageGetHeight(const TRImage &image) { return static_cast<size_t>(image.image.height()); }

namespace trovia::img {
namespace {

std::string &warning() {
  static std::string text;
  return text;
}

// Library messages are diagnostics: they go to the log (standard error),
// never to standard output, which carries only replies.
void logLibraryMessage(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    TRErr("%s: %s", domain ? domain : "", message);
  else
    TRDbg("%s: %s", domain ? domain : "", message);
  if (level & G_LOG_LEVEL_WARNING) warning() = message ? message : "";
}

}  // namespace

std::string takeLibraryError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

const std::string &lastLibraryWarning() { return warning(); }
void clearLibraryWarning() { warning().clear(); }

VImage withoutFloat(VImage image) {
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return image;
    default: break;
  }
  if (image.interpretation() == VIPS_INTERPRETATION_LAB) return image.colourspace(VIPS_INTERPRETATION_LABS);
  if (image.interpretation() == VIPS_INTERPRETATION_scRGB || image.interpretation() == VIPS_INTERPRETATION_XYZ)
    return image.colourspace(VIPS_INTERPRETATION_sRGB);
  return image.cast(VIPS_FORMAT_UCHAR);
}

}  // namespace trovia::img

bool TRMediaInit() {
  static const bool started = [] {
    // The decoders' own limits, below the request's budget: libjpeg's
    // (the coefficients of progressive files, for the image library and
    // the PDF renderer alike) and ImageMagick's pixel cache, which must
    // never spill to disk.
    g_setenv("JPEGMEM", "300m", TRUE);
    g_setenv("MAGICK_MEMORY_LIMIT", "256MiB", TRUE);
    g_setenv("MAGICK_MAP_LIMIT", "256MiB", TRUE);
    g_setenv("MAGICK_DISK_LIMIT", "0", TRUE);
    g_setenv("MAGICK_AREA_LIMIT", "32MP", TRUE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      trovia::img::logLibraryMessage, nullptr);
    if (VIPS_INIT("TroviaAgent") != 0) {
      TRErr("Image library failed to start: %s", trovia::img::takeLibraryError().c_str());
      return false;
    }
    // No operation cache: a file may change between two requests for the
    // same path, and decoded images are not to be kept.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // One worker thread unless the environment asks for more: a thumbnail
    // is made sooner by one thread than by threads started for each image,
    // the server runs an agent per core, and with four or more workers the
    // library reported a file that ends early as a whole picture (its lost
    // part drawn grey) rather than as the error it is.
    if (!g_getenv("VIPS_CONCURRENCY")) vips_concurrency_set(1);
    return true;
  }();
  return started;
}

std::vector<std::vector<std::string>> TRImageReaderSuffixes() {
  std::vector<std::vector<std::string>> out;
  if (!TRMediaInit()) return out;
  vips_foreign_map(
      "VipsForeignLoad",
      [](void *klass, void *a, void *) -> void * {
        auto *cls = static_cast<VipsForeignClass *>(klass);
        auto *list = static_cast<std::vector<std::vector<std::string>> *>(a);
        // Only the file loaders: the buffer and source variants repeat them.
        const char *nick = VIPS_OBJECT_CLASS(cls)->nickname;
        std::string_view name(nick ? nick : "");
        if (name.ends_with("_buffer") || name.ends_with("_source") || name.ends_with("_base")) return nullptr;
        std::vector<std::string> suffixes;
        for (const char **s = cls->suffs; s && *s; ++s) suffixes.emplace_back(*s);
        if (!suffixes.empty()) list->push_back(std::move(suffixes));
        return nullptr;
      },
      &out, nullptr);
  // The ImageMagick loader lists no suffixes; these are the formats it is
  // the reader for here.
  if (vips_type_find("VipsOperation", "magickload") != 0) {
    for (const char *s : {".bmp", ".ico", ".tga", ".psd", ".pcx"}) out.push_back({s});
  }
  return out;
}
