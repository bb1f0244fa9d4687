// Camera raw files (Canon CR2 and CR3, Nikon NEF, Sony ARW, a DNG whose
// first image is the raw picture itself, and the other formats LibRaw
// reads) as image sources. LibRaw parses outside files with much code of
// its own, so every call of it runs in a fenced copy of the agent (a
// processor-time and address-space allowance, core/cpu_fence.h), which
// sends back the facts, or the embedded preview as stored, or the pixels
// of a half-size decode. The sides reported are the raw picture's as a raw
// converter gives it; the thumbnail is the camera's own preview where it
// is large enough, else a half-size decode of the raw data, upright either
// way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/osx_utl.h"
#include "image/img_source.h"

class TRRegularFile;

// Whether the file at `path`, open as `file`, is to be read as a camera
// raw: its content type (name and first bytes) is a raw camera type, and
// a DNG only when its first image is raw data (a DNG whose first image is a
// rendered preview is read as the TIFF it also is).
bool TRIsCameraRaw(const TRRegularFile &file, const std::string &path);

// The raw file open as `file`. Null with the error slot set when LibRaw
// does not read it.
std::unique_ptr<TRImageSource> TROpenRawSource(std::shared_ptr<const TRRegularFile> file, TRErrorObject *error);

// What the fenced copy does with the file's `size` bytes on `fd`, writing
// what it sends back to `out`: its facts; its preview as stored
// (`usePreview`) or its raw data decoded (at half size where `half`).
// False when LibRaw cannot. Exposed for the fuzzer, which runs them
// without the fence.
bool TRRawProduceFacts(int fd, uint64_t size, int out);
bool TRRawProducePicture(int fd, uint64_t size, bool usePreview, bool half, int out);
