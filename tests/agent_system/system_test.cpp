// Identity, processes, broadcasts, folders and interfaces.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "system/fs_cmd.h"
#include "system/net_cmd.h"
#include "system/sys_cmd.h"
#include "core/tr_cmd.h"
#include "core/tr_json.h"
#include "support/agent_process.h"
#include "support/notify_catcher.h"
#include "sys_support.h"
#include "trovia/langid.h"
#include "trovia/notify.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

// Builds the JSON form of a request, which can carry arguments of any type and names with
// characters that matter in the query form.
std::string JsonRequest(const char *name, const TRValue &args) {
  TRValue req = TRValue::object();
  req.set("name", name);
  req.set("args", args);
  std::string out;
  EXPECT_TRUE(TRJsonWrite(req, 0, out));
  return out;
}

TEST(SystemCommands, RegisteredInTableOrderWithTheirHelp) {
  // The order of the rows matters: it is the order in which the commands must be registered.
  const std::pair<const char *, const char *> ours[] = {
      {"pm_deny", "Prevent system from sleep"}, {"pm_allow", "Allow system sleep"},
      {"pm_reset", "Reset power management"},   {"pm_sleep", "Put computer to sleep"},
      {"pm_shutdown", "Shutdown computer"},     {"pm_restart", "Restart computer"},
      {"sysuuid", "System UUID"},               {"sysinfo", "System information"},
      {"broadcast", "Broadcast named message"}, {"procs", "Running processes"},
      {"plist", "Plist converter"},             {"folders", "Special folder locations"},
      {"help", "Help on commands"},             {"ifaces", "Network interfaces"},
  };
  std::vector<std::string> order;
  // Walks the registry and keeps only the names listed above, so other commands may stand between
  // them. A name registered twice would appear twice in `order` and fail the comparison.
  for (int i = 0; i < TRCmdCount(); ++i) {
    std::string name = TRCmdNameAt(i);
    for (const auto &o : ours)
      if (name == o.first) order.push_back(name);
  }
  std::vector<std::string> want;
  for (const auto &o : ours) want.push_back(o.first);
  EXPECT_EQ(order, want);

  AgentProcess agent(AgentPath());
  TRValue help = ResultOf(agent.request("help"));
  for (const auto &o : ours) {
    const TRValue *text = help.find(o.first);
    // Ends the test before a missing entry is dereferenced.
    ASSERT_TRUE(text) << o.first;
    EXPECT_EQ(*text, TRValue(o.second));
  }
}

TEST(SystemInfo, OsNameAndReleaseCode) {
  TempDir dir;
  // `code` starts at 0x1000 and changes only for 10.9, 10.10 and 10.11, whose second number
  // becomes the low digit: 10.10.1 gives 0x100A. 10.1 keeps 0x1000, so the number is compared as a
  // whole and not as a prefix of 10.10. Quotes of either kind, escapes and comment lines are
  // covered too.
  const struct {
    const char *file;  // null: no file
    const char *osname;
    int code;
  } table[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "Debian GNU/Linux 12", 0x1000},
      {"# comment\nNAME='Mac OS X'\nVERSION_ID=10.9.5\n", "Mac OS X 10.9.5", 0x1009},
      {"NAME=Test\nVERSION_ID=\"10.10.1\"\n", "Test 10.10.1", 0x100A},
      {"NAME=Test\nVERSION_ID=10.11\n", "Test 10.11", 0x100B},
      {"NAME=Test\nVERSION_ID=10.12.1\n", "Test 10.12.1", 0x1000},
      {"NAME=Test\nVERSION_ID=10.1\n", "Test 10.1", 0x1000},
      {"NAME=\"Escaped \\\"Name\\\"\"\nVERSION_ID=1\n", "Escaped \"Name\" 1", 0x1000},
      // A rolling release has no version: the name alone, not "(null)".
      {"NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux", 0x1000},
  };
  int n = 0;
  for (const auto &c : table) {
    // A file of its own for every row, so nothing is left over from the row before.
    std::string path = dir.write("os-release" + std::to_string(n++), c.file);
    int code = 0x1000;
    EXPECT_EQ(osVersionFrom(path.c_str(), &code), c.osname);
    EXPECT_EQ(code, c.code) << c.file;
  }
  // An unreadable record gives the kernel's own name and leaves the code.
  int code = 0x1000;
  EXPECT_EQ(osVersionFrom(dir.file("missing").c_str(), &code), "Linux");
  EXPECT_EQ(code, 0x1000);
}

