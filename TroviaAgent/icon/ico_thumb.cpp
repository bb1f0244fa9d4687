#include "icon/ico_thumb.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "icon/ico_run.h"
#include "core/reg_file.h"

namespace {

constexpr size_t kMaxPngHead = 1 << 20;  // text chunks come before the image data

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;
struct GObjectDeleter {
  void operator()(void *p) const { g_object_unref(p); }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectDeleter>;

// The first `limit` bytes of a regular file (the cache and the data
// folders may hold anything, a FIFO that would block included).
std::string readHead(const std::string &path, size_t limit) {
  std::optional<TRRegularFile> file = TRRegularFile::open(path);
  if (!file) return {};
  std::string bytes(limit, '\0');
  ssize_t got = pread(file->fd(), bytes.data(), limit, 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// The freedesktop cache folders, by the thumbnail size each holds.
const std::pair<const char *, int> kCacheSizes[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};

// A cached thumbnail made for this URI from the file as it is now.
std::optional<std::string> cachedThumbnail(const std::string &uri, time_t mtime, int size) {
  GChars md5(g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1));
  std::string root = std::string(g_get_user_cache_dir()) + "/thumbnails/";
  // The smallest that is large enough first, then larger, then smaller ones.
  std::vector<std::pair<const char *, int>> order(std::begin(kCacheSizes), std::end(kCacheSizes));
  std::stable_sort(order.begin(), order.end(), [size](const auto &a, const auto &b) {
    bool aBig = a.second >= size, bBig = b.second >= size;
    if (aBig != bBig) return aBig;
    return aBig ? a.second < b.second : a.second > b.second;
  });
  for (const auto &[folder, px] : order) {
    std::string file = root + folder + "/" + md5.get() + ".png";
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = TRPngTextChunks(readHead(file, kMaxPngHead));
    auto u = text.find("Thumb::URI");
    auto m = text.find("Thumb::MTime");
    if (u == text.end() || u->second != uri || m == text.end() || m->second != std::to_string(mtime)) continue;
    return file;
  }
  return std::nullopt;
}

std::vector<std::string> thumbnailerFolders() {
  std::vector<std::string> dirs = {std::string(g_get_user_data_dir()) + "/thumbnailers"};
  for (const char *const *d = g_get_system_data_dirs(); d && *d; ++d) dirs.push_back(std::string(*d) + "/thumbnailers");
  return dirs;
}

bool canRun(const std::string &tryExec) {
  if (tryExec.empty()) return true;
  GChars found(g_find_program_in_path(tryExec.c_str()));
  return found != nullptr;
}

// The thumbnailer for a content type: the first, in XDG data folder order
// and then by file name, that names the type itself, else the first that
// names a type it is a kind of (text/csv is a kind of text/plain).
std::optional<TRThumbnailer> thumbnailerFor(const std::string &contentType) {
  std::vector<TRThumbnailer> all;
  for (const std::string &dir : thumbnailerFolders()) {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".thumbnailer") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string &file : files)
      if (auto t = TRParseThumbnailer(readHead(file, 64 * 1024)); t && canRun(t->tryExec)) all.push_back(std::move(*t));
  }
  for (const TRThumbnailer &t : all)
    if (std::find(t.mimeTypes.begin(), t.mimeTypes.end(), contentType) != t.mimeTypes.end()) return t;
  for (const TRThumbnailer &t : all)
    for (const std::string &mime : t.mimeTypes)
      if (g_content_type_is_a(contentType.c_str(), mime.c_str())) return t;
  return std::nullopt;
}

// A private folder, removed with whatever the thumbnailer left in it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = std::string(g_get_tmp_dir()) + "/trovia-thumb-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    fd_ = open(pattern.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    path_ = pattern;
  }
  ~PrivateFolder() {
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // The folder as made, whatever its name comes to point at later.
  int fd() const { return fd_; }
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string absolutePath(const std::string &path) {
  if (path.starts_with('/')) return path;
  GChars cwd(g_get_current_dir());
  return std::string(cwd.get()) + "/" + path;
}

}  // namespace

TRImageRef TRContentThumbnail(const std::string &path, bool isFolder, int32_t maxWidth, int32_t maxHeight) {
  if (maxWidth <= 0 || maxHeight <= 0 || path.empty()) return nullptr;
  std::string abs = absolutePath(path);
  struct stat st;
  if (stat(abs.c_str(), &st) != 0) return nullptr;
  GChars uri(g_filename_to_uri(abs.c_str(), nullptr, nullptr));
  if (!uri) return nullptr;
  int size = std::max(maxWidth, maxHeight);
  if (auto cached = cachedThumbnail(uri.get(), st.st_mtime, size)) {
    if (TRImageRef image = TRCreateThumbnailFromFile(*cached, maxWidth, maxHeight)) return image;
  }
  // Thumbnailers are for files: folders, pipes and devices have none.
  if (isFolder || !S_ISREG(st.st_mode)) return nullptr;
  // Not the file the server checked (see TRExpectedFile): the thumbnailer,
  // which opens the path itself, is not run on it.
  if (!TRExpectedFile::allows(path, st)) return nullptr;
  GRef<GFile> file(g_file_new_for_path(abs.c_str()));
  GRef<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                         G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  const char *type = info ? g_file_info_get_content_type(info.get()) : nullptr;
  if (!type) return nullptr;
  auto thumbnailer = thumbnailerFor(type);
  if (!thumbnailer) return nullptr;
  PrivateFolder folder;
  if (folder.path().empty() || folder.fd() < 0) return nullptr;
  std::string output = folder.path() + "/thumbnail.png";
  auto args = TRExpandThumbnailerExec(thumbnailer->exec, abs, uri.get(), output, size);
  if (!args || !TRRunThumbnailer(*args, abs, folder.path(), kTRThumbnailerTimeLimit)) return nullptr;
  // The thumbnailer's output is read as a regular file inside the folder
  // the agent made, never through a link: a link there could point the
  // agent, outside the sandbox, at any file of the user's.
  std::optional<TRRegularFile> made = TRRegularFile::openAt(folder.fd(), "thumbnail.png");
  if (!made) return nullptr;
  return TRCreateThumbnailFromOpenFile(std::make_shared<const TRRegularFile>(std::move(*made)), maxWidth, maxHeight);
}
