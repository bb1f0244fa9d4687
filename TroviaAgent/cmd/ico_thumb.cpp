/*
 * Finds a content thumbnail for a path by two routes, the cheaper first. The path becomes an
 * absolute name and then a file URI, whose checksum names the candidates in the user's thumbnail
 * cache. When no cached picture fits and loads, a regular file's content type selects a registered
 * thumbnailer, which runs as a child process and writes one picture into a temporary folder. That
 * picture must be loaded before the folder object goes out of scope, because its destructor
 * deletes the folder.
 */
#include "ico_thumb.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "trovia/trlog.h"

extern char **environ;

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

// A file that cannot be opened gives an empty string and a shorter one is cut to its real length,
// so callers need no separate error path.
std::string readHead(const std::string &path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(in.gcount()));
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
  // For size 200 the order is 256, 512, 1024, 128; for size 2000 no folder is large enough, so it
  // is 1024, 512, 256, 128.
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
    // The checksum only names the file, so the stored URI must match as well. The time is compared
    // as text in whole seconds, and a picture lacking either entry is passed over.
    if (u == text.end() || u->second != uri || m == text.end() || m->second != std::to_string(mtime)) continue;
    return file;
  }
  return std::nullopt;
}

// The user's own folder comes first, so its entries win over the system's for the same type.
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
    // With the error code given, a folder that does not exist yields an empty loop instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".thumbnailer") files.push_back(entry.path().string());
    // Directory order is unspecified; sorting makes the choice between rival entries repeatable.
    std::sort(files.begin(), files.end());
    for (const std::string &file : files)
      if (auto t = TRParseThumbnailer(readHead(file, 64 * 1024)); t && canRun(t->tryExec)) all.push_back(std::move(*t));
  }
  // Two full passes, so an exact match in the last folder still beats a broader type in the first:
  // for text/csv, an entry naming text/csv wins over an earlier one naming text/plain.
  for (const TRThumbnailer &t : all)
    if (std::find(t.mimeTypes.begin(), t.mimeTypes.end(), contentType) != t.mimeTypes.end()) return t;
  for (const TRThumbnailer &t : all)
    for (const std::string &mime : t.mimeTypes)
      if (g_content_type_is_a(contentType.c_str(), mime.c_str())) return t;
  return std::nullopt;
}

// Waits for the child up to the time limit; kills its whole process group
// in any case, so nothing it started stays behind. True on exit status 0.
bool waitWithLimit(pid_t pid) {
  // The descriptor turns readable when the child ends but does not reap it, so the exit status is
  // still there for waitpid below.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  if (pidfd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + kTRThumbnailerTimeLimit;
    for (;;) {
      // Worked out afresh on every pass, so a poll interrupted by a signal does not restart the
      // full time limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p = {pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) {
        exited = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
    }
    close(pidfd);
  } else {
    // No pidfd: poll the child's state.
    for (int waited = 0; waited < kTRThumbnailerTimeLimit.count(); waited += 10) {
      int status;
      // This call has already reaped the child, so its status must be returned here; the waitpid
      // further down would find no child.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        kill(-pid, SIGKILL);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      usleep(10000);
    }
  }
  if (!exited) TRDbg("Thumbnailer %d exceeded its time limit", static_cast<int>(pid));
  // On the pidfd path this comes before reaping: until then the child's process id, which is also
  // the group's id, cannot be given to another process.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ends with status 0 only after the deadline still counts as failed, since `exited`
  // stayed false.
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs argv in `folder` with no standard streams of the agent's: its
// standard output is the agent's reply channel.
bool runThumbnailer(const std::vector<std::string> &args, const std::string &folder) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  // The inherited TMPDIR was left out above, so this is the only one; temporary files of programs
  // that honour it land in the folder that is removed afterwards.
  env.push_back("TMPDIR=" + folder);
  // Pointers are taken only once `env` is complete, because a growing vector moves its strings and
  // would leave them dangling.
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Keeps every other descriptor the agent has open from reaching the thumbnailer.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset for the child to start with
  // ordinary signal handling.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, killed as a whole
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, hence `rc` and not errno in the message.
  if (rc != 0) {
    TRDbg("Thumbnailer %s did not start: %s", argv[0], std::strerror(rc));
    return false;
  }
  return waitWithLimit(pid);
}

// A private folder, removed with whatever the thumbnailer left in it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = std::string(g_get_tmp_dir()) + "/trovia-thumb-XXXXXX";
    // mkdtemp fills in the X's in place and creates the folder for this user only. On failure
    // `path_` stays empty, which the caller tests and the destructor skips.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The URI needs an absolute path, and the thumbnailer runs in another folder, where a relative
// name would point elsewhere.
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
  // The longer side decides: a 300 x 120 request looks for 300, so the 512 cache folder is tried
  // first.
  int size = std::max(maxWidth, maxHeight);
  if (auto cached = cachedThumbnail(uri.get(), st.st_mtime, size)) {
    // A cached file that matches but cannot be loaded is no failure; control goes on to the
    // thumbnailer.
    if (TRImageRef image = TRCreateThumbnailFromFile(*cached, maxWidth, maxHeight)) return image;
  }
  // Thumbnailers are for files: folders, pipes and devices have none.
  if (isFolder || !S_ISREG(st.st_mode)) return nullptr;
  GRef<GFile> file(g_file_new_for_path(abs.c_str()));
  GRef<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                         G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  const char *type = info ? g_file_info_get_content_type(info.get()) : nullptr;
  if (!type) return nullptr;
  auto thumbnailer = thumbnailerFor(type);
  if (!thumbnailer) return nullptr;
  PrivateFolder folder;
  if (folder.path().empty()) return nullptr;
  std::string output = folder.path() + "/thumbnail.png";
  auto args = TRExpandThumbnailerExec(thumbnailer->exec, abs, uri.get(), output, size);
  if (!args || !runThumbnailer(*args, folder.path())) return nullptr;
  struct stat out;
  // Exit status 0 does not prove that a picture was written, so the output is checked too.
  if (stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return nullptr;
  return TRCreateThumbnailFromFile(output, maxWidth, maxHeight);
}
