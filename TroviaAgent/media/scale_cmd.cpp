#include "media/scale_cmd.h"

#include "icon/ico_cmd.h"
#include "image/img_cmd.h"
#include "media/media_type.h"
#include "pdf/pdf_cmd.h"
#include "core/tr_id.h"

namespace {

bool readString(const TRValue &args, const char *key, std::string &out, TRErrorObject *error) {
  const std::string *value = TRMapGetStr(args, key);
  if (!value) return TRSetError(error, "Invalid '%s' argument", key);
  out = *value;
  return true;
}

bool readInt(const TRValue &args, const char *key, int32_t &out, TRErrorObject *error) {
  bool found = false;
  int32_t value = TRMapGetInt(args, key, 0, &found);
  if (!found) return TRSetError(error, "Invalid '%s' argument", key);
  out = value;
  return true;
}

}  // namespace

bool parse_scale_args(const TRValue &args, scale_args &request, TRErrorObject *error) {
  // In this order; each value is stored as soon as it is read.
  return readString(args, id_spath, request.spath, error) && readString(args, id_tpath, request.tpath, error) &&
         readInt(args, id_ftype, request.ftype, error) && readInt(args, id_mtype, request.mtype, error) &&
         readInt(args, id_index, request.index, error) && readInt(args, id_width, request.width, error) &&
         readInt(args, id_height, request.height, error) && readInt(args, id_bcolor, request.bcolor, error) &&
         readInt(args, id_orn, request.orn, error);
}

TRResult cmd_scale(const char *, const TRValue &args) {
  scale_args request;
  TRErrorObject error;
  if (!parse_scale_args(args, request, &error)) return error;
  bool ok;
  switch (static_cast<TRMediaType>(request.mtype)) {
    case TRMediaType::PDF: ok = pdf_scale(request, &error); break;
    case TRMediaType::Image: ok = img_scale(request, &error); break;
    default: ok = ico_scale(request, &error); break;
  }
  if (!ok) return error;
  return TRValue(static_cast<long long>(TRFileSize(request.tpath.c_str())));
}
