// Small header readers for facts the image library does not report or
// reports only after decoding: the palette flag of BMP, TIFF and ICO
// images, the directory of ICO files, the stored bit depth of PNG and TIFF
// images, and the whole description of BMP, PSD, PCX and TGA images (whose
// reader would decode every pixel to give it). They read outside input
// through a bounded random-access reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// Reads exactly `n` bytes at `offset`; false when they are not all there.
using TRByteReader = std::function<bool(uint64_t offset, void *buf, size_t n)>;

enum class TRContainer { Other, BMP, ICO, TIFF, PNG, PSD, PCX, TGA };

// The container kind from the first bytes of a file. TGA files have no
// signature: they are only recognised by TRTgaFacts under their suffix.
TRContainer TRSniffContainer(const uint8_t *head, size_t n);

enum class TRColorModel { Unknown, Gray, RGB, CMYK, Lab };

// What a header alone says about its image.
struct TRHeaderFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;  // bits per component as stored; 0 when unknown
  TRColorModel model = TRColorModel::Unknown;
  bool indexed = false;
};

// The facts of a BMP, PSD, PCX or TGA image; null when the header is
// damaged or the file too short for it.
std::optional<TRHeaderFacts> TRBmpFacts(const TRByteReader &read);
std::optional<TRHeaderFacts> TRPsdFacts(const TRByteReader &read);
std::optional<TRHeaderFacts> TRPcxFacts(const TRByteReader &read);
std::optional<TRHeaderFacts> TRTgaFacts(const TRByteReader &read);

// The stored bits per sample of a grey or true-colour PNG (1, 2, 4, 8 or
// 16); null for palette images, whose entries are 8-bit colours.
std::optional<int> TRPngDepth(const TRByteReader &read);
// The stored bits per sample of page `page` of a TIFF file; null for
// palette images and when the tag is missing.
std::optional<int> TRTiffDepth(const TRByteReader &read, size_t page);

// True when a PNG is interlaced (its reader then holds the whole image).
std::optional<bool> TRPngInterlaced(const TRByteReader &read);
// The rows of page `page` of a TIFF file that are decoded together (a tile
// or a strip); null when the directory is damaged. A page without either
// tag is one strip of all its rows.
std::optional<uint32_t> TRTiffRowsAtOnce(const TRByteReader &read, size_t page);

// How a WebP file is coded: a plain lossy picture is decoded at the size
// asked for; lossless, extended (alpha, metadata) and animated files hold
// whole frames while they decode.
enum class TRWebpKind { Lossy, Lossless, Extended, Animated };
std::optional<TRWebpKind> TRWebpKindOf(const TRByteReader &read);

// True when a BMP stores palette indexes (8 bits per pixel or fewer).
std::optional<bool> TRBmpIsIndexed(const TRByteReader &read);

// The sides of a DNG's raw picture as a raw converter gives it (its
// default crop, else the whole raw image), stored way up; null for a TIFF
// that is not a DNG or has no raw image in its first directory or its
// sub-directories. The first directory of a DNG is usually a small
// rendered preview, which is what the TIFF reader decodes.
struct TRSides {
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<TRSides> TRDngRawSides(const TRByteReader &read);

// The photometric interpretation of page `page` of a TIFF file (2 RGB,
// 32803 a colour filter array, 34892 linear raw); null when missing.
std::optional<uint16_t> TRTiffPhotometric(const TRByteReader &read, size_t page);

// True when page `page` (from 0) of a TIFF file is palette colour.
std::optional<bool> TRTiffIsIndexed(const TRByteReader &read, size_t page);

struct TRIcoEntry {
  uint32_t width = 0;
  uint32_t height = 0;
  bool indexed = false;
};
// The images of an ICO or CUR file, in file order; null when the directory
// is damaged.
std::optional<std::vector<TRIcoEntry>> TRIcoEntries(const TRByteReader &read);
