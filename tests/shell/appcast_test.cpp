// The update feed reader and the version order.
#include <gtest/gtest.h>

#include "update/TRAppcast.h"
#include "core/TRError.h"

namespace {

TEST(Versions, CompareInReleaseOrder) {
  // Number parts compare as numbers, so 1.10 comes after 1.9; missing parts count as zero, so
  // 1.0.0 equals 1; a letter part sorts before the plain release, so 1.0b1 precedes 1.0. The row
  // with 21 digits is beyond 64 bits, so a conversion to an integer type would not hold it.
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"1.0", "1.0", 0},     {"1.0", "1", 0},         {"1.0.0", "1", 0},      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},   {"2", "1.99.99", 1},     {"1.0.1", "1.0", 1},    {"1.0b1", "1.0", -1},
      {"1.0", "1.0b1", 1},   {"1.0a2", "1.0b1", -1},  {"1.0b2", "1.0b10", -1}, {"010", "10", 0},
      {"1.0-rc1", "1.0", -1}, {"", "", 0},            {"", "0.1", -1},        {"123456789012345678901", "9", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(TRCompareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected)
        << c.a << " vs " << c.b;
}

// Four items, one of them without a version. The version stands once in an attribute of the
// enclosure and once in an element of its own, and one signature has spaces around it, so the
// parser meets each form.
const char kFeed[] = R"xml(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Trovia</title>
    <item>
      <title>Version 1.2</title>
      <description><![CDATA[<p>Faster <b>thumbnails</b>.</p>]]></description>
      <enclosure url="https://example.org/dl/Trovia-1.2.tar.gz" sparkle:version="1.2" length="10" type="application/octet-stream"
                 sparkle:edSignature=" c2lnbmF0dXJl "/>
    </item>
    <item>
      <title>Version 1.10</title>
      <sparkle:version>1.10</sparkle:version>
      <sparkle:shortVersionString>1.10 (beta)</sparkle:shortVersionString>
      <link>https://example.org/trovia/1.10</link>
      <enclosure url="https://example.org/dl/Trovia-1.10.tar.gz" length="-3" edSignature="b3RoZXI="/>
    </item>
    <item><title>No version here</title></item>
    <item>
      <title>Script link</title>
      <enclosure url="javascript:alert(1)" sparkle:version="9.0"/>
    </item>
  </channel>
</rss>)xml";

TEST(Appcast, ReadsItemsWithVersionsAndPicksTheNewest) {
  trovia::Error error;
  auto items = TRParseAppcast(kFeed, &error);
  ASSERT_TRUE(items) << error.description;
  // The item without a version is dropped, so index 2 is the one with the script link.
  ASSERT_EQ(items->size(), 3);
  EXPECT_EQ((*items)[0].version, "1.2");
  // Without a short version string the version itself is shown.
  EXPECT_EQ((*items)[0].displayVersion, "1.2");
  EXPECT_EQ((*items)[0].downloadURL.toString(), "https://example.org/dl/Trovia-1.2.tar.gz");
  EXPECT_EQ((*items)[0].releaseNotes, "Faster thumbnails.");
  EXPECT_EQ((*items)[0].length, 10);
  EXPECT_EQ((*items)[0].edSignature, "c2lnbmF0dXJl");
  EXPECT_EQ((*items)[1].displayVersion, "1.10 (beta)");
  EXPECT_EQ((*items)[1].downloadURL.toString(), "https://example.org/dl/Trovia-1.10.tar.gz");
  // A length that is not a plain count is unknown; a signature may come
  // without the namespace.
  EXPECT_EQ((*items)[1].length, -1);
  EXPECT_EQ((*items)[1].edSignature, "b3RoZXI=");
  EXPECT_EQ((*items)[2].length, -1);
  // Only web addresses are kept from a feed.
  EXPECT_TRUE((*items)[2].downloadURL.isEmpty());

  auto newest = TRNewestUpdate(*items, "1.0");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->version, "9.0");
  // 9.0 wins even without a download address. With it gone, 1.10 must beat 1.2, which an order by
  // text would turn round.
  items->removeLast();
  EXPECT_EQ(TRNewestUpdate(*items, "1.0")->version, "1.10");
  // The version already installed is no update.
  EXPECT_FALSE(TRNewestUpdate(*items, "1.10"));
  EXPECT_FALSE(TRNewestUpdate(*items, "2.0"));
}

TEST(Appcast, RefusesWhatIsNotAFeed) {
  // Nothing, plain text, HTML, a feed cut short and one with its channel left open each give no
  // list and an error text.
  for (const char *text : {"", "not xml at all", "<html><body>Not found</body></html>", "<rss><channel><item>",
                           "<?xml version='1.0'?><rss><channel></rss>"}) {
    trovia::Error error;
    EXPECT_FALSE(TRParseAppcast(text, &error)) << text;
    EXPECT_FALSE(error.description.empty()) << text;
  }
  trovia::Error error;
  // A well-formed feed without items is a success with an empty list, which callers can tell from
  // a refusal.
  auto empty = TRParseAppcast("<rss version='2.0'><channel><title>x</title></channel></rss>", &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEmpty());
}

}  // namespace
