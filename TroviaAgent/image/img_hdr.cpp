#include "image/img_hdr.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kMaxTiffPages = 65536;
constexpr uint16_t kMaxIcoImages = 1024;
constexpr uint16_t kTiffBitsPerSample = 258;
constexpr uint16_t kTiffPhotometric = 262;
constexpr uint16_t kTiffRowsPerStrip = 278;
constexpr uint16_t kTiffTileLength = 323;
constexpr uint16_t kTiffNewSubfileType = 254;
constexpr uint16_t kTiffImageWidth = 256;
constexpr uint16_t kTiffImageLength = 257;
constexpr uint16_t kTiffSubIfds = 330;
constexpr uint16_t kDngVersion = 50706;
constexpr uint16_t kDngDefaultCropSize = 50720;
constexpr size_t kMaxSubIfds = 16;
constexpr uint16_t kTiffShort = 3;
constexpr uint16_t kTiffLong = 4;
constexpr uint16_t kTiffRational = 5;
constexpr uint16_t kTiffIfd = 13;
constexpr uint16_t kPhotometricPalette = 3;
constexpr uint8_t kPngPalette = 3;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[0]) << 24;
}

// Classic TIFF (not BigTIFF) in either byte order.
struct TiffReader {
  const TRByteReader &read;
  bool big = false;
  uint16_t u16(const uint8_t *p) const { return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : le16(p); }
  uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
};

}  // namespace

TRContainer TRSniffContainer(const uint8_t *head, size_t n) {
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return TRContainer::BMP;
  if (n >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) return TRContainer::PNG;
  if (n >= 4 && std::memcmp(head, "8BPS", 4) == 0) return TRContainer::PSD;
  if (n >= 3 && head[0] == 0x0A && head[1] <= 5 && head[2] <= 1) return TRContainer::PCX;
  if (n >= 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0)
    return TRContainer::ICO;
  if (n >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                 (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)))
    return TRContainer::TIFF;
  return TRContainer::Other;
}

std::optional<bool> TRBmpIsIndexed(const TRByteReader &read) {
  // File header (14 bytes), then the info header: its size, and for the
  // common headers (40 bytes or more) the bit count at offset 14; the old
  // 12-byte core header has it at offset 10.
  uint8_t info[16];
  if (!read(14, info, sizeof info)) return std::nullopt;
  uint32_t size = le32(info);
  uint16_t bits = size == 12 ? le16(info + 10) : le16(info + 14);
  if (size < 12 || bits == 0) return std::nullopt;
  return bits <= 8;
}

namespace {

// The entry of tag `tag` in the directory of page `page`: its 12 bytes, or
// an empty array when the page has no such tag; null when the file is
// damaged or has fewer pages.
std::optional<std::vector<uint8_t>> tiffEntry(const TiffReader &t, size_t page, uint16_t tag) {
  uint8_t hdr[8];
  if (!t.read(0, hdr, sizeof hdr) || t.u16(hdr + 2) != 42) return std::nullopt;
  uint32_t ifd = t.u32(hdr + 4);
  for (size_t p = 0; ifd != 0 && p < kMaxTiffPages; ++p) {
    uint8_t cnt[2];
    if (!t.read(ifd, cnt, 2)) return std::nullopt;
    uint16_t entries = t.u16(cnt);
    if (p == page) {
      for (uint16_t i = 0; i < entries; ++i) {
        std::vector<uint8_t> e(12);
        if (!t.read(uint64_t{ifd} + 2 + 12u * i, e.data(), e.size())) return std::nullopt;
        if (t.u16(e.data()) == tag) return e;
      }
      return std::vector<uint8_t>{};
    }
    uint8_t next[4];
    if (!t.read(uint64_t{ifd} + 2 + 12u * entries, next, 4)) return std::nullopt;
    uint32_t following = t.u32(next);
    if (following <= ifd) return std::nullopt;  // a loop or a step back: damaged
    ifd = following;
  }
  return std::nullopt;
}

// The entries of the directory at `ifd` with any of `tags`, by tag; null
// when the directory cannot be read.
std::optional<std::vector<std::vector<uint8_t>>> tiffEntriesAt(const TiffReader &t, uint32_t ifd,
                                                              std::initializer_list<uint16_t> tags) {
  uint8_t cnt[2];
  if (ifd == 0 || !t.read(ifd, cnt, 2)) return std::nullopt;
  std::vector<std::vector<uint8_t>> found(tags.size());
  for (uint16_t i = 0, entries = t.u16(cnt); i < entries; ++i) {
    std::vector<uint8_t> e(12);
    if (!t.read(uint64_t{ifd} + 2 + 12u * i, e.data(), e.size())) return std::nullopt;
    size_t k = 0;
    for (uint16_t tag : tags) {
      if (t.u16(e.data()) == tag) found[k] = e;
      ++k;
    }
  }
  return found;
}

// Value `i` of a SHORT, LONG, IFD or RATIONAL (rounded down) entry.
std::optional<uint32_t> tiffValue(const TiffReader &t, const std::vector<uint8_t> &e, uint32_t i) {
  if (e.size() != 12) return std::nullopt;
  uint16_t type = t.u16(e.data() + 2);
  uint32_t count = t.u32(e.data() + 4);
  if (i >= count) return std::nullopt;
  size_t size = type == kTiffShort ? 2 : type == kTiffLong || type == kTiffIfd ? 4 : type == kTiffRational ? 8 : 0;
  if (size == 0) return std::nullopt;
  uint8_t value[8];
  if (uint64_t{count} * size <= 4)
    std::memcpy(value, e.data() + 8 + i * size, size);
  else if (!t.read(uint64_t{t.u32(e.data() + 8)} + uint64_t{i} * size, value, size))
    return std::nullopt;
  if (type == kTiffShort) return t.u16(value);
  if (type != kTiffRational) return t.u32(value);
  uint32_t den = t.u32(value + 4);
  if (den == 0) return std::nullopt;
  return t.u32(value) / den;
}

TiffReader tiffReader(const TRByteReader &read) {
  uint8_t order = 0;
  read(0, &order, 1);
  return TiffReader{read, order == 'M'};
}

}  // namespace

