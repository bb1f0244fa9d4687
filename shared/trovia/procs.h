// The processes of this machine, named by the file name of their executable.
//
// A process's name is the last component of the path /proc/<pid>/exe links
// to, taken byte for byte (it need not be UTF-8), with the kernel's
// " (deleted)" mark removed, so that a program replaced or removed on disk
// keeps its name while it runs. The whole path is read, never a cut one: the
// kernel's 15-byte command name (/proc/<pid>/comm) is not used, so long
// names are found like short ones.
//
// A process whose executable cannot be read is skipped, never reported as an
// error: kernel threads, processes that ended while being listed, and other
// users' processes (unless the caller may inspect them, as root may).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovia::procs {

struct Process {
  pid_t pid;
  std::string name;  // never empty
};

// Which processes to look at. `owner`, when set, keeps only the processes
// that run as that user (the owner of /proc/<pid>, which is the process's
// effective user id); getuid() limits a lookup to the caller's own user.
struct Filter {
  std::optional<uid_t> owner;
};

// Every process whose executable can be read, in ascending id order.
std::vector<Process> ListProcesses(const Filter &filter = {});

// The process of lowest id whose name is exactly `name` (bytes compared,
// case-sensitive); 0 when there is none. The calling process is included.
pid_t FindProcess(std::string_view name, const Filter &filter = {});

// The name of one process, or empty when its executable cannot be read.
std::string ProcessName(pid_t pid);

}  // namespace trovia::procs