TEST(SystemInfo, DescribesThisMachineAndUser) {
  // These three would take precedence over LANG, so they are unset for LANG alone to decide. The
  // agent inherits the result, which is why the overrides come before it.
  ScopedEnv lcAll("LC_ALL", nullptr), lcMessages("LC_MESSAGES", nullptr), language("LANGUAGE", nullptr);
  ScopedEnv lang("LANG", "pt_BR.UTF-8");
  AgentProcess agent(AgentPath());
  TRValue info = ResultOf(agent.request("sysinfo"));
  ASSERT_TRUE(info.isObject());
  // Arguments in either request form must change nothing, and repeated requests must agree.
  EXPECT_EQ(ResultOf(agent.request("sysinfo?x=1")), info);
  EXPECT_EQ(ResultOf(agent.request(JsonRequest("sysinfo", TRValue(5)))), info);

  int code = 0x1000;
  // Worked out in the test process from the same system record, so the test holds on any
  // distribution.
  std::string osname = osVersion(&code);
  EXPECT_EQ(*info.find("osname"), TRValue(osname));
  EXPECT_EQ(*info.find("ostype"), TRValue(static_cast<unsigned>(code)));  // positive JSON integers read as unsigned
  EXPECT_EQ(*info.find("osbits"), TRValue(64u));
  EXPECT_EQ(*info.find("mybits"), TRValue(64u));
  EXPECT_EQ(*info.find("displayLanguage"), TRValue("pt-BR"));
  // The login name goes by the effective user ID, the root flag below by the real one.
  const struct passwd *pw = getpwuid(geteuid());
  ASSERT_TRUE(pw);
  EXPECT_EQ(*info.find("logonName"), TRValue(pw->pw_name));
  std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
  // The full name is the part of the GECOS field before the first comma: "Test User,Room 4" gives
  // "Test User". Without a comma find() returns npos and substr() keeps the whole text.
  gecos = gecos.substr(0, gecos.find(','));
  // An empty name must be left out of the reply altogether, not sent as an empty string.
  if (gecos.empty())
    EXPECT_FALSE(info.find("userFullName"));
  else
    EXPECT_EQ(*info.find("userFullName"), TRValue(gecos));
  EXPECT_EQ(*info.find("userIsRoot"), TRValue(getuid() == 0));
  EXPECT_EQ(*info.find("folders"), ResultOf(agent.request("folders")));
  EXPECT_EQ(*info.find("ifaces"), ResultOf(agent.request("ifaces")));
  EXPECT_EQ(*info.find("uuid"), ResultOf(agent.request("sysuuid")));
  // Catches members that were added without a check here: the eleven looked up above, or ten when
  // there is no full name. A null uuid still counts as a member.
  EXPECT_EQ(info.members().size(), 11u - (gecos.empty() ? 1 : 0));
}

TEST(SystemInfo, UuidIsTheFirmwareIdOrNullWithAnErrorLine) {
  AgentProcess agent(AgentPath());
  TRValue uuid = ResultOf(agent.request("sysuuid"));
  // This file is usually readable by root only and missing on many machines, so the test reads it
  // itself to learn which of the two outcomes to expect.
  std::ifstream in("/sys/class/dmi/id/product_uuid");
  std::string expected;
  if (in) std::getline(in, expected);
  if (expected.empty()) {
    EXPECT_TRUE(uuid.isNull());
    // The error output is compared only after the agent has ended, when nothing more can be added
    // to it.
    agent.wait();
    EXPECT_EQ(agent.standardError(), "Unknown system UUID\n");
  } else {
    EXPECT_EQ(uuid, TRValue(expected));
  }
  // Through the function: a missing source is none, with the line.
  TempDir dir;
  EXPECT_FALSE(systemUUIDFrom(dir.file("none").c_str()));
  // The line end must not become part of the ID.
  EXPECT_EQ(systemUUIDFrom(dir.write("uuid", "4C4C4544-0042-3510-8052-B4C04F564433\n").c_str()).value_or(""),
            "4C4C4544-0042-3510-8052-B4C04F564433");
}

