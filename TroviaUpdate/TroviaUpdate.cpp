// The updater's own program, run beside the application:
//
//   TroviaUpdate verify INFO_INI FILE SIGNATURE [LENGTH]
//       checks FILE against the base64 SIGNATURE with the "SUPublicEDKey"
//       of the bundle information file INFO_INI (and its length)
//   TroviaUpdate unpack ARCHIVE FOLDER
//       unpacks a bundle update into the empty FOLDER
//   TroviaUpdate relaunch --wait PID --bundle BUNDLE [--staged FOLDER]
//                         [--page PATH] [-- ARGUMENTS...]
//       the relaunch after an update (see update_relaunch.h)
//
// Exit status 0 on success, 1 on a refusal or failure, 2 on wrong usage.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "trovia/ini.h"
#include "update_relaunch.h"
#include "update_sig.h"
#include "update_unpack.h"

using namespace trovia::update;

namespace {

int usage() {
  fprintf(stderr,
          "usage: TroviaUpdate verify INFO_INI FILE SIGNATURE [LENGTH]\n"
          "       TroviaUpdate unpack ARCHIVE FOLDER\n"
          "       TroviaUpdate relaunch --wait PID --bundle BUNDLE [--staged FOLDER] [--page PATH] [-- ARGS...]\n");
  return 2;
}

int verify(const std::vector<std::string> &args) {
  if (args.size() != 3 && args.size() != 4) return usage();
  auto info = trovia::ini::ParseFile(args[0], trovia::ini::kUTF8, nullptr);
  std::string key;
  if (info && info->count("SUPublicEDKey")) key = info->at("SUPublicEDKey");
  if (key.empty()) {
    fprintf(stderr, "TroviaUpdate: %s: no public key\n", args[0].c_str());
    return 1;
  }
  std::optional<uint64_t> length;
  if (args.size() == 4) {
    char *end = nullptr;
    unsigned long long n = strtoull(args[3].c_str(), &end, 10);
    if (args[3].empty() || *end || args[3][0] == '-') return usage();
    length = n;
  }
  trovia::Error detail;
  Refusal r = verifyFile(args[1], args[2], key, length, &detail);
  if (r != Refusal::None) {
    fprintf(stderr, "TroviaUpdate: %s: %s%s%s\n", args[1].c_str(), refusalText(r),
            detail.description.empty() ? "" : ": ", detail.description.c_str());
    return 1;
  }
  return 0;
}

int unpack(const std::vector<std::string> &args) {
  if (args.size() != 2) return usage();
  trovia::Error error;
  if (!unpackBundle(args[0], args[1], &error)) {
    fprintf(stderr, "TroviaUpdate: %s\n", error.description.c_str());
    return 1;
  }
  return 0;
}

int relaunchCommand(const std::vector<std::string> &args) {
  RelaunchPlan plan;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) return usage();
    const std::string &v = args[++i];
    if (a == "--wait")
      plan.waitPid = static_cast<pid_t>(atol(v.c_str()));
    else if (a == "--bundle")
      plan.bundle = v;
    else if (a == "--staged")
      plan.staged = v;
    else if (a == "--page")
      plan.page = v;
    else
      return usage();
  }
  plan.arguments.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  if (plan.bundle.empty()) return usage();
  return relaunch(plan);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "verify") return verify(args);
  if (command == "unpack") return unpack(args);
  if (command == "relaunch") return relaunchCommand(args);
  return usage();
}
