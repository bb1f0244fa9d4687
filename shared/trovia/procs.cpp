/*
 * Names running processes by reading their exe links in /proc. A search opens /proc once, collects
 * the ids that pass the filter in ascending order, then reads each link relative to that open
 * directory. A process can end between these steps; its link then cannot be read and it is passed
 * over.
 */
#include "trovia/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>

namespace trovia::procs {

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// The ids listed in /proc that pass the filter, ascending.
std::vector<pid_t> processIds(DIR *proc, const Filter &filter) {
  std::vector<pid_t> ids;
  ids.reserve(512);
  while (struct dirent *entry = readdir(proc)) {
    const char *text = entry->d_name;
    const char *end = text + std::char_traits<char>::length(text);
    pid_t pid = 0;
    auto [last, fault] = std::from_chars(text, end, pid);
    // The whole entry name must be a number, so "self" and "12a" are both dropped.
    if (fault != std::errc() || last != end || pid <= 0) continue;
    if (filter.owner) {
      struct stat st;
      // A failed fstatat usually means the process has just ended, so it is skipped like one of
      // another owner.
      if (fstatat(dirfd(proc), text, &st, 0) != 0 || st.st_uid != *filter.owner) continue;
    }
    ids.push_back(pid);
  }
  // readdir promises no order; FindProcess relies on this sort to return the lowest matching id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The name of `pid`, read through `procFd`, an open /proc.
std::string nameOf(int procFd, pid_t pid) {
  char link[32];
  // The five bytes held back take "/exe" and its closing NUL, so id 1234 becomes "1234/exe".
  auto [end, fault] = std::to_chars(link, link + sizeof link - 5, pid);
  if (fault != std::errc()) return {};
  std::copy_n("/exe", 5, end);
  char path[PATH_MAX];
  ssize_t n = readlinkat(procFd, link, path, sizeof path);
  // A full buffer may hold a cut path, whose last component would be wrong.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  // readlinkat writes no closing NUL, so the length has to come from its result.
  std::string_view exe(path, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(exe.substr(slash + 1));
}

}  // namespace

std::string ProcessName(pid_t pid) {
  if (pid <= 0) return {};
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return {};
  return nameOf(dirfd(proc.get()), pid);
}

std::vector<Process> ListProcesses(const Filter &filter) {
  std::vector<Process> out;
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return out;
  for (pid_t pid : processIds(proc.get(), filter)) {
    std::string name = nameOf(dirfd(proc.get()), pid);
    if (!name.empty()) out.push_back({pid, std::move(name)});
  }
  return out;
}

pid_t FindProcess(std::string_view name, const Filter &filter) {
  // nameOf gives an empty string for an unreadable executable, so an empty name would match the
  // first such process.
  if (name.empty()) return 0;
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return 0;
  for (pid_t pid : processIds(proc.get(), filter))
    if (nameOf(dirfd(proc.get()), pid) == name) return pid;
  return 0;
}

}  // namespace trovia::procs