TEST(DisplayLanguage, LocaleNamesBecomeLanguageIds) {
  // The encoding after "." and the modifier after "@" are dropped and underscores become hyphens,
  // so zh_Hant_TW.UTF-8 gives zh-Hant-TW. C, POSIX and the empty name count as English.
  const std::pair<const char *, const char *> names[] = {
      {"pt_BR.UTF-8", "pt-BR"}, {"de_DE@euro", "de-DE"}, {"fr", "fr"},          {"C", "en"},
      {"POSIX", "en"},          {"C.UTF-8", "en"},       {"", "en"},            {"zh_Hant_TW.UTF-8", "zh-Hant-TW"},
      {"sr_RS@latin", "sr-RS"}, {"en_US", "en-US"},
  };
  for (const auto &n : names) EXPECT_EQ(trovia::LanguageIdFromLocale(n.first), n.second) << n.first;

  // The locale comes from the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty; the
  // third row passes over an empty LC_ALL. LANGUAGE then overrides it with its first non-empty
  // entry, so "::it_IT:fr" gives it-IT, unless the locale is C or missing.
  const struct {
    const char *lcAll, *lcMessages, *lang, *language, *id;
  } envs[] = {
      {nullptr, nullptr, "pt_BR.UTF-8", nullptr, "pt-BR"},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "pt_BR.UTF-8", nullptr, "de-DE"},
      {"", "fr_FR.UTF-8", "pt_BR.UTF-8", nullptr, "fr-FR"},
      {nullptr, nullptr, "en_US.UTF-8", "nl:de", "nl"},
      // LANGUAGE counts whenever the locale is not C, plain "en" included.
      {nullptr, nullptr, "en", "fr_FR", "fr-FR"},
      {nullptr, nullptr, "de_DE.UTF-8", "::it_IT:fr", "it-IT"},
      {nullptr, nullptr, "C.UTF-8", "fr_FR", "en"},
      {nullptr, nullptr, nullptr, "fr_FR", "en"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
  };
  for (const auto &e : envs) {
    // All four are set or unset for every row, so the environment of whoever runs the tests has no
    // influence.
    ScopedEnv a("LC_ALL", e.lcAll), b("LC_MESSAGES", e.lcMessages), c("LANG", e.lang), d("LANGUAGE", e.language);
    EXPECT_EQ(trovia::UserLanguageId(), e.id) << (e.lang ? e.lang : "-") << " " << (e.language ? e.language : "-");
  }
}

