/*
 * Answers what a path is and which image formats can be read. cmd_minfo builds one reply in
 * stages: the arguments go into an inf_args record, inf_path adds the file facts and leaves type
 * and extension in that record, and these two decide whether pdf_info or img_info is asked for
 * more. A bad argument gives an error result, but a path that cannot be examined still gives a
 * normal reply.
 */
#include "media/inf_cmd.h"

#include <glib.h>

#include "image/img_cmd.h"
#include "media/media_protocol.h"
#include "pdf/pdf_cmd.h"
#include "core/tr_id.h"

namespace {

// Lower case by Unicode rules, as names may be in any script.
std::string lowerCase(const std::string &text) {
  // File names are plain bytes and g_utf8_strdown needs valid UTF-8, so a name that is not falls
  // back to changing A to Z alone.
  gchar *lower = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                     ? g_utf8_strdown(text.data(), static_cast<gssize>(text.size()))
                     : g_ascii_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lower;
  g_free(lower);
  return out;
}

}  // namespace

std::string inf_last_component(const std::string &path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  size_t start = path.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  // For "/a/b.txt//", end is 7 and start is 3, which gives the five characters "b.txt".
  return path.substr(start, end - start + 1);
}

std::string inf_extension(const std::string &component) {
  size_t dot = component.rfind('.');
  // The last dot counts: "a.tar.gz" gives "gz", while ".profile" and "a." both give an empty
  // extension.
  if (dot == std::string::npos || dot == 0) return {};
  return component.substr(dot + 1);
}

std::string inf_base_name(const std::string &component) {
  size_t dot = component.rfind('.');
  if (dot == std::string::npos || dot == 0) return component;
  return component.substr(0, dot);
}

int64_t getFileTime(const struct timespec &time) {
  return static_cast<int64_t>(time.tv_sec) * 1000 + static_cast<int64_t>(time.tv_nsec) / 1000000;
}

bool inf_parse_args(const TRValue &args, inf_args &record, TRErrorObject *error) {
  const std::string *path = TRMapGetStr(args, id_fpath);
  if (!path) return TRSetError(error, "Required 'fpath' argument is missing");
  record.fpath = *path;
  record.index = TRMapGetInt(args, id_index, 0);
  if (record.index < 0) return TRSetError(error, "Negative 'index' argument");
  return true;
}

bool inf_path(TRValue &reply, inf_args &record, bool resolveAliases) {
  // This system has no alias files: every regular file is a plain file.
  (void)resolveAliases;
  // stat follows symbolic links, so a link to a folder is reported as a folder and a dangling link
  // fails.
  struct stat st;
  if (stat(record.fpath.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    record.ftype = TRFileTypeValue(TRFileType::Folder);
  } else if (S_ISREG(st.st_mode)) {
    record.ftype = TRFileTypeValue(TRFileType::File);
    reply.set(id_fsize, TRValue(static_cast<long long>(st.st_size)));
  } else {
    // Sockets, pipes and devices leave before a key is set, so minfo's defaults stand.
    return false;
  }
  reply.set(id_ftype, TRValue(static_cast<unsigned>(record.ftype)));
  reply.set(id_fmode, TRValue(static_cast<unsigned>(static_cast<uint16_t>(st.st_mode))));
  record.fextn = lowerCase(inf_extension(inf_last_component(record.fpath)));
  if (!record.fextn.empty()) reply.set(id_fextn, TRValue(record.fextn));
  // No hidden-file flag here: hidden names are those beginning with a dot.
  reply.set(id_ctime, TRValue(static_cast<long long>(getFileTime(st.st_ctim))));
  reply.set(id_mtime, TRValue(static_cast<long long>(getFileTime(st.st_mtim))));
  return true;
}

TRResult cmd_minfo(const char *, const TRValue &args) {
  TRValue reply = TRCreateDictionary(16);
  inf_args record;
  TRErrorObject error;
  if (!inf_parse_args(args, record, &error)) return error;
  // These defaults must be set before inf_path, as its failure returns the reply as it is.
  reply.set(id_fpath, TRValue(record.fpath));
  reply.set(id_ftype, TRValue(TRFileTypeValue(TRFileType::None)));
  reply.set(id_mtype, TRValue(TRMediaTypeValue(TRMediaType::Other)));
  std::string requested = record.fpath;
  if (!inf_path(reply, record, true)) return reply;

  std::string name = inf_base_name(inf_last_component(requested));
  reply.set(id_fname, TRValue(name));
  if (name.starts_with('.')) reply.set(id_fhidn, TRValue(true));
  if (record.ftype == TRFileTypeValue(TRFileType::Folder) || record.fextn.empty()) return reply;

  if (record.fextn == "pdf") {
    TRErrorObject pdfError;
    // A PDF that cannot be read keeps the file facts and gains an error text; an image failure is
    // not reported in the reply.
    if (!pdf_info(reply, &record.fpath, record.index, &pdfError)) reply.set(id_error, TRValue(pdfError.description));
  } else if (is_image(record.fextn)) {
    img_info(reply, &record.fpath, record.index, nullptr);
  }
  return reply;
}

TRResult cmd_formats(const char *, const TRValue &) {
  TRValue reply = TRCreateDictionary(6);
  reply.set(id_image, img_formats());
  return reply;
}