std::optional<TRSides> TRDngRawSides(const TRByteReader &read) {
  TiffReader t = tiffReader(read);
  uint8_t hdr[8];
  if (!read(0, hdr, sizeof hdr) || t.u16(hdr + 2) != 42) return std::nullopt;
  uint32_t first = t.u32(hdr + 4);
  auto top = tiffEntriesAt(t, first, {kDngVersion, kTiffSubIfds});
  if (!top || (*top)[0].empty()) return std::nullopt;
  // The raw image is the full-resolution one (new subfile type 0): the
  // first directory itself or one of its sub-directories.
  std::vector<uint32_t> dirs = {first};
  for (uint32_t i = 0; i < kMaxSubIfds; ++i) {
    auto sub = tiffValue(t, (*top)[1], i);
    if (!sub) break;
    dirs.push_back(*sub);
  }
  for (uint32_t dir : dirs) {
    auto e = tiffEntriesAt(t, dir, {kTiffNewSubfileType, kTiffImageWidth, kTiffImageLength, kDngDefaultCropSize});
    if (!e || tiffValue(t, (*e)[0], 0).value_or(0) != 0) continue;
    auto w = tiffValue(t, (*e)[3], 0), h = tiffValue(t, (*e)[3], 1);
    if (!w || !h || *w == 0 || *h == 0) w = tiffValue(t, (*e)[1], 0), h = tiffValue(t, (*e)[2], 0);
    if (w && h && *w > 0 && *h > 0) return TRSides{*w, *h};
  }
  return std::nullopt;
}

std::optional<bool> TRTiffIsIndexed(const TRByteReader &read, size_t page) {
  TiffReader t = tiffReader(read);
  auto entry = tiffEntry(t, page, kTiffPhotometric);
  if (!entry) return std::nullopt;
  return !entry->empty() && t.u16(entry->data() + 8) == kPhotometricPalette;
}

std::optional<uint16_t> TRTiffPhotometric(const TRByteReader &read, size_t page) {
  TiffReader t = tiffReader(read);
  auto entry = tiffEntry(t, page, kTiffPhotometric);
  if (!entry || entry->empty()) return std::nullopt;
  return t.u16(entry->data() + 8);
}

std::optional<int> TRTiffDepth(const TRByteReader &read, size_t page) {
  if (TRTiffIsIndexed(read, page).value_or(true)) return std::nullopt;
  TiffReader t = tiffReader(read);
  auto entry = tiffEntry(t, page, kTiffBitsPerSample);
  if (!entry || entry->empty()) return std::nullopt;
  // SHORT values: up to two fit in the entry itself, more lie at its
  // offset; every sample has the same depth in the images read here.
  uint32_t count = t.u32(entry->data() + 4);
  uint8_t value[2];
  if (count == 0) return std::nullopt;
  if (count <= 2)
    std::memcpy(value, entry->data() + 8, 2);
  else if (!read(t.u32(entry->data() + 8), value, 2))
    return std::nullopt;
  int bits = t.u16(value);
  if (bits < 1 || bits > 64) return std::nullopt;
  return bits;
}

