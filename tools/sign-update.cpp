// Signs update files for the appcast feed.
//
//   sign-update --generate KEYFILE     makes a key pair: the secret key goes to
//                                      KEYFILE (mode 0600, never overwritten),
//                                      the public key (the bundle's
//                                      SUPublicEDKey) is printed
//   sign-update --public KEYFILE       prints the public key of a secret key
//   sign-update KEYFILE FILE           prints the file's signature and length
//   sign-update --appcast KEYFILE FILE --version V --url URL
//               [--short-version S] [--title T]
//                                      prints a whole appcast item
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_sig.h"

using namespace trovia::update;

namespace {

// Returns 2, so a calling script can tell a wrong command line from a failed operation, which
// exits with 1.
int usage() {
  std::cerr << "usage: sign-update --generate KEYFILE\n"
               "       sign-update --public KEYFILE\n"
               "       sign-update KEYFILE FILE\n"
               "       sign-update --appcast KEYFILE FILE --version V --url URL [--short-version S] [--title T]\n";
  return 2;
}

// The public key is printed only once the secret key has been written, synced and closed without
// error, so nobody can publish a key whose secret half was not stored.
int generate(const std::string &path) {
  KeyPair pair = generateKeyPair();
  // O_EXCL: an existing key is never replaced, so a slip cannot lose the key
  // every installed copy trusts.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::cerr << "sign-update: " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string line = pair.secretKey + "\n";
  // The mode given to open is narrowed by the umask, so fchmod sets exactly 0600. A short write
  // counts as a failure, and the chain stops at the first step that fails.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            fsync(fd) == 0;
  // close stands before ok so that the descriptor is closed even after an earlier failure.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    std::cerr << "sign-update: " << path << ": " << std::strerror(errno) << "\n";
    // A leftover partial file would also make the next run fail, because O_EXCL refuses an
    // existing path.
    unlink(path.c_str());
    return 1;
  }
  std::cout << "Public key (SUPublicEDKey): " << pair.publicKey << "\n";
  return 0;
}

// Takes only the first line, without its newline, which matches what generate writes. A key counts
// as valid if a public key can be derived from it. On false, *key may already hold the rejected
// text.
bool readSecretKey(const std::string &path, std::string *key) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::cerr << "sign-update: " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  // Tests the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0. This is only a
  // warning, and the key is still used.
  if (st.st_mode & 077) std::cerr << "sign-update: warning: " << path << " can be read by others\n";
  std::ifstream in(path);
  std::getline(in, *key);
  if (publicKeyOf(*key).empty()) {
    std::cerr << "sign-update: " << path << ": not a secret key made by sign-update --generate\n";
    return false;
  }
  return true;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. Other bytes,
// including those of UTF-8 text, pass through unchanged.
std::string xmlEscaped(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string rfc822Now() {
  char buf[64];
  time_t now = time(nullptr);
  struct tm tm;
  // UTC is needed here because the format below writes +0000 as fixed text.
  gmtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--generate") return generate(args[1]);
  if (args.size() == 2 && args[0] == "--public") {
    std::string secret;
    if (!readSecretKey(args[1], &secret)) return 1;
    std::cout << publicKeyOf(secret) << "\n";
    secret.assign(secret.size(), '\0');
    return 0;
  }

  bool appcast = !args.empty() && args[0] == "--appcast";
  // With the flag removed, both signing forms have the key file at 0, the file at 1 and options
  // from 2.
  if (appcast) args.erase(args.begin());
  // Also catches --generate or --public with a wrong number of arguments, since neither matched
  // above.
  if (args.size() < 2 || args[0].rfind("--", 0) == 0) return usage();
  std::string keyFile = args[0], file = args[1];
  std::string version, url, shortVersion, title;
  // Options come in name and value pairs, and a repeated one keeps its last value. KEYFILE FILE
  // --version 2 --url has five entries, so at i = 4 the value is missing and usage is shown. The
  // plain form accepts no further arguments.
  for (size_t i = 2; i < args.size(); i += 2) {
    if (!appcast || i + 1 >= args.size()) return usage();
    const std::string &name = args[i], &value = args[i + 1];
    if (name == "--version") version = value;
    else if (name == "--url") url = value;
    else if (name == "--short-version") shortVersion = value;
    else if (name == "--title") title = value;
    else return usage();
  }
  if (appcast && (version.empty() || url.empty())) return usage();

  std::string secret;
  if (!readSecretKey(keyFile, &secret)) return 1;
  trovia::Error detail;
  auto signature = signFile(file, secret, &detail);
  secret.assign(secret.size(), '\0');
  if (!signature) {
    std::cerr << "sign-update: " << detail.description << "\n";
    return 1;
  }
  if (!appcast) {
    std::cout << "edSignature=\"" << signature->signature << "\" length=\"" << signature->length << "\"\n";
    return 0;
  }
  // The short version must be settled before the title, which is built from it: --version 120
  // alone gives "Version 120", while adding --short-version 1.2 gives "Version 1.2".
  if (shortVersion.empty()) shortVersion = version;
  if (title.empty()) title = "Version " + shortVersion;
  std::cout << "<item>\n"
            << "  <title>" << xmlEscaped(title) << "</title>\n"
            << "  <pubDate>" << rfc822Now() << "</pubDate>\n"
            << "  <enclosure url=\"" << xmlEscaped(url) << "\" sparkle:version=\"" << xmlEscaped(version)
            << "\" sparkle:shortVersionString=\"" << xmlEscaped(shortVersion) << "\" length=\"" << signature->length
            << "\" type=\"application/octet-stream\" sparkle:edSignature=\"" << signature->signature << "\"/>\n"
            << "</item>\n";
  return 0;
}
