// The INI reader and the message catalogue, on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "trovia/ini.h"
#include "trovia/msg.h"

using trovia::test::TempDir;

namespace {

struct LineCase {
  const char *line;
  const char *key;    // null: the line adds nothing
  const char *value;
};

// The first = without a backslash before it splits the line, both sides are trimmed, and an empty
// side means nothing is added. The backslash stays in the text: in a\==b the first = is escaped
// and the second splits, giving the key a\= and the value b. A leading = settles the matter at
// once, so =a=b is dropped and not split at its second =.
const LineCase kLines[] = {
    {"  key = value  ", "key", "value"},
    {"\tkey\t=\tvalue\t", "key", "value"},
    {"=value", nullptr, nullptr},
    {"key=", nullptr, nullptr},
    {"key =   ", nullptr, nullptr},
    {"=a=b", nullptr, nullptr},
    {"ab", nullptr, nullptr},
    {"a=b", "a", "b"},
    {"; a=b", nullptr, nullptr},
    {"[section]", nullptr, nullptr},
    {"[a]=b", nullptr, nullptr},
    {"#a=b", "#a", "b"},
    {"url=a=b", "url", "a=b"},
    {"a\\=b", nullptr, nullptr},
    {"a\\=b=c", "a\\=b", "c"},
    {"k=v\\=w", "k", "v\\=w"},
    {"k=\"quoted value\"", "k", "\"quoted value\""},
    {"k=v;not a comment", "k", "v;not a comment"},
    {"a\\==b", "a\\=", "b"},  // the second "=" is not escaped
    {"a =\xC2\xA0", nullptr, nullptr},  // a no-break space is white space
    {"\xE2\x80\x83k\xE2\x80\x83=\xE2\x80\x83v\xE2\x80\x83", "k", "v"},  // em spaces
    {"\xC3\xA9=\xC3\xBC", "\xC3\xA9", "\xC3\xBC"},  // three characters in four bytes
    {"\xC3\xA9=", nullptr, nullptr},
};

TEST(IniLine, EveryRowOfTheTable) {
  for (const LineCase &c : kLines) {
    trovia::ini::Map map;
    trovia::ini::ParseLine(c.line, map);
    if (!c.key) {
      EXPECT_TRUE(map.empty()) << "line: " << c.line;
    } else {
      ASSERT_EQ(map.size(), 1u) << "line: " << c.line;
      EXPECT_EQ(map.begin()->first, c.key) << "line: " << c.line;
      EXPECT_EQ(map.begin()->second, c.value) << "line: " << c.line;
    }
  }
}

// A line handed over on its own may end inside a UTF-8 sequence; the bytes
// after the view (here the rest of an em space) must not be read.
TEST(IniLine, CharacterCutByTheEndOfTheLine) {
  // In the first case 11 bytes leave ten spaces and the lone byte E2, with the = outside the view,
  // so nothing is added. In the second, 5 bytes leave k=v, a space and E2; that byte is not white
  // space, so it stays in the value and so does the space before it.
  struct {
    std::string buffer;
    size_t cut;
    const char *key;  // null: the line adds nothing
    const char *value;
  } cases[] = {
      {"          \xE2\x80\x83=v", 11, nullptr, nullptr},
      {"k=v \xE2\x80\x83", 5, "k", "v \xE2"},
  };
  for (const auto &c : cases) {
    trovia::ini::Map map;
    // A string_view's substr copies nothing, so the cut-off bytes still lie right behind the view,
    // where reading too far would change the result.
    trovia::ini::ParseLine(std::string_view(c.buffer).substr(0, c.cut), map);
    if (!c.key) {
      EXPECT_TRUE(map.empty()) << c.buffer;
    } else {
      ASSERT_EQ(map.size(), 1u) << c.buffer;
      EXPECT_EQ(map.begin()->first, c.key);
      EXPECT_EQ(map.begin()->second, c.value);
    }
  }
}

TEST(IniFile, LaterLinesWinAndEveryLineBreakSplits) {
  TempDir dir;
  // LF, CR LF, CR, NEL, line separator, paragraph separator.
  std::string text = "x=1\na=b\r\nc=d\re=f\xC2\x85g=h\xE2\x80\xA8i=j\xE2\x80\xA9x=2";
  // The x lines stand first and last: 2 replaces 1, and a last line without a break still counts.
  // A hex escape in a literal takes in all hex digits that follow, so the keys right after such
  // bytes are g, i and x; an a there would become part of the escape.
  auto map = trovia::ini::ParseFile(dir.write("a.ini", text), trovia::ini::kUTF8, nullptr);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (trovia::ini::Map{{"x", "2"}, {"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}, {"i", "j"}}));
}

TEST(IniFile, CrLfReadsLikeLf) {
  TempDir dir;
  // Section headers do not qualify the keys: b below [s] is stored as plain b.
  auto lf = trovia::ini::ParseFile(dir.write("lf", "a = 1\n[s]\nb=2\n; c=3\n"), trovia::ini::kUTF8, nullptr);
  auto crlf = trovia::ini::ParseFile(dir.write("crlf", "a = 1\r\n[s]\r\nb=2\r\n; c=3\r\n"), trovia::ini::kUTF8, nullptr);
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(*lf, *crlf);
  EXPECT_EQ(*lf, (trovia::ini::Map{{"a", "1"}, {"b", "2"}}));
}

TEST(IniFile, FilesWithoutValidLinesGiveAnEmptyMap) {
  TempDir dir;
  for (const char *text : {"", "\n\n", "; only a comment\n[section]\nab\n", "\xEF\xBB\xBF"}) {
    auto map = trovia::ini::ParseFile(dir.write("f", text), trovia::ini::kUTF8, nullptr);
    // A file with nothing to offer is still a success: the result holds a map, and that map is
    // empty.
    ASSERT_TRUE(map) << text;
    EXPECT_TRUE(map->empty()) << text;
  }
}

TEST(IniFile, UnreadableOrUndecodableFilesGiveNothingAndAnError) {
  TempDir dir;
  // One undecodable line fails the whole file, even with a good a=b before it. In "lone" the file
  // ends after the first byte of a two-byte character. The text of "ok" is fine, so its failure
  // comes from the encoding alone.
  struct {
    std::string path;
    int encoding;
  } cases[] = {
      {dir.file("missing"), trovia::ini::kUTF8},
      {dir.path().string(), trovia::ini::kUTF8},  // a folder
      {dir.write("bad", "a=b\n\xFF\xFE=c\n"), trovia::ini::kUTF8},
      {dir.write("lone", "a=\xC3"), trovia::ini::kUTF8},
      {dir.write("ok", "a=b"), 1},  // an encoding the reader does not know
  };
  for (auto &c : cases) {
    trovia::Error error;
    EXPECT_FALSE(trovia::ini::ParseFile(c.path, c.encoding, &error)) << c.path;
    EXPECT_FALSE(error.description.empty()) << c.path;
    EXPECT_EQ(error.domain, trovia::kErrorDomain);
    // The error slot is optional.
    EXPECT_FALSE(trovia::ini::ParseFile(c.path, c.encoding, nullptr));
  }
}

TEST(IniFile, ByteOrderMarkAndNulBytes) {
  TempDir dir;
  // Left in place, the three mark bytes would become part of the first key, and at("key") would
  // throw.
  auto map = trovia::ini::ParseFile(dir.write("bom", "\xEF\xBB\xBFkey=v\n"), trovia::ini::kUTF8, nullptr);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("key"), "v");
  // The explicit lengths carry the NUL into the string; a plain literal would end there. The text
  // is five bytes long, the value three.
  std::string withNul("n=a", 3);
  withNul += std::string("\0b", 2);
  auto nul = trovia::ini::ParseText(withNul, nullptr);
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->at("n"), std::string("a\0b", 3));
}

// Has to run before the fixture tests below, since a loaded catalogue outlives the test that
// loaded it.
TEST(CatalogueEmpty, LookupBeforeAnyLoadGivesTheText) { EXPECT_EQ(trovia::msg::Translate("Start Server"), "Start Server"); }

// The catalogue follows the user's language from the environment.
class Catalogue : public ::testing::Test {
 protected:
  // These three variables take precedence over LANG, so they must be gone for language() to
  // decide.
  void SetUp() override {
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    trovia::msg::SetLogSink([this](const std::string &line) { log.push_back(line); });
  }
  // The sink holds a pointer to this fixture and must be dropped before the fixture is destroyed.
  void TearDown() override { trovia::msg::SetLogSink(nullptr); }
  void language(const char *lang) { setenv("LANG", lang, 1); }

  TempDir dir;
  std::vector<std::string> log;
};

TEST_F(Catalogue, TranslatesFromThePreferredLanguage) {
  dir.write("gui_de.msg", "Start Server = Server starten\nStop Server=Server anhalten\n");
  dir.write("gui_en.msg", "Start Server=Start Server\n");
  language("de");
  ASSERT_TRUE(trovia::msg::Load(dir.path().string(), "gui"));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(trovia::msg::Translate("Start Server"), "Server starten");
  EXPECT_EQ(trovia::msg::Translate("Trovia Server Busy"), "Trovia Server Busy");
}

TEST_F(Catalogue, FallsBackToEnglishWithOneLogLine) {
  dir.write("gui_en.msg", "Start Server=Start it\n");
  // The codeset is cut off and the underscore becomes a hyphen, which gives the fr-FR in the log
  // line.
  language("fr_FR.UTF-8");
  ASSERT_TRUE(trovia::msg::Load(dir.path().string(), "gui"));
  EXPECT_EQ(log, std::vector<std::string>{"No message file for preffered language: fr-FR"});
  EXPECT_EQ(trovia::msg::Translate("Start Server"), "Start it");
  EXPECT_EQ(trovia::msg::Translate("Stop Server"), "Stop Server");
}

// pt_BR does not fall back to the plain pt file: the lookup goes straight to English, so the
// answer is Start and not Iniciar.
TEST_F(Catalogue, RegionIsNotDropped) {
  dir.write("gui_pt.msg", "Start Server=Iniciar\n");
  dir.write("gui_en.msg", "Start Server=Start\n");
  language("pt_BR.UTF-8");
  ASSERT_TRUE(trovia::msg::Load(dir.path().string(), "gui"));
  EXPECT_EQ(trovia::msg::Translate("Start Server"), "Start");
}

TEST_F(Catalogue, NoFileKeepsTheCatalogue) {
  dir.write("gui_en.msg", "Start Server=Loaded\n");
  language("en");
  ASSERT_TRUE(trovia::msg::Load(dir.path().string(), "gui"));
  TempDir empty;
  // The C locale counts as English, as the log line shows. No file is found, and the entries
  // loaded before stay in use.
  language("C");
  EXPECT_FALSE(trovia::msg::Load(empty.path().string(), "gui"));
  EXPECT_EQ(log, std::vector<std::string>{"No message file for preffered language: en"});
  EXPECT_EQ(trovia::msg::Translate("Start Server"), "Loaded");
}

// Unlike a missing file, one that is found but cannot be decoded also discards the earlier
// entries, so the lookup gives back its own text instead of Loaded.
TEST_F(Catalogue, UnreadableFileEmptiesTheCatalogue) {
  dir.write("gui_en.msg", "Start Server=Loaded\n");
  language("en");
  ASSERT_TRUE(trovia::msg::Load(dir.path().string(), "gui"));
  TempDir bad;
  bad.write("gui_en.msg", "Start Server=\xFF\xFF\n");
  EXPECT_FALSE(trovia::msg::Load(bad.path().string(), "gui"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Error parsing message file: ")) << log[0];
  EXPECT_EQ(trovia::msg::Translate("Start Server"), "Start Server");
}

TEST_F(Catalogue, OddLinesAreSkippedNotFatal) {
  dir.write("gui_en.msg", "; comment\r\n[Menu]\r\nStart Server = Go\r\nbroken line\r\n=x\r\n");
  language("en");
  ASSERT_TRUE(trovia::msg::Load(dir.path().string(), "gui"));
  EXPECT_EQ(trovia::msg::Translate("Start Server"), "Go");
  EXPECT_EQ(trovia::msg::Translate("broken line"), "broken line");
}

}  // namespace
