// The scale command: a JPEG thumbnail of an image, a PDF page, or any other
// file or folder, answered with the size of the written file.
#pragma once

#include "media/media_protocol.h"
#include "core/tr_cmd.h"

bool parse_scale_args(const TRValue &args, scale_args &request, TRErrorObject *error);
TRResult cmd_scale(const char *name, const TRValue &args);

// The region command: a JPEG of a part of an image at a scale (see
// img_region), answered with the size of the written file.
TRResult cmd_region(const char *name, const TRValue &args);
