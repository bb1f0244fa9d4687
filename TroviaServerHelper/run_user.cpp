/*
 * Looks accounts up by name, keeps one chosen name on disk, and counts refusals per uid so that
 * only a few are logged. The store object holds nothing but paths: every store and load goes to
 * the file, so a later process finds the last name written. The store writes the name it is given,
 * so checks on the name belong before it. The refusal counts live in memory and start empty with
 * the object.
 */
#include "run_user.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "trovia/glib_ptr.h"
#include "trovia/helper_protocol.h"
#include "trovia/unique_fd.h"

namespace trovia::helper {

bool IsSafeUserName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos;
}

// The comparison with pw_name refuses an entry spelled differently from the request, and also a
// name with an embedded NUL, which c_str() cuts short for the lookup.
std::optional<Account> LookUpAccount(const std::string &name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd entry;
    struct passwd *found = nullptr;
    int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. From 4096 bytes the buffer doubles up to eight times, to
    // 1 MiB, where ERANGE ends as no account.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || name != found->pw_name) return std::nullopt;
    return Account{found->pw_uid, found->pw_dir ? found->pw_dir : ""};
  }
}

bool IsFolder(const std::string &path) {
  struct stat st;
  return !path.empty() && path.front() == '/' && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

RunUserStore::RunUserStore(std::string dir) : dir_(std::move(dir)) {
  path_ = dir_ + "/" + kStateFileName;
}

bool RunUserStore::store(const std::string &name, Error *error) const {
  if (g_mkdir_with_parents(dir_.c_str(), 0755) != 0) {
    return SetError(error, "Cannot create " + dir_ + ": " + std::strerror(errno));
  }
  std::string text = std::string(kStateUserNameKey) + "=" + name + "\n";
  GError *raw = nullptr;
  // CONSISTENT writes a temporary file and renames it; DURABLE syncs it first.
  bool ok = g_file_set_contents_full(
      path_.c_str(), text.data(), static_cast<gssize>(text.size()),
      static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0644, &raw);
  GErrorPtr failure(raw);
  if (!ok) {
    return SetError(error, failure ? failure->message : "Cannot write " + path_);
  }
  // The rename itself reaches the disk only when the folder is synced.
  UniqueFd folder(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
  return true;
}

std::string RunUserStore::load() const {
  gchar *raw = nullptr;
  if (!g_file_get_contents(path_.c_str(), &raw, nullptr, nullptr)) return std::string();
  GCharPtr contents(raw);
  std::string text(contents.get());
  const std::string key = std::string(kStateUserNameKey) + "=";
  if (text.compare(0, key.size(), key) != 0) return std::string();
  size_t end = text.find('\n');
  // For "userName=anna\n" the key takes 9 characters and the line feed is at 13, so 4 characters
  // are returned.
  return text.substr(key.size(), end == std::string::npos ? std::string::npos : end - key.size());
}

// A window starts at a uid's first refusal and later ones do not extend it. Refusals at 0, 10, 20,
// 30 and 40 seconds give Log three times, LogSuppressed and Drop; one at 60 finds the window
// erased and is logged again.
RefusalLog::Verdict RefusalLog::note(uid_t uid, long now) {
  // Old windows are dropped, so that many callers cannot grow the map.
  for (auto it = windows_.begin(); it != windows_.end();)
    it = now - it->second.start >= kWindowSeconds ? windows_.erase(it) : std::next(it);
  Window &w = windows_[uid];
  if (w.count == 0) w.start = now;
  ++w.count;
  if (w.count <= kLines) return Verdict::Log;
  return w.count == kLines + 1 ? Verdict::LogSuppressed : Verdict::Drop;
}

}  // namespace trovia::helper
