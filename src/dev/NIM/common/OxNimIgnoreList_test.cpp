/*
 * Runs short ignore texts through OxNimIgnoreList and checks who and what it then ignores. A line
 * that names a user feeds the user lookup behind IsIgnored, while a line whose user is "*" feeds
 * the address ranges behind IsIgnoredAddress. Workstation names are resolved through OxDnsCache,
 * so the fixture installs a fake resolver before each of its tests and puts the system one back
 * afterwards. Parse loads from memory, and two tests write real files to compare Load with the
 * same rules. The last test covers the list shared by the whole process, which it has to empty
 * again itself.
 */
#include "dev/NIM/common/OxNimIgnoreList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "platform/net/OxDnsCache.h"
#include "platform/testing/OxTestFiles.h"

namespace {

OxWString W(const char* utf8) { return OxWString::FromUtf8(utf8); }

// Names the tests resolve; everything else is unknown.
class FakeResolver : public OxResolver {
 public:
  // A name that is not in the table returns false and leaves the output vector as it was, which is
  // how a failed lookup reaches the list.
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    static const std::map<std::string, uint32_t> kNames = {
        {"ws-a", 0x0A000001}, {"ws-b", 0x0A000002}, {"printer", 0xC0A80005}};
    auto it = kNames.find(name);
    if (it == kNames.end()) return false;
    out = {it->second};
    return true;
  }
};

class IgnoreListTest : public ::testing::Test {
 protected:
  // The resolver is set through a static call and outlives the test object, so TearDown must undo
  // it or later tests would resolve through the fake.
  void SetUp() override { OxDnsCache::SetResolver(std::make_shared<FakeResolver>()); }
  void TearDown() override { OxDnsCache::UseSystemResolver(); }

  // The file name is only a label here, since the text comes from memory. PrintSelf shows it
  // later.
  static std::unique_ptr<OxNimIgnoreList> Parse(const std::string& text) {
    auto list = std::make_unique<OxNimIgnoreList>("ignore.txt");
    list->LoadFromText(text);
    return list;
  }
};

struct IgnoredCase {
  const char* user;
  const char* workstation;
  bool ignored;
};

