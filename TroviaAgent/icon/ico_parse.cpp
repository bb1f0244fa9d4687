/*
 * Parses a thumbnailer's key file, expands its command for one input, and reads the text chunks of
 * a PNG. The parsed command keeps its % codes, in the form the expansion step takes; the PNG
 * reader stands apart from both. The functions work on data in memory and share no state. Rejected
 * input gives nullopt, or for a PNG the pairs gathered so far.
 */
#include "icon/ico_parse.h"

#include <glib.h>
#include <zlib.h>

#include <memory>

namespace {

constexpr const char kGroup[] = "Thumbnailer Entry";
constexpr const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;
struct GStrvDeleter {
  void operator()(char **p) const { g_strfreev(p); }
};
using GStrv_ = std::unique_ptr<char *, GStrvDeleter>;

// Inflates a zlib stream of at most kMaxText bytes of text.
std::optional<std::string> inflateText(const std::string &compressed) {
  constexpr size_t kMaxText = 64 * 1024;
  std::string out(kMaxText, '\0');
  uLongf size = kMaxText;
  // The buffer has a fixed size, so a stream that inflates to more than 65536 bytes fails here and
  // gives nullopt, not shortened text. On success size holds the real length.
  if (uncompress(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(compressed.data()),
                 compressed.size()) != Z_OK)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<TRThumbnailer> TRParseThumbnailer(const std::string &text) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  GChars exec(g_key_file_get_string(keys.get(), kGroup, "Exec", nullptr));
  if (!exec) return std::nullopt;
  gint argc = 0;
  char **argv = nullptr;
  // Splits by shell quoting rules without running a shell, so a quoted part with spaces stays one
  // argument. argv is set only on success, hence the owner is made afterwards.
  if (!g_shell_parse_argv(exec.get(), &argc, &argv, nullptr)) return std::nullopt;
  GStrv_ args(argv);
  TRThumbnailer t;
  for (gint i = 0; i < argc; ++i) t.exec.emplace_back(argv[i]);
  if (t.exec.empty()) return std::nullopt;
  GChars tryExec(g_key_file_get_string(keys.get(), kGroup, "TryExec", nullptr));
  if (tryExec) t.tryExec = tryExec.get();
  gsize n = 0;
  GStrv_ mimes(g_key_file_get_string_list(keys.get(), kGroup, "MimeType", &n, nullptr));
  // A missing list leaves n at 0. Empty entries are dropped, so a list of nothing else is rejected
  // below like a missing one.
  for (gsize i = 0; i < n; ++i)
    if (mimes.get()[i][0]) t.mimeTypes.emplace_back(mimes.get()[i]);
  if (t.mimeTypes.empty()) return std::nullopt;
  return t;
}

std::optional<std::vector<std::string>> TRExpandThumbnailerExec(const std::vector<std::string> &exec,
                                                                const std::string &input, const std::string &uri,
                                                                const std::string &output, int size) {
  std::vector<std::string> out;
  for (const std::string &arg : exec) {
    std::string expanded;
    // Codes are replaced inside an argument that is already split, so a path with spaces stays one
    // argument, and inserted text is not scanned again. With size 128, "%s" gives "128" and "%%s"
    // gives "%s".
    for (size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%') {
        expanded += arg[i];
        continue;
      }
      if (++i == arg.size()) return std::nullopt;
      switch (arg[i]) {
        case 'i': expanded += input; break;
        case 'u': expanded += uri; break;
        case 'o': expanded += output; break;
        case 's': expanded += std::to_string(size); break;
        case '%': expanded += '%'; break;
        default: return std::nullopt;
      }
    }
    out.push_back(std::move(expanded));
  }
  if (out.empty() || out[0].empty()) return std::nullopt;
  return out;
}

std::map<std::string, std::string> TRPngTextChunks(const std::string &bytes) {
  std::map<std::string, std::string> text;
  if (bytes.size() < 8 || bytes.compare(0, 8, kPngSignature, 8) != 0) return text;
  size_t pos = 8;
  while (pos + 8 <= bytes.size()) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    uint32_t length = byte(pos) << 24 | byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3);
    std::string type = bytes.substr(pos + 4, 4);
    // Text after the first IDAT is not read. The loop condition keeps the subtraction from
    // wrapping, and this test keeps the data within the buffer.
    if (type == "IDAT" || type == "IEND" || length > bytes.size() - pos - 8) break;
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      std::string data = bytes.substr(pos + 8, length);
      size_t nul = data.find('\0');
      if (nul != std::string::npos && nul > 0) {
        std::string key = data.substr(0, nul);
        std::optional<std::string> value;
        if (type == "tEXt") {
          value = data.substr(nul + 1);
        } else if (type == "zTXt") {
          // Compression method byte (0: zlib), then the compressed text.
          if (data.size() > nul + 1 && data[nul + 1] == 0) value = inflateText(data.substr(nul + 2));
        } else if (data.size() > nul + 2) {
          // Compressed flag and method, language tag, translated keyword, text.
          bool compressed = data[nul + 1] != 0;
          // For the keyword "Title" nul is 5, the flag is at 6, the method at 7 and the language
          // tag starts at 8. An empty tag is just its NUL.
          size_t lang = data.find('\0', nul + 3);
          size_t translated = lang == std::string::npos ? lang : data.find('\0', lang + 1);
          if (translated != std::string::npos) {
            std::string body = data.substr(translated + 1);
            value = compressed ? inflateText(body) : std::optional<std::string>(body);
          }
        }
        // emplace keeps the first value when a keyword repeats.
        if (value) text.emplace(std::move(key), std::move(*value));
      }
    }
    if (bytes.size() - pos - 8 - length < 4) break;
    // A chunk at 8 with 13 data bytes puts the next at 8 + 8 + 13 + 4 = 33.
    pos += 8 + length + 4;  // length, type, data, CRC
  }
  return text;
}