std::optional<uint32_t> TRTiffRowsAtOnce(const TRByteReader &read, size_t page) {
  TiffReader t = tiffReader(read);
  for (uint16_t tag : {kTiffTileLength, kTiffRowsPerStrip}) {
    auto entry = tiffEntry(t, page, tag);
    if (!entry) return std::nullopt;
    if (entry->empty()) continue;
    uint16_t type = t.u16(entry->data() + 2);
    uint32_t rows = type == kTiffShort ? t.u16(entry->data() + 8) : type == kTiffLong ? t.u32(entry->data() + 8) : 0;
    if (rows == 0) return std::nullopt;
    return rows;
  }
  return UINT32_MAX;
}

std::optional<bool> TRPngInterlaced(const TRByteReader &read) {
  uint8_t h[29];
  if (!read(0, h, sizeof h) || std::memcmp(h, kPngSignature, sizeof kPngSignature) != 0 ||
      std::memcmp(h + 12, "IHDR", 4) != 0)
    return std::nullopt;
  return h[28] != 0;
}

std::optional<TRWebpKind> TRWebpKindOf(const TRByteReader &read) {
  // RIFF, size, WEBP, then the first chunk; an extended file's flags
  // follow its chunk header.
  uint8_t h[21];
  if (!read(0, h, sizeof h) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0)
    return std::nullopt;
  if (std::memcmp(h + 12, "VP8 ", 4) == 0) return TRWebpKind::Lossy;
  if (std::memcmp(h + 12, "VP8L", 4) == 0) return TRWebpKind::Lossless;
  if (std::memcmp(h + 12, "VP8X", 4) == 0) return (h[20] & 0x02) ? TRWebpKind::Animated : TRWebpKind::Extended;
  return std::nullopt;
}

std::optional<int> TRPngDepth(const TRByteReader &read) {
  uint8_t h[26];
  if (!read(0, h, sizeof h) || std::memcmp(h, kPngSignature, sizeof kPngSignature) != 0 ||
      std::memcmp(h + 12, "IHDR", 4) != 0)
    return std::nullopt;
  int bits = h[24];
  if (h[25] == kPngPalette || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)) return std::nullopt;
  return bits;
}

std::optional<TRHeaderFacts> TRBmpFacts(const TRByteReader &read) {
  // File header (14 bytes), then the info header: the old 12-byte core
  // header has 16-bit sides, every later one 32-bit signed sides (a
  // negative height: rows stored top down).
  uint8_t h[14 + 16];
  if (!read(0, h, sizeof h) || h[0] != 'B' || h[1] != 'M') return std::nullopt;
  const uint8_t *info = h + 14;
  uint32_t size = le32(info);
  TRHeaderFacts f;
  int bits;
  if (size == 12) {
    f.width = le16(info + 4);
    f.height = le16(info + 6);
    bits = le16(info + 10);
  } else if (size >= 40 && size <= 1024) {
    auto w = static_cast<int32_t>(le32(info + 4)), ht = static_cast<int32_t>(le32(info + 8));
    if (w <= 0 || ht == 0 || ht == INT32_MIN) return std::nullopt;
    f.width = static_cast<uint32_t>(w);
    f.height = static_cast<uint32_t>(ht < 0 ? -ht : ht);
    bits = le16(info + 14);
  } else {
    return std::nullopt;
  }
  if (f.width == 0 || f.height == 0) return std::nullopt;
  switch (bits) {
    case 1: case 2: case 4: case 8: f.indexed = true; break;
    case 16: case 24: case 32: break;
    default: return std::nullopt;
  }
  // Palette entries and packed pixels alike are drawn as 8-bit RGB.
  f.depth = 8;
  f.model = TRColorModel::RGB;
  return f;
}

std::optional<TRHeaderFacts> TRPsdFacts(const TRByteReader &read) {
  // "8BPS", version 1 (PSD) or 2 (PSB), 6 reserved bytes, channels, then
  // height, width, bits per channel and colour mode, all big-endian.
  uint8_t h[26];
  if (!read(0, h, sizeof h) || std::memcmp(h, "8BPS", 4) != 0) return std::nullopt;
  uint16_t version = be16(h + 4);
  if (version != 1 && version != 2) return std::nullopt;
  TRHeaderFacts f;
  f.height = be32(h + 14);
  f.width = be32(h + 18);
  f.depth = be16(h + 22);
  uint16_t channels = be16(h + 12);
  if (f.width == 0 || f.height == 0 || channels == 0 || channels > 56) return std::nullopt;
  if (f.depth != 1 && f.depth != 8 && f.depth != 16 && f.depth != 32) return std::nullopt;
  switch (be16(h + 24)) {
    case 0:                                           // bitmap
    case 1:                                           // greyscale
    case 8: f.model = TRColorModel::Gray; break;      // duotone
    case 2: f.model = TRColorModel::RGB; f.indexed = true; break;
    case 3: f.model = TRColorModel::RGB; break;
    case 4: f.model = TRColorModel::CMYK; break;
    case 9: f.model = TRColorModel::Lab; break;
    case 7: break;                                    // multichannel: no model
    default: return std::nullopt;
  }
  return f;
}

