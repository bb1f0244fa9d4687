#include "request.h"

#include <glib.h>

#include <exception>
#include <string>

#include "core/reg_file.h"
#include "core/tr_cmd.h"
#include "core/tr_id.h"
#include "core/tr_json.h"
#include "macio.h"

int sopts = kTRJsonCompact;

namespace {

// Runs a command whose arguments may name the identity of the file they
// are about ("fid": "<dev>:<ino>" with the file as "spath" or "fpath"):
// the file is then read only when it is that very file (TRExpectedFile).
std::optional<TRResult> runWithArgs(std::string_view name, const TRValue &args) {
  const TRValue *fid = args.find("fid");
  if (!fid) return TRCmdRun(name, args);
  const TRValue *file = args.find("spath");
  if (!file) file = args.find("fpath");
  unsigned long long dev = 0, ino = 0;
  if (!fid->isString() || !file || !file->isString() || !TRExpectedFile::parse(fid->string(), &dev, &ino)) {
    TRErrorObject error;
    error.description = "Invalid file identity";
    return TRResult(std::move(error));
  }
  TRExpectedFile expect(file->string(), dev, ino);
  return TRCmdRun(name, args);
}

// Reused for every reply so that answering costs no allocation once warm.
std::string &replyBuffer() {
  static std::string buffer = [] {
    std::string s;
    s.reserve(4096);
    return s;
  }();
  return buffer;
}

bool writeReply(const char *key, const TRValue &value) {
  std::string &out = replyBuffer();
  out.clear();
  bool ok;
  if (sopts & kTRJsonPretty) {
    TRValue reply = TRValue::object();
    reply.set(key, value);
    ok = TRJsonWrite(reply, sopts, out);
  } else {
    // The key is spliced in without escaping, so it must hold no quote, backslash or control
    // character.
    out += "{\"";
    out += key;
    out += "\":";
    ok = TRJsonWrite(value, sopts, out);
    out += '}';
  }
  // A value JSON cannot carry gives an empty line, keeping one line per request.
  if (!ok) out.clear();
  return TRWriteData(stdout, out.data(), out.size());
}

}  // namespace

const TRValue &TREmptyArgs() {
  static const TRValue emptyArgs = TRValue::object();
  return emptyArgs;
}

bool sendResponse(const TRValue &result) { return writeReply(id_res, result); }

bool sendError(std::string_view message) { return writeReply(id_err, TRValue(message)); }

TRValue parseQueryString(std::optional<std::string_view> query) {
  if (!query || query->empty()) return TREmptyArgs();
  TRValue args = TRCreateDictionary(8);
  std::string_view rest = *query;
  for (;;) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    // Only a piece with exactly one '=' is kept: "a=1&b&c=2=3&d=" yields a as "1" and d as an
    // empty string, while b and c are dropped.
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos)
      args.set(piece.substr(0, eq), TRValue(piece.substr(eq + 1)));
    // Has to come before remove_prefix: npos + 1 wraps to 0, so the last piece would stay in place
    // and the loop would never end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return args;
}

bool processBuffer(const char *bytes, size_t length) {
  std::string_view line(bytes, length);
  std::optional<TRResult> result;
  if (line.front() == '{') {
    TRValue request;
    std::string fault;
    if (!TRJsonParse(line, request, fault)) {
      return sendError(fault);
    }
    const TRValue *name = request.find(id_name);
    if (!name || !name->isString() || name->string().empty()) {
      return sendError("Command 'name' is missing or invalid");
    }
    const TRValue *args = request.find(id_args);
    if (!args) {
      result = TRCmdRun(name->string(), TREmptyArgs());
    } else if (args->isObject()) {
      result = runWithArgs(name->string(), *args);
    } else {
      TRValue wrapped = TRCreateDictionary(1);
      wrapped.set(id_val, *args);
      result = TRCmdRun(name->string(), wrapped);
    }
  } else {
    if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
      return sendError("Request is not valid UTF-8");
    }
    size_t q = line.find('?');
    if (q == std::string_view::npos) {
      result = TRCmdRun(line, TREmptyArgs());
    } else if (TRCmdFind(line.substr(0, q))) {
      // The arguments are read only for a command that will use them.
      TRValue args = parseQueryString(line.substr(q + 1));
      result = TRCmdRun(line.substr(0, q), args);
    }
  }
  if (!result) return sendError("Command not found");
  if (result->isError()) return sendError(result->error().description);
  return sendResponse(result->value());
}

bool TRHandleLine(const char *bytes, size_t length) {
  if (length == 0) return sendError("Empty request string");
  try {
    return processBuffer(bytes, length);
  } catch (const std::exception &e) {
    return sendError(e.what());
  } catch (...) {
    return sendError("Unknown exception");
  }
}
