// Small header readers for facts the image library does not report: the
// palette flag of BMP, TIFF and ICO images and the directory of ICO files.
// They read outside input through a bounded random-access reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// Reads exactly `n` bytes at `offset`; false when they are not all there.
using TRByteReader = std::function<bool(uint64_t offset, void *buf, size_t n)>;

enum class TRContainer { Other, BMP, ICO, TIFF };

// The container kind from the first bytes of a file.
TRContainer TRSniffContainer(const uint8_t *head, size_t n);

// True when a BMP stores palette indexes (8 bits per pixel or fewer).
std::optional<bool> TRBmpIsIndexed(const TRByteReader &read);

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
