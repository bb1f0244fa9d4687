// Opening an image file of arbitrary bytes, reading its facts and making a
// small thumbnail, as minfo and scale do.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "image/img_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    TRValue facts = TRValue::object();
    img_info(facts, &path, 0, nullptr);
    scale_args req;
    req.spath = path;
    req.tpath = "/dev/null/none.jpg";  // never written
    req.index = -1;
    req.width = req.height = 32;
    img_scale(req, nullptr);
  }
  close(fd);
  return 0;
}