// Copies an executable under a new name.
std::string CopyProgram(const TempDir &dir, const std::string &from, const std::string &name) {
  // Expects a name not yet used in `dir`, as copy_file throws when the target exists. The
  // permissions are set so that the owner can run the copy.
  std::string to = dir.file(name);
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

TEST(Procs, ListsProcessesByExecutableName) {
  TempDir dir;
  // The names hold what could trip a lookup: a space and non-ASCII letters here, and 17 bytes in
  // "vanishing-sleeper", more than the 15 the kernel keeps as a process's short name.
  std::string plain = CopyProgram(dir, "/bin/sleep", "tr\xC3\xB6v sleeper");
  std::string gone = CopyProgram(dir, "/bin/sleep", "vanishing-sleeper");
  ChildProcess a({plain, "30"});
  ChildProcess b({gone, "30"});
  // ChildProcess returns once the child runs its new program.
  fs::remove(gone);  // the kernel now reports ".../vanishing-sleeper (deleted)"

  AgentProcess agent(AgentPath());
  TRValue procs = ResultOf(agent.request("procs"));
  ASSERT_TRUE(procs.isObject());
  // Holds for whatever else is running on the machine: keys are decimal process IDs and names are
  // bare file names, not empty and without a directory.
  for (const auto &[pid, name] : procs.members()) {
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
    ASSERT_TRUE(name.isString());
    EXPECT_FALSE(name.string().empty());
    EXPECT_EQ(name.string().find('/'), std::string::npos);
  }
  // A missing process gives "(absent)", so the test fails with a readable difference instead of
  // following a null pointer.
  auto nameOf = [&](pid_t pid) {
    const TRValue *v = procs.find(std::to_string(pid));
    return v ? v->string() : std::string("(absent)");
  };
  EXPECT_EQ(nameOf(agent.pid()), "TroviaAgent");
  EXPECT_EQ(nameOf(getpid()), "agent_system_tests");
  EXPECT_EQ(nameOf(a.pid()), "tr\xC3\xB6v sleeper");
  EXPECT_EQ(nameOf(b.pid()), "vanishing-sleeper");
  EXPECT_EQ(ResultOf(agent.request("procs?x=1")).find(std::to_string(agent.pid()))->string(), "TroviaAgent");
}

TEST(Broadcast, PostsTheNamedNotification) {
  // Quotes, commas, equals signs and backslashes must arrive unchanged, as must non-ASCII text. In
  // the third name the letters c and d are written \x63 and \x64, because a hex escape takes in
  // every hex digit that follows and would swallow them.
  const std::string names[] = {
      "com.trovia.ready",
      "name with \"quotes\", spaces, commas=and equals",
      "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9.\xE5\x90\x8D\xE5\x89\x8D",
      "back\\slash",
  };
  AgentProcess agent(AgentPath());
  // The query form carries the readiness name as it stands.
  {
    // The catchers must be listening before the request is sent, since a notification is not kept
    // for those who come later.
    NotificationCatcher ready("com.trovia.ready");
    NotificationCatcher other("com.trovia.other");
    EXPECT_EQ(agent.request("broadcast?name=com.trovia.ready"), "{\"res\":true}");
    // Other programs of the session may post this name too.
    const auto got = ready.namesFor(1);
    EXPECT_GE(got.size(), 1u);
    for (const auto &n : got) EXPECT_EQ(n, "com.trovia.ready");
    // A catcher for a different name must get nothing, which shows that delivery goes by name.
    EXPECT_TRUE(other.waitFor(0).empty());
  }
  for (const auto &name : names) {
    NotificationCatcher catcher(name);
    TRValue args = TRValue::object();
    args.set("name", name);
    EXPECT_EQ(agent.request(JsonRequest("broadcast", args)), "{\"res\":true}") << name;
    // Exactly one is required here, unlike above, so a notification posted twice would fail.
    EXPECT_EQ(catcher.namesFor(1), std::vector<std::string>{name});
  }
}

TEST(Broadcast, RefusesWhatCannotBePosted) {
  AgentProcess agent(AgentPath());
  const std::pair<std::string, std::string> table[] = {
      {"broadcast", "Invalid broadcast message name"},
      {"broadcast?name=", "Invalid broadcast message name"},
      {"broadcast?other=x", "Invalid broadcast message name"},
      {"{\"name\":\"broadcast\",\"args\":{\"name\":5}}", "Invalid broadcast message name"},
      {"{\"name\":\"broadcast\",\"args\":\"com.trovia.ready\"}", "Invalid broadcast message name"},
      {"broadcast?name=it's", "Notification name must not contain an apostrophe"},
      {"{\"name\":\"broadcast\",\"args\":{\"name\":\"a\\u0000b\"}}", "Invalid broadcast message name"},
  };
  for (const auto &[request, error] : table)
    EXPECT_EQ(agent.request(request), "{\"err\":\"" + error + "\"}") << request;
}

TEST(Broadcast, WithoutASessionBusAnswersAnError) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/trovia/bus");
  ScopedEnv display("DISPLAY", nullptr);
  AgentProcess agent(AgentPath());
  TRValue reply = ParseJson(agent.request("broadcast?name=com.trovia.ready"));
  const TRValue *err = reply.find("err");
  ASSERT_TRUE(err && err->isString());
  // Only the prefix is compared, as the rest is the reason for the failed connection and can vary.
  EXPECT_TRUE(err->string().starts_with("No session bus: ")) << err->string();
  // The name is checked before the bus is needed, so a bad name gets its own error even without a
  // bus.
  EXPECT_EQ(agent.request("broadcast"), "{\"err\":\"Invalid broadcast message name\"}");
}

