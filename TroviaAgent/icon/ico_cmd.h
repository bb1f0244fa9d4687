// Thumbnails of files that are neither images nor PDF documents: a content
// thumbnail when one can be made, else the file's or folder's icon.
#pragma once

#include "media/media_protocol.h"
#include "core/osx_utl.h"

bool ico_scale(const scale_args &request, TRErrorObject *error);
