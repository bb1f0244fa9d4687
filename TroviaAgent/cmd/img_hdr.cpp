/*
 * Reads just enough of BMP, TIFF and ICO headers to tell palette images apart and to list the
 * images of an ICO file. TRSniffContainer picks the format from the first bytes, and the caller
 * then runs the matching reader on a TRByteReader. A reader gives up with an empty optional when a
 * read falls short or a checked field makes no sense, so empty means unknown, not false.
 */
#include "img_hdr.h"

#include <cstring>

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kMaxTiffPages = 65536;
constexpr uint16_t kMaxIcoImages = 1024;
constexpr uint16_t kTiffPhotometric = 262;
constexpr uint16_t kPhotometricPalette = 3;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[0]) << 24;
}

// Classic TIFF (not BigTIFF) in either byte order.
struct TiffReader {
  // Held by reference, so a TiffReader must not outlive the reader it was made from.
  const TRByteReader &read;
  bool big = false;
  uint16_t u16(const uint8_t *p) const { return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : le16(p); }
  uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
};

}  // namespace

TRContainer TRSniffContainer(const uint8_t *head, size_t n) {
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return TRContainer::BMP;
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
  // A bit count of 0 says nothing about a palette, so the answer stays unknown.
  if (size < 12 || bits == 0) return std::nullopt;
  return bits <= 8;
}

std::optional<bool> TRTiffIsIndexed(const TRByteReader &read, size_t page) {
  uint8_t hdr[8];
  if (!read(0, hdr, sizeof hdr)) return std::nullopt;
  TiffReader t{read, hdr[0] == 'M'};
  if (t.u16(hdr + 2) != 42) return std::nullopt;
  uint32_t ifd = t.u32(hdr + 4);
  for (size_t p = 0; ifd != 0 && p < kMaxTiffPages; ++p) {
    uint8_t cnt[2];
    if (!read(ifd, cnt, 2)) return std::nullopt;
    uint16_t entries = t.u16(cnt);
    if (p == page) {
      for (uint16_t i = 0; i < entries; ++i) {
        uint8_t e[12];
        // Entries of 12 bytes follow the 2-byte count: with a directory at 8, entry 3 starts at 8
        // + 2 + 36 = 46. The sum is made in 64 bits, as an offset near 4 GiB would wrap in 32.
        if (!read(uint64_t{ifd} + 2 + 12u * i, e, sizeof e)) return std::nullopt;
        // A 16-bit value sits at the start of the 4-byte value field in either byte order, hence e
        // + 8.
        if (t.u16(e) == kTiffPhotometric) return t.u16(e + 8) == kPhotometricPalette;
      }
      return false;
    }
    uint8_t next[4];
    if (!read(uint64_t{ifd} + 2 + 12u * entries, next, 4)) return std::nullopt;
    uint32_t following = t.u32(next);
    // Growing offsets guarantee that the walk ends. The 0 that closes the chain is caught here as
    // well, so a page past the last one is unknown.
    if (following <= ifd) return std::nullopt;  // a loop or a step back: damaged
    ifd = following;
  }
  return std::nullopt;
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
    // One byte cannot hold 256, so the directory writes it as 0.
    entry.width = e[0] ? e[0] : 256;
    entry.height = e[1] ? e[1] : 256;
    uint32_t offset = le32(e + 12);
    // The image itself is either a PNG file or a BMP info header (whose
    // height counts the mask too).
    uint8_t img[26];
    // 26 bytes reach just past the PNG colour type at offset 25, where 3 means palette.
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