// Replaces any earlier content. The stream is a temporary, so the file is closed and complete when
// the statement ends, before an agent can read it.
void WriteFile(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(Folders, XdgFoldersAndFixedSystemFolders) {
  TempDir dir;
  std::string home = dir.file("home");
  fs::create_directories(home);
  ScopedEnv h("HOME", home.c_str()), t("TMPDIR", dir.file("tmp").c_str());
  ScopedEnv d("XDG_DATA_HOME", nullptr), c("XDG_CACHE_HOME", nullptr), s("XDG_STATE_HOME", nullptr),
      cfg("XDG_CONFIG_HOME", nullptr);
  const std::string fixed =
      "\"appData\":[\"" + home + "/.local/share\",\"/usr/local/share\"],\"applications\":\"/opt\",";
  const std::string fixed2 = "\"cache\":[\"" + home + "/.cache\",\"/var/cache\"],";
  const std::string fixed3 = "\"logs\":[\"" + home + "/.local/state\",\"/var/log\"],\"sharedPublic\":\"/srv\",\"temp\":\"" +
                             dir.file("tmp") + "\",";
  {
    // No user folders configured: empty media lists.
    AgentProcess agent(AgentPath());
    std::string reply = agent.request("folders");
    EXPECT_EQ(reply, "{\"res\":{" + fixed + "\"audio\":[]," + fixed2 + "\"document\":[],\"image\":[]," + fixed3 + "\"video\":[]}}");
    EXPECT_EQ(agent.request("folders?x=1"), reply);
  }
  // Pictures localised, videos with a non-ASCII name, music turned off by
  // pointing it at the home folder.
  WriteFile(home + "/.config/user-dirs.dirs",
            "# written by a test\n"
            "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
            "XDG_MUSIC_DIR=\"$HOME/\"\n"
            "XDG_VIDEOS_DIR=\"$HOME/Vid\xC3\xA9os\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  AgentProcess agent(AgentPath());
  EXPECT_EQ(agent.request("folders"),
            "{\"res\":{" + fixed + "\"audio\":[]," + fixed2 + "\"document\":[{\"name\":\"Dokumente\",\"path\":\"" +
                home + "/Dokumente\"}],\"image\":[{\"name\":\"Bilder\",\"path\":\"" + home +
                "/Bilder\"}]," + fixed3 + "\"video\":[{\"name\":\"Vid\xC3\xA9os\",\"path\":\"" + home +
                "/Vid\xC3\xA9os\"}]}}");

  // Explicit XDG base folders win over the home defaults.
  ScopedEnv d2("XDG_DATA_HOME", dir.file("data").c_str()), c2("XDG_CACHE_HOME", dir.file("cache").c_str()),
      s2("XDG_STATE_HOME", dir.file("state").c_str());
  AgentProcess agent2(AgentPath());
  TRValue folders = ResultOf(agent2.request("folders"));
  EXPECT_EQ(*folders.find("appData"), TRValue(TRValue::Array{dir.file("data"), "/usr/local/share"}));
  EXPECT_EQ(*folders.find("cache"), TRValue(TRValue::Array{dir.file("cache"), "/var/cache"}));
  EXPECT_EQ(*folders.find("logs"), TRValue(TRValue::Array{dir.file("state"), "/var/log"}));
  EXPECT_FALSE(fs_special(7));
  EXPECT_FALSE(fs_special(-1));
}

TEST(Ifaces, NamesEveryKnownInterfaceKind) {
  AgentProcess agent(AgentPath());
  TRValue faces = ResultOf(agent.request("ifaces"));
  ASSERT_TRUE(faces.isObject());
  // Linux provides a loopback interface in every network namespace, so this one can be relied on.
  EXPECT_EQ(*faces.find("lo"), TRValue("Loopback"));
  for (const auto &[name, display] : faces.members()) {
    EXPECT_TRUE(fs::exists("/sys/class/net/" + name)) << name;
    EXPECT_TRUE(display.isString() && !display.string().empty());
  }
  EXPECT_EQ(ResultOf(agent.request("ifaces?x=1")), faces);

  // Display names from a made-up sysfs.
  TempDir dir;
  // The type alone does not decide. For type 1, DEVTYPE selects Wi-Fi, Bridge, VLAN or Bond;
  // without it a "wireless" folder still means Wi-Fi, and otherwise it is Ethernet. Type 65534 is
  // a VPN with DEVTYPE=wireguard and a Tunnel without. An unknown type, or a folder with no files
  // at all, gives no name.
  const struct {
    const char *type;
    const char *uevent;
    bool wireless;
    const char *display;  // null: left out
  } table[] = {
      {"772", "INTERFACE=lo\n", false, "Loopback"},
      {"1", "INTERFACE=eth0\n", false, "Ethernet"},
      {"1", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n", false, "Wi-Fi"},
      {"1", "INTERFACE=wlan0\n", true, "Wi-Fi"},
      {"1", "DEVTYPE=bridge\nINTERFACE=br0\n", false, "Bridge"},
      {"1", "DEVTYPE=vlan\n", false, "VLAN"},
      {"1", "DEVTYPE=bond\n", false, "Bond"},
      {"512", "", false, "PPP"},
      {"65534", "DEVTYPE=wireguard\n", false, "VPN"},
      {"65534", "", false, "Tunnel"},
      {"9999", "", false, nullptr},
      {nullptr, nullptr, false, nullptr},
  };
  int n = 0;
  for (const auto &c : table) {
    // Every row gets its own folder, and a null entry creates no file, so the last row tests an
    // empty one.
    std::string d = dir.file("if" + std::to_string(n++));
    fs::create_directories(d);
    if (c.type) WriteFile(d + "/type", std::string(c.type) + "\n");
    if (c.uevent) WriteFile(d + "/uevent", c.uevent);
    if (c.wireless) fs::create_directories(d + "/wireless");
    auto got = net_display_name(d);
    // "(none)" stands for a missing name on both sides, so that the two can be compared as text.
    EXPECT_EQ(got.value_or("(none)"), c.display ? c.display : "(none)") << d;
  }
}

}  // namespace
