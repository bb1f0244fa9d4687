// What the helper daemon, its senders and its installer agree on: the
// daemon's D-Bus address, its one method, the commands it knows, and where
// the installation pieces lie in the bundle.
#pragma once

#include <array>
#include <cstddef>

namespace trovia::helper {

// The daemon owns this name on the system bus. The installed executable
// carries the same file name, which is how a process lookup finds it.
inline constexpr char kBusName[] = "com.trovia.server.helper";
inline constexpr char kExecutableName[] = "com.trovia.server.helper";
inline constexpr char kObjectPath[] = "/com/trovia/server/helper";
inline constexpr char kInterface[] = "com.trovia.server.helper";

// Command(s name, a{sv} args) -> (): the daemon answers with an empty reply
// once it has handled the command, whatever the outcome. Senders must wait
// for that reply: the daemon asks the bus for the caller's uid, and a caller
// that has already gone cannot be identified.
inline constexpr char kMethod[] = "Command";
inline constexpr char kMethodSignature[] = "(sa{sv})";

// The one command: "userName" (string) = the account the media server runs as.
inline constexpr char kSetRunUser[] = "setRunUser";
inline constexpr char kUserName[] = "userName";

// Installation. The script, the systemd unit and the D-Bus policy are kept in
// this folder of the bundle; run as root (through pkexec):
//   <bundle>/Contents/Resources/helper/install-helper.sh install
//   <bundle>/Contents/Resources/helper/install-helper.sh uninstall
// It takes the daemon from <bundle>/Contents/Executables.
inline constexpr char kBundleHelperDir[] = "Contents/Resources/helper";
inline constexpr char kInstallScript[] = "install-helper.sh";

// Where the daemon keeps the stored run user (INI text, one line
// "<kStateUserNameKey>=<name>"): kStateFileName in kDefaultStateDir, the
// whole path being kDefaultStatePath. The daemon may be pointed at another
// folder; readers of the installed daemon's file use kDefaultStatePath.
// The media server reads the same file (server/app/lib/contract.js); the
// daemon's --contract prints this side and a test compares the two.
inline constexpr char kStateUserNameKey[] = "userName";
inline constexpr char kDefaultStateDir[] = "/var/lib/trovia";
inline constexpr char kStateFileName[] = "com.trovia.server.helper.ini";

namespace detail {
template <size_t A, size_t B>
constexpr std::array<char, A + B> joinPath(const char (&dir)[A], const char (&file)[B]) {
  std::array<char, A + B> out{};
  size_t at = 0;
  for (size_t i = 0; i + 1 < A; ++i) out[at++] = dir[i];
  out[at++] = '/';
  for (size_t i = 0; i < B; ++i) out[at++] = file[i];
  return out;
}
inline constexpr auto kDefaultStatePathText = joinPath(kDefaultStateDir, kStateFileName);
}  // namespace detail

inline constexpr const char *kDefaultStatePath = detail::kDefaultStatePathText.data();

}  // namespace trovia::helper
