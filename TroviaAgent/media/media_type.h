// The media types are part of the media protocol (media_protocol.h); this
// name stays for the files that include it.
#pragma once

#include "media/media_protocol.h"