std::optional<TRHeaderFacts> TRPcxFacts(const TRByteReader &read) {
  // Maker 0x0A, version, encoding, bits per pixel and plane, the window
  // xmin ymin xmax ymax, and at 65 the plane count.
  uint8_t h[66];
  if (!read(0, h, sizeof h) || h[0] != 0x0A) return std::nullopt;
  uint8_t version = h[1], encoding = h[2], bits = h[3], planes = h[65];
  if ((version != 0 && version != 2 && version != 3 && version != 4 && version != 5) || encoding > 1) return std::nullopt;
  uint16_t x0 = le16(h + 4), y0 = le16(h + 6), x1 = le16(h + 8), y1 = le16(h + 10);
  if (x1 < x0 || y1 < y0) return std::nullopt;
  TRHeaderFacts f;
  f.width = uint32_t{x1} - x0 + 1;
  f.height = uint32_t{y1} - y0 + 1;
  f.depth = 8;
  f.model = TRColorModel::RGB;
  if (bits == 8 && (planes == 3 || planes == 4)) return f;
  if ((bits == 1 || bits == 2 || bits == 4 || bits == 8) && (planes == 1 || (bits == 1 && planes <= 4))) {
    f.indexed = true;
    return f;
  }
  return std::nullopt;
}

std::optional<TRHeaderFacts> TRTgaFacts(const TRByteReader &read) {
  // ID length, colour map type, image type, the colour map (first entry,
  // length, entry size), the origin, width, height, pixel depth and the
  // descriptor, all little-endian.
  uint8_t h[18];
  if (!read(0, h, sizeof h)) return std::nullopt;
  uint8_t mapType = h[1], type = h[2], mapEntryBits = h[7], pixelBits = h[16];
  TRHeaderFacts f;
  f.width = le16(h + 12);
  f.height = le16(h + 14);
  if (f.width == 0 || f.height == 0 || mapType > 1) return std::nullopt;
  f.depth = 8;
  switch (type) {
    case 1:
    case 9:  // colour-mapped
      if (mapType != 1 || le16(h + 5) == 0 || (pixelBits != 8 && pixelBits != 16)) return std::nullopt;
      if (mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32) return std::nullopt;
      f.model = TRColorModel::RGB;
      f.indexed = true;
      return f;
    case 2:
    case 10:  // true colour
      if (pixelBits != 15 && pixelBits != 16 && pixelBits != 24 && pixelBits != 32) return std::nullopt;
      f.model = TRColorModel::RGB;
      return f;
    case 3:
    case 11:  // greyscale
      if (pixelBits != 8 && pixelBits != 16) return std::nullopt;
      f.model = TRColorModel::Gray;
      return f;
    default: return std::nullopt;
  }
}

std::optional<std::vector<TRIcoEntry>> TRIcoEntries(const TRByteReader &read) {
  uint8_t hdr[6];
  if (!read(0, hdr, sizeof hdr)) return std::nullopt;
  uint16_t n = le16(hdr + 4);
  if (n == 0 || n > kMaxIcoImages) return std::nullopt;
  std::vector<TRIcoEntry> out;
  out.reserve(n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[16];
    if (!read(6 + 16u * i, e, sizeof e)) return std::nullopt;
    TRIcoEntry entry;
    entry.width = e[0] ? e[0] : 256;
    entry.height = e[1] ? e[1] : 256;
    uint32_t offset = le32(e + 12);
    // The image itself is either a PNG file or a BMP info header (whose
    // height counts the mask too).
    uint8_t img[26];
    if (!read(offset, img, sizeof img)) return std::nullopt;
    if (std::memcmp(img, kPngSignature, sizeof kPngSignature) == 0) {
      if (std::memcmp(img + 12, "IHDR", 4) != 0) return std::nullopt;
      entry.width = be32(img + 16);
      entry.height = be32(img + 20);
      entry.indexed = img[25] == 3;
    } else {
      uint32_t size = le32(img);
      if (size < 40) return std::nullopt;
      uint16_t bits = le16(img + 14);
      entry.indexed = bits != 0 && bits <= 8;
    }
    if (entry.width == 0 || entry.height == 0) return std::nullopt;
    out.push_back(entry);
  }
  return out;
}
