/*
 * Turns a command's argument map into a request, passes it to the PDF, image or icon code, and
 * answers with the size of the file at the target path. Parsing and the protocol description walk
 * the same kScaleArgs table, so a key added there becomes both required and published. A failed
 * step returns false, and the command then returns the error object instead of a size.
 */
#include "media/scale_cmd.h"

#include "icon/ico_cmd.h"
#include "image/img_cmd.h"
#include "media/media_protocol.h"
#include "pdf/pdf_cmd.h"

namespace {

bool readString(const TRValue &args, const char *key, std::string &out, TRErrorObject *error) {
  const std::string *value = TRMapGetStr(args, key);
  if (!value) return TRSetError(error, "Invalid '%s' argument", key);
  out = *value;
  return true;
}

bool readInt(const TRValue &args, const char *key, int32_t &out, TRErrorObject *error) {
  bool found = false;
  // The flag decides, not the value: 0 is a legitimate argument, such as the first index.
  int32_t value = TRMapGetInt(args, key, 0, &found);
  if (!found) return TRSetError(error, "Invalid '%s' argument", key);
  out = value;
  return true;
}

}  // namespace

// After a failure the request is partly filled: without mtype, spath, tpath and ftype are already
// set.
bool parse_scale_args(const TRValue &args, scale_args &request, TRErrorObject *error) {
  // In the protocol's order; each value is stored as soon as it is read.
  for (const TRScaleArg &arg : kScaleArgs) {
    // Each table row sets one member pointer; a null text selects the number.
    bool ok = arg.text ? readString(args, arg.key, request.*arg.text, error)
                       : readInt(args, arg.key, request.*arg.number, error);
    if (!ok) return false;
  }
  return true;
}

TRValue media_protocol_value() {
  TRValue scale = TRValue::array();
  for (const TRScaleArg &arg : kScaleArgs) scale.append(TRValue(arg.key));
  TRValue media = TRValue::object();
  for (const auto &m : kMediaTypes) media.set(m.name, TRValue(TRMediaTypeValue(m.type)));
  TRValue files = TRValue::object();
  for (const auto &f : kFileTypes) files.set(f.name, TRValue(TRFileTypeValue(f.type)));
  TRValue out = TRValue::object();
  out.set("scale", std::move(scale));
  out.set(id_mtype, std::move(media));
  out.set(id_ftype, std::move(files));
  return out;
}

TRResult cmd_scale(const char *, const TRValue &args) {
  scale_args request;
  TRErrorObject error;
  if (!parse_scale_args(args, request, &error)) return error;
  bool ok;
  // The number is not range-checked: 5 matches no case and is drawn like Other.
  switch (static_cast<TRMediaType>(request.mtype)) {
    case TRMediaType::PDF: ok = pdf_scale(request, &error); break;
    case TRMediaType::Image: ok = img_scale(request, &error); break;
    default: ok = ico_scale(request, &error); break;
  }
  if (!ok) return error;
  return TRValue(static_cast<long long>(TRFileSize(request.tpath.c_str())));
}

TRResult cmd_region(const char *, const TRValue &args) {
  region_args request;
  TRErrorObject error;
  // Drawing starts only once the arguments have parsed.
  if (!img_region_args(args, request, &error) || !img_region(request, &error)) return error;
  return TRValue(static_cast<long long>(TRFileSize(request.tpath.c_str())));
}
