// The binary property-list reader ("bplist00"). The file is outside input:
// every offset, count and reference is checked against the object area
// before it is used, nesting is bounded, reference cycles are refused, and
// the values produced are bounded by the file's size, so shared containers
// cannot expand into an exponential tree.
//
// Layout: the 8-byte header, the objects, the offset table (one offset per
// object, each offsetIntSize bytes) and a 32-byte trailer: 6 unused bytes,
// offsetIntSize, objectRefSize, then the object count, the top object and
// the offset table's offset as 64-bit big-endian numbers.
#include <cmath>
#include <cstring>
#include <vector>

#include "plist/plist_cmd.h"

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

// Decodes one buffer. run() checks the trailer and sets the sizes and limits that the later reads
// rely on, then value() and container() call each other down from the top object. The first
// failure stores its message and passes false up through the callers. The bytes and the error
// string are borrowed and must outlive the reader.
class BinaryPlist {
 public:
  BinaryPlist(std::string_view bytes, std::string &error) : b_(bytes), error_(error) {}

  bool run(TRValue &out) {
    // The least size is 8 + 1 + 32 = 41 bytes; with fewer than 32, the subtraction for t would
    // wrap.
    if (b_.size() < kHeaderSize + 1 + kTrailerSize) return fail("binary property list is truncated");
    if (b_.substr(0, kHeaderSize) != "bplist00")
      return fail("unsupported binary property list version '" + TRPlistPrintable(b_.substr(6, 2)) + "'");
    const size_t t = b_.size() - kTrailerSize;
    offsetSize_ = byteAt(t + 6);
    refSize_ = byteAt(t + 7);
    const uint64_t numObjects = be(t + 8, 8);
    const uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    // This must come before the object count check, which divides by offsetSize_. Sizes up to 8
    // also keep a number read by be() within 64 bits.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return fail("binary property list has an invalid trailer");
    // The table may start at 9 at the earliest, leaving room for one object byte, and at t at the
    // latest, so that t - tableOffset_ cannot wrap.
    if (tableOffset_ < kHeaderSize + 1 || tableOffset_ > t)
      return fail("binary property list is truncated (offset table outside the file)");
    // Dividing avoids the overflow that numObjects * offsetSize_ could have: 100 table bytes with
    // 2-byte offsets allow 50 objects. It also bounds the size of onPath_ by the file.
    if (numObjects == 0 || numObjects > (t - tableOffset_) / offsetSize_)
      return fail("binary property list is truncated (object count exceeds the offset table)");
    if (top >= numObjects) return fail("binary property list's top object does not exist");
    numObjects_ = numObjects;
    onPath_.assign(numObjects, false);
    // A 1000-byte file may produce 1001 values; the next one fails.
    budget_ = b_.size() + 1;
    return value(top, 0, out);
  }

 private:
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  unsigned byteAt(uint64_t pos) const { return static_cast<unsigned char>(b_[pos]); }

  // An n-byte big-endian number at a position already checked.
  uint64_t be(uint64_t pos, unsigned n) const {
    uint64_t v = 0;
    // The bytes 01 02 give 0x0102, or 258. No bounds are checked here, and n must not exceed 8, or
    // the leading bytes would be shifted out.
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | byteAt(pos + i);
    return v;
  }

  // True when [start, start + len) lies inside the object area.
  bool inObjects(uint64_t start, uint64_t len) const { return start <= tableOffset_ && len <= tableOffset_ - start; }

  bool offsetOf(uint64_t object, uint64_t &offset) {
    // The object number must already be below numObjects_, which run() checks for the top object
    // and ref() for the others. A true result means that the marker byte at offset can be read.
    offset = be(tableOffset_ + object * offsetSize_, offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_)
      return fail("binary property list has an object offset outside the object area");
    return true;
  }

  // The element count of a marker and where the payload starts. A low
  // nibble of 15 means the count follows as an integer object.
  bool countOf(uint64_t offset, uint64_t &count, uint64_t &start) {
    unsigned low = byteAt(offset) & 0x0F;
    if (low != 0x0F) {
      count = low;
      start = offset + 1;
      return true;
    }
    if (!inObjects(offset + 1, 1)) return fail("binary property list is truncated");
    // The bytes 5F 11 01 00 mean a string whose count takes two bytes: n is 2, count is 256 and
    // the payload starts at offset + 4. Integers of 1, 2, 4 or 8 bytes are accepted.
    unsigned marker = byteAt(offset + 1);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return fail("binary property list has an invalid count");
    unsigned n = 1u << (marker & 0x0F);
    if (!inObjects(offset + 2, n)) return fail("binary property list is truncated");
    count = be(offset + 2, n);
    start = offset + 2 + n;
    return true;
  }