TEST_F(IgnoreListTest, UsersAndWorkstations) {
  auto list = Parse(
      "Admin\n"
      "backup,\n"
      "  Anna  ,  WS-A  \r\n"
      "anna,ws-b\n"
      "svc,10.9.9.9\n"
      "corp\\joe\n"
      "a,b,c\n"
      "\n"
      "   \n"
      "Jörg,ws-b\n");
  const IgnoredCase cases[] = {
      {"admin", "anything", true},        // user alone: everywhere
      {"ADMIN", "10.0.0.7", true},        // case-insensitive
      {"backup", "ws-z", true},           // user and an empty field: everywhere
      {"anna", "ws-a", true},             // trimmed, lower-cased, carriage return gone
      {"Anna", "WS-A", true},
      {"anna", "10.0.0.1", true},         // ws-a resolves to this address
      {"anna", "ws-b", false},            // only the earliest line counts
      {"anna", "10.0.0.2", false},
      {"svc", "10.9.9.9", true},
      {"svc", "10.9.9.8", false},
      {"joe", "x", false},                // listed with its domain: callers pass it without
      {"a", "b", false},                  // three fields: skipped
      {"", "x", false},                   // blank lines name nobody
      {"JÖRG", "WS-B", true},             // non-ASCII case mapping
      {"nobody", "ws-a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list->IsIgnored(W(c.user), W(c.workstation)), c.ignored) << c.user << " at " << c.workstation;
  }
}

TEST_F(IgnoreListTest, UnresolvableListedWorkstationMatchesNoAddress) {
  auto list = Parse("anna,unknown-host\n");
  // The name still matches as text although it has no address.
  EXPECT_TRUE(list->IsIgnored(W("anna"), W("unknown-host")));
  // A failed lookup must not be kept as address 0, or this query would match.
  EXPECT_FALSE(list->IsIgnored(W("anna"), W("0.0.0.0")));
  EXPECT_FALSE(list->IsIgnored(W("anna"), W("10.0.0.1")));
}

// The count is the number of distinct ignored addresses, so it also catches addresses that neither
// of the two sample vectors mentions.
struct AddressCase {
  const char* line;
  std::vector<uint32_t> ignored;
  std::vector<uint32_t> notIgnored;
  uint64_t count;
};

TEST_F(IgnoreListTest, WildcardWorkstationsAndRanges) {
  const AddressCase cases[] = {
      {"*,10.0.0.1-10.0.0.3", {0x0A000001, 0x0A000002, 0x0A000003}, {0x0A000000, 0x0A000004}, 3},
      {"*, 10.0.0.3 - 10.0.0.1 ", {}, {0x0A000001, 0x0A000002, 0x0A000003}, 0},  // reversed: nothing
      {"*,10.0.0.5-10.0.0.5", {0x0A000005}, {0x0A000004, 0x0A000006}, 1},
      {"*,printer", {0xC0A80005}, {0xC0A80004}, 1},
      {"*,unknown-host", {}, {0}, 0},
      {"*", {}, {0, 0x0A000001}, 0},
      {"*,", {}, {0}, 0},
      {"*,10.0.0.1-10.0.0.2-10.0.0.3", {}, {0x0A000001, 0x0A000002}, 0},
      {"*,10.0.1-10.0.0.9", {}, {0x0A000001}, 0},                                 // not dotted
      {"*,10.0.0.256-10.0.0.9", {}, {0x0A000001}, 0},                             // above 255
      {"*,1.0.0.0-223.255.255.255", {0x01000000, 0x0A000001, 0xDFFFFFFF}, {0x00FFFFFF, 0xE0000000}, 0xDEFFFFFFULL + 1},
      {"*,0.0.0.0-10.0.0.1", {}, {0, 0x0A000001}, 0},                              // a zero end adds nothing
  };
  for (const auto& c : cases) {
    auto list = Parse(std::string(c.line) + "\n");
    for (uint32_t a : c.ignored) EXPECT_TRUE(list->IsIgnoredAddress(a)) << c.line << " " << a;
    for (uint32_t a : c.notIgnored) EXPECT_FALSE(list->IsIgnoredAddress(a)) << c.line << " " << a;
    EXPECT_EQ(list->GetIgnoredAddressCount(), c.count) << c.line;
    EXPECT_FALSE(list->IsIgnored(W("*"), W("x"))) << c.line;  // "*" is never a user
  }
}

TEST_F(IgnoreListTest, OverlappingAndAdjacentRangesMerge) {
  auto list = Parse(
      "*,10.0.0.10-10.0.0.20\n"
      "*,10.0.0.15-10.0.0.30\n"
      "*,10.0.0.31-10.0.0.31\n"
      "*,10.0.0.1-10.0.0.9\n"
      "*,10.0.0.40\n"
      "*,255.255.255.250-255.255.255.255\n");
  EXPECT_EQ(list->GetIgnoredAddressCount(), 31u + 1 + 6);
  // 0x1F is 31, the last address of the merged range, and 0x20 is the first one in the gap before
  // 10.0.0.40.
  EXPECT_TRUE(list->IsIgnoredAddress(0x0A00001F));
  EXPECT_FALSE(list->IsIgnoredAddress(0x0A000020));
  // The top address has no successor in 32 bits, because 0xFFFFFFFF + 1 wraps to 0. A range that
  // ends here must still include it.
  EXPECT_TRUE(list->IsIgnoredAddress(0xFFFFFFFF));
  std::ostringstream out;
  list->PrintSelf(out, 3);
  const std::string text = out.str();
  // Every address once, ascending.
  EXPECT_NE(text.find("\tIp Address: 10.0.0.1\n\tIp Address: 10.0.0.2\n"), std::string::npos);
  EXPECT_NE(text.find("\tIp Address: 10.0.0.31\n\tIp Address: 10.0.0.40\n\tIp Address: 255.255.255.250\n"),
            std::string::npos);
  EXPECT_EQ(text.find("10.0.0.32"), std::string::npos);
}

TEST_F(IgnoreListTest, LineOf255CharactersIsUsedAndLongerEndsTheReading) {
  const std::string user255 = std::string(250, 'u') + ",ws-a";  // 255 characters
  const std::string user256 = std::string(251, 'v') + ",ws-a";  // 256 characters
  // The overlong line stands between two good ones, so "last" tells whether reading stopped or
  // merely skipped a line.
  auto list = Parse("first\n" + user255 + "\n" + user256 + "\nlast\n");
  EXPECT_TRUE(list->IsIgnored(W("first"), W("x")));
  EXPECT_TRUE(list->IsIgnored(W(std::string(250, 'u').c_str()), W("ws-a")));
  EXPECT_FALSE(list->IsIgnored(W(std::string(251, 'v').c_str()), W("ws-a")));
  EXPECT_FALSE(list->IsIgnored(W("last"), W("x")));

  // Characters, not bytes: 255 two-byte characters fit.
  std::string wide;
  // This makes 510 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 255; ++i) wide += "é";
  auto list2 = Parse(wide + "\nafter\n");
  EXPECT_TRUE(list2->IsIgnored(W(wide.c_str()), W("x")));
  EXPECT_TRUE(list2->IsIgnored(W("after"), W("x")));
}

TEST_F(IgnoreListTest, LoadReadsTheFileWithTheSameRules) {
  OxTempDir dir("oxignore");
  const std::string path = dir.File("ignore.txt");
  // The path is inside the new directory but nothing has been written there yet, so Load has no
  // file to open.
  OxNimIgnoreList missing(path);
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(missing.GetUserCount(), 0u);

  // 255 three-byte characters and a CRLF end still make one usable line.
  std::string wide;
  // 255 characters of three bytes make 765 bytes, or 767 with the line end.
  for (int i = 0; i < 255; ++i) wide += "€";
  const std::string content = "anna,ws-a\r\n" + wide + "\r\n*,10.0.0.1-10.0.0.2\r\n" + std::string(256, 'x') +
                              "\r\nlast\r\n";
  // Binary mode keeps the line ends and multi-byte characters exactly as built above.
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  OxNimIgnoreList list(path);
  // Load still reports success although the 256-character line ends the reading early.
  EXPECT_TRUE(list.Load());
  EXPECT_TRUE(list.IsIgnored(W("anna"), W("ws-a")));
  EXPECT_TRUE(list.IsIgnored(W(wide.c_str()), W("x")));
  EXPECT_TRUE(list.IsIgnoredAddress(0x0A000002));
  EXPECT_FALSE(list.IsIgnored(W("last"), W("x")));
  // The two users are anna and the wide name. The "*" line adds addresses but no user, and nothing
  // from the overlong line onwards is kept.
  EXPECT_EQ(list.GetUserCount(), 2u);
}

TEST_F(IgnoreListTest, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  // A first line of 255 characters after the mark is still used.
  const std::string content = bom + "anna,ws-a\n" + ",ws-b\n" + "bob\n";
  // If the mark counted as a character, this line would have 256 of them and end the reading, so
  // "after" would be lost as well.
  const std::string longFirst = bom + std::string(255, 'l') + "\nafter\n";
  OxTempDir dir("oxignore");
  const std::string path = dir.File("ignore.txt");
  // Each text goes through the file and the in-memory loader, which must agree. Opening with "wb"
  // empties the file, so the second text replaces the first.
  for (const std::string* text : {&content, &longFirst}) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text->data(), 1, text->size(), f);
    fclose(f);
    OxNimIgnoreList fromFile(path);
    ASSERT_TRUE(fromFile.Load());
    auto fromText = Parse(*text);
    for (const OxNimIgnoreList* list : {&fromFile, fromText.get()}) {
      if (text == &content) {
        EXPECT_TRUE(list->IsIgnored(W("anna"), W("ws-a"))) << "the first line matches";
        EXPECT_TRUE(list->IsIgnored(W("bob"), W("x")));
        EXPECT_EQ(list->GetUserCount(), 2u) << "a line with an empty user is dropped";
      } else {
        EXPECT_TRUE(list->IsIgnored(W(std::string(255, 'l').c_str()), W("x")));
        EXPECT_TRUE(list->IsIgnored(W("after"), W("x")));
      }
    }
  }
}

