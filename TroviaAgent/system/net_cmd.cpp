/*
 * Builds a dictionary from network interface name to display name. cmd_ifaces takes the names from
 * getifaddrs and has net_display_name classify the sysfs folder of each name not yet listed. The
 * classification goes from specific evidence to general: the loopback type, the wireless entries,
 * DEVTYPE, and last the hardware type number. An interface that none of these settles is left out.
 */
#include "system/net_cmd.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

constexpr const char kSysNet[] = "/sys/class/net/";

std::string firstLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// DEVTYPE from the interface's uevent file ("wlan", "bridge", ...).
std::string devType(const std::string &dir) {
  std::ifstream in(dir + "/uevent");
  std::string line;
  // The prefix is 8 characters long, so "DEVTYPE=wlan" gives "wlan".
  while (std::getline(in, line))
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  return {};
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct DevTypeName {
  const char *devtype;
  const char *display;
};
constexpr DevTypeName kDevTypes[] = {
    {"wlan", "Wi-Fi"}, {"bridge", "Bridge"},   {"bond", "Bond"},           {"vlan", "VLAN"},
    {"wwan", "WWAN"},  {"bluetooth", "Bluetooth PAN"}, {"wireguard", "VPN"}, {"team", "Bond"},
};

}  // namespace

std::optional<std::string> net_display_name(const std::string &dir) {
  std::string typeText = firstLine(dir + "/type");
  // firstLine also gives an empty string for a file it cannot open, so a missing interface folder
  // ends here.
  if (typeText.empty()) return std::nullopt;
  int type = std::atoi(typeText.c_str());
  if (type == ARPHRD_LOOPBACK) return "Loopback";
  // Must precede the switch on type: Wi-Fi interfaces commonly report ARPHRD_ETHER and would come
  // out as "Ethernet". The DEVTYPE lookup comes early for the same reason, for example for
  // bridges.
  if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return "Wi-Fi";
  std::string kind = devType(dir);
  for (const auto &d : kDevTypes)
    if (kind == d.devtype) return d.display;
  switch (type) {
    case ARPHRD_ETHER: return "Ethernet";
    case ARPHRD_PPP: return "PPP";
    case ARPHRD_NONE:  // tun
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return "Tunnel";
    case ARPHRD_INFINIBAND: return "InfiniBand";
    case ARPHRD_IEEE1394: return "FireWire";
    default: return std::nullopt;
  }
}

TRResult cmd_ifaces(const char *, const TRValue &) {
  TRValue faces = TRCreateDictionary(16);
  struct ifaddrs *raw = nullptr;
  // A failed listing is answered with an empty dictionary, not an error.
  if (getifaddrs(&raw) != 0) return faces;
  std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  // One entry per interface and address family; the name decides.
  for (struct ifaddrs *a = raw; a; a = a->ifa_next) {
    // An interface without a display name is never stored, so it is classified again for each
    // further address it has.
    if (!a->ifa_name || !*a->ifa_name || faces.find(a->ifa_name)) continue;
    // Interface names never hold a slash; refuse one rather than leave the
    // sysfs folder.
    std::string name(a->ifa_name);
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    auto display = net_display_name(kSysNet + name);
    if (display) faces.set(name, *display);
  }
  return faces;
}