  // `count` references of refSize_ bytes at `start`, checked.
  bool refsFit(uint64_t start, uint64_t count) {
    // The start is compared first so that the subtraction cannot wrap, and the division avoids
    // overflow in count * refSize_.
    if (start > tableOffset_ || count > (tableOffset_ - start) / refSize_)
      return fail("binary property list is truncated (references outside the object area)");
    return true;
  }

  bool ref(uint64_t pos, uint64_t &object) {
    // The position must have passed refsFit(); here the object number alone is checked.
    object = be(pos, refSize_);
    if (object >= numObjects_) return fail("binary property list refers to an object that does not exist");
    return true;
  }

  static void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // For example, 0xE9 becomes the two bytes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // UTF-16 big-endian to UTF-8; an unpaired surrogate becomes U+FFFD.
  std::string utf16(uint64_t start, uint64_t units) const {
    std::string out;
    out.reserve(units);
    for (uint64_t i = 0; i < units; ++i) {
      uint32_t c = static_cast<uint32_t>(be(start + 2 * i, 2));
      // The last unit has no partner to look at, so a high surrogate there falls through to the
      // replacement.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
        uint32_t d = static_cast<uint32_t>(be(start + 2 * (i + 1), 2));
        if (d >= 0xDC00 && d <= 0xDFFF) {
          // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips
          // the low half just used.
          appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
          ++i;
          continue;
        }
      }
      // One unit alone is replaced: after a lone high surrogate, the next unit is still read as
      // its own character.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      appendUtf8(out, c);
    }
    return out;
  }

  // Single-byte strings are ASCII; any high byte is read as Latin-1 so the
  // result stays valid UTF-8.
  std::string latin1(uint64_t start, uint64_t len) const {
    std::string out;
    out.reserve(len);
    for (uint64_t i = 0; i < len; ++i) appendUtf8(out, byteAt(start + i));
    return out;
  }

  bool value(uint64_t object, int depth, TRValue &out) {
    // Decodings are counted, not objects: a string referred to from ten places adds ten, and
    // dictionary keys count too. This stops small files whose containers share children at many
    // levels.
    if (++produced_ > budget_) return fail("binary property list expands beyond its size (shared containers)");
    uint64_t offset;
    if (!offsetOf(object, offset)) return false;
    const unsigned marker = byteAt(offset);
    const unsigned low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          out = TRValue(marker == 0x09);
          return true;
        }
        if (marker == 0x00) {
          out = TRValue();
          return true;
        }
        // Other markers of this group, such as 0x0F, leave the switch and end in the unknown type
        // error.
        break;
      case 0x1: {  // integer of 2^low bytes
        if (low > 4) break;
        const unsigned n = 1u << low;
        if (!inObjects(offset + 1, n)) return fail("binary property list is truncated (integer)");
        if (n == 16) {
          // With a zero high half the number is not negative, and above INT64_MAX it is kept as
          // unsigned. With all high bits set, the low half must have its top bit set too, or the
          // number lies below the signed 64-bit range. Sixteen FF bytes give -1.
          const uint64_t high = be(offset + 1, 8), lowPart = be(offset + 9, 8);
          if (high == 0)
            out = lowPart <= INT64_MAX ? TRValue(static_cast<long long>(lowPart)) : TRValue(lowPart);
          else if (high == UINT64_MAX && (lowPart >> 63))
            out = TRValue(static_cast<long long>(static_cast<int64_t>(lowPart)));
          else
            return fail("binary property list has an integer beyond 64 bits");
          return true;
        }
        // be() fills the upper bits with zeros, so one byte FF gives 255, while eight bytes FF
        // become -1 in the cast.
        const uint64_t v = be(offset + 1, n);
        // Eight-byte integers are signed; shorter ones unsigned.
        out = TRValue(static_cast<long long>(static_cast<int64_t>(v)));
        return true;
      }
      case 0x2: {  // real
        if (low != 2 && low != 3) break;
        const unsigned n = 1u << low;
        if (!inObjects(offset + 1, n)) return fail("binary property list is truncated (real)");
        double d;
        if (n == 4) {
          const auto bits = static_cast<uint32_t>(be(offset + 1, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          d = f;
        } else {
          const uint64_t bits = be(offset + 1, 8);
          std::memcpy(&d, &bits, 8);
        }
        // NaN and the infinities become null instead of failing the whole list.
        out = std::isfinite(d) ? TRValue(d) : TRValue();
        return true;
      }
      case 0x3: {  // date: seconds since 2001-01-01, a big-endian double
        if (marker != 0x33) break;
        if (!inObjects(offset + 1, 8)) return fail("binary property list is truncated (date)");
        const uint64_t bits = be(offset + 1, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        auto iso = TRPlistDateString(d);
        if (!iso) return fail("binary property list has a date outside the years 1 to 9999");
        out = TRValue(std::move(*iso));
        return true;
      }
      case 0x4: {  // data: checked, then null
        uint64_t count, start;
        if (!countOf(offset, count, start)) return false;
        // The content is dropped, but its length is still checked so that a cut-off file is
        // refused.
        if (!inObjects(start, count)) return fail("binary property list is truncated (data)");
        out = TRValue();
        return true;
      }
      case 0x5: {
        uint64_t count, start;
        if (!countOf(offset, count, start)) return false;
        if (!inObjects(start, count)) return fail("binary property list is truncated (string)");
        out = TRValue(latin1(start, count));
        return true;
      }
      case 0x6: {
        uint64_t count, start;
        if (!countOf(offset, count, start)) return false;
        // The count is in two-byte units. Doubling it could wrap: 2^63 units would come to 0 bytes
        // and pass.
        if (start > tableOffset_ || count > (tableOffset_ - start) / 2)
          return fail("binary property list is truncated (string)");
        out = TRValue(utf16(start, count));
        return true;
      }
      case 0x8: {  // keyed-archive reference, shown as in the XML form
        // The low nibble is the byte count less one: 0x80 has one byte and 0x81 has two.
        const unsigned n = low + 1;
        if (n > 8) return fail("binary property list has a reference number beyond 64 bits");
        if (!inObjects(offset + 1, n)) return fail("binary property list is truncated (reference number)");
        TRValue uid = TRValue::object();
        uid.set("CF$UID", TRValue(static_cast<unsigned long long>(be(offset + 1, n))));
        out = std::move(uid);
        return true;
      }
      case 0xA:
      case 0xC:  // array, or set (read as an array)
      case 0xD:  // dictionary
        return container(object, offset, marker >> 4 == 0xD, depth, out);
      default: break;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02x", marker);
    return fail(std::string("binary property list has an unknown object type ") + hex);
  }

  bool container(uint64_t object, uint64_t offset, bool isDict, int depth, TRValue &out) {
    // The top object has depth 0, so kTRPlistMaxDepth nested containers pass and one more is
    // refused. This bounds the recursion and with it the stack.
    if (depth >= kTRPlistMaxDepth) return fail("nested deeper than " + std::to_string(kTRPlistMaxDepth) + " levels");
    // The mark covers containers now being read, not those already finished, so two siblings may
    // share a child while a container inside itself is refused.
    if (onPath_[object]) return fail("binary property list has a container that contains itself");
    uint64_t count, start;
    if (!countOf(offset, count, start)) return false;
    // Keeps count * 2 in the next check from wrapping, as a dictionary has a key and a value
    // reference for each entry.
    if (isDict && count > UINT64_MAX / 2) return fail("binary property list has an invalid count");
    if (!refsFit(start, isDict ? count * 2 : count)) return false;
    onPath_[object] = true;
    out = isDict ? TRValue::object() : TRValue::array();
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t child;
      // A dictionary holds all key references first, then all values. With three entries, entry 1
      // has its key at reference 1 and its value at reference 4.
      if (!ref(start + (isDict ? count + i : i) * refSize_, child)) return false;
      TRValue v;
      if (!value(child, depth + 1, v)) return false;
      if (isDict) {
        uint64_t keyObject, keyOffset;
        if (!ref(start + i * refSize_, keyObject) || !offsetOf(keyObject, keyOffset)) return false;
        // The kind is taken from the marker, not the decoded value, because a date also decodes to
        // text and would pass as a key.
        const unsigned kind = byteAt(keyOffset) >> 4;
        if (kind != 0x5 && kind != 0x6) return fail("binary property list has a dictionary key that is not a string");
        TRValue key;
        if (!value(keyObject, depth + 1, key)) return false;
        out.set(key.string(), std::move(v));
      } else {
        out.append(std::move(v));
      }
    }
    // Cleared so that a later reference to the same container is allowed. Failures leave the mark
    // set, as they end the whole parse.
    onPath_[object] = false;
    return true;
  }

  std::string_view b_;
  std::string &error_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  // tableOffset_ is also the end of the object area, the limit that the bounds checks compare
  // with.
  uint64_t numObjects_ = 0, tableOffset_ = 0;
  // One flag per object number, set while that container is being read.
  std::vector<bool> onPath_;
  uint64_t produced_ = 0, budget_ = 0;
};

}  // namespace

bool TRPlistParseBinary(std::string_view bytes, TRValue &out, std::string &error) {
  // On failure, out may hold a partly filled container, so callers must look at the result first.
  // On success, error is left untouched.
  return BinaryPlist(bytes, error).run(out);
}