TEST(IgnoreListDotted, DottedAddressTest) {
  // An empty field is accepted, as in 10..2.3, but there must be four fields. A field above 255,
  // one with four digits even if its value is 3, and a leading space are refused.
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},     {"255.255.255.255", true}, {"0.0.0.0", true},   {"10..2.3", true},
      {"10.1.2", false},      {"10.1.2.3.4", false},     {"10.1.2.256", false}, {"10.1.2.0003", false},
      {"10.1.2.a", false},    {"ws-a", false},           {"", false},         {" 10.1.2.3", false},
  };
  for (const auto& [text, dotted] : cases) EXPECT_EQ(OxNimIgnoreList::IsDottedAddress(W(text)), dotted) << text;
}

TEST_F(IgnoreListTest, PrintSelfOnlyAtDetailLevel) {
  auto list = Parse("anna,ws-a\nbob\n*,10.0.0.1\n");
  std::ostringstream brief;
  list->PrintSelf(brief, 2);
  EXPECT_EQ(brief.str(), "");
  std::ostringstream out;
  list->PrintSelf(out, 3);
  const std::string text = out.str();
  // rfind with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("Ignore List: \n\tFile name: ignore.txt\n\tUser Map:\n", 0), 0u);
  // Names are padded so that the columns line up, and a user listed without a workstation is
  // printed with "*".
  EXPECT_NE(text.find("\tUser: anna                 Workstation: ws-a                \n"), std::string::npos);
  EXPECT_NE(text.find("\tUser: bob                  Workstation: *                   \n"), std::string::npos);
  EXPECT_NE(text.find("\n\n\tWorkstation Map:\n\tIp Address: 10.0.0.1\n\n"), std::string::npos);
}

TEST_F(IgnoreListTest, PrintSelfOfAHugeRangeIsBounded) {
  auto list = Parse("*,1.0.0.0-223.255.255.255\n");
  std::ostringstream out;
  list->PrintSelf(out, 3);
  const std::string text = out.str();
  EXPECT_NE(text.find("\tIp Address: 1.0.0.0\n\tIp Address: 1.0.0.1\n"), std::string::npos);
  // The ull suffix makes this a 64-bit sum, 3,741,319,168 addresses. What exceeds
  // kMaxListedAddresses is printed as one closing number instead of one line each.
  const uint64_t total = 0xDFFFFFFFull - 0x01000000 + 1;
  EXPECT_NE(text.find("\t... and " + std::to_string(total - OxNimIgnoreList::kMaxListedAddresses) + " more addresses\n"),
            std::string::npos);
  // The limit is 2 MiB of text.
  EXPECT_LT(text.size(), 2u << 20);
}

TEST(IgnoreListProcess, ReleasedListIsNoLongerTheProcessList) {
  auto application = std::make_shared<const OxNimIgnoreList>("app.txt");
  auto mapList = std::make_shared<const OxNimIgnoreList>("map.txt");
  OxNimIgnoreList::SetItself(application);
  // SetItself hands back the list it replaces, which the caller keeps so that it can restore it on
  // release.
  auto previous = OxNimIgnoreList::SetItself(mapList);
  EXPECT_EQ(previous, application);
  std::shared_ptr<const OxNimIgnoreList> held = OxNimIgnoreList::Itself();  // a reader's copy
  // The release takes effect because mapList is the current list, and the second argument then
  // takes its place.
  OxNimIgnoreList::ReleaseItself(mapList.get(), previous);
  EXPECT_EQ(OxNimIgnoreList::Itself(), application);
  EXPECT_EQ(held->GetFileName(), "map.txt");  // still alive for its reader
  // Releasing a list that is not current changes nothing.
  OxNimIgnoreList::ReleaseItself(mapList.get(), nullptr);
  EXPECT_EQ(OxNimIgnoreList::Itself(), application);
  // Without a replacement the process is left with no list, so later tests do not inherit this
  // one.
  OxNimIgnoreList::ReleaseItself(application.get());
  EXPECT_EQ(OxNimIgnoreList::Itself(), nullptr);
}

}  // namespace
