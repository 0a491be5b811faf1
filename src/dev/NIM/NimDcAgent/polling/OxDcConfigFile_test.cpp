/*
 * Checks the parser and the writer against short literal files. Most cases parse a text and
 * compare records and skipped lines through ExpectRecords; two also run Format and compare its
 * exact output. Together they pin down the switches, the rejected forms, the limits and the names
 * that must not be written.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcConfigFile.h"

#include <gtest/gtest.h>

#include <string>

#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"

namespace {

using oxpolltest::W;

struct Rec {
  const char* controller;
  const char* domain;
  bool enabled;
};

void ExpectRecords(const OxDcConfigFile::ParseResult& r, std::vector<Rec> expected) {
  ASSERT_EQ(r.records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.records[i].GetController(), W(expected[i].controller)) << i;
    EXPECT_EQ(r.records[i].GetDomain(), W(expected[i].domain)) << i;
    EXPECT_EQ(r.records[i].IsEnabled(), expected[i].enabled) << i;
  }
}

TEST(DcConfigFile, SectionsAndSwitches) {
  auto r = OxDcConfigFile::Parse("[D]\nA=on\nB=OFF\n[E=off]\nC=On\n");
  ExpectRecords(r, {{"A", "D", true}, {"B", "D", false}, {"C", "E", false}});
  EXPECT_TRUE(r.erroneous.empty());
  // The rewrite keeps both domains; the switched-off section survives as "off" lines.
  EXPECT_EQ(OxDcConfigFile::Format(r.records), "[D]\nA=on\nB=off\n[E]\nC=off\n");
}

TEST(DcConfigFile, ErroneousLinesAreSkippedAndTheRestLoads) {
  // "A = on" fails because its value is " on" with the blank. "K=on" passes since the "\r" belongs
  // to the line end, the empty line is not reported, and the last line counts without a line end.
  auto r = OxDcConfigFile::Parse("[D]\nX=maybe\nY\n[Z\n[]\nA = on\nQ\nK=on\r\n\n[weird=thing]\nL=off\nlast=on");
  ExpectRecords(r, {{"K", "D", true}, {"L", "weird=thing", false}, {"last", "weird=thing", true}});
  EXPECT_EQ(r.erroneous, (std::vector<std::string>{"X=maybe", "Y", "[Z", "[]", "A = on", "Q"}));
}

TEST(DcConfigFile, HostileInputIsBounded) {
  std::string text = std::string(5000, 'x') + "=on\n";        // over-long line
  // The explicit length 7 is needed because the text begins with a zero byte. The line still has
  // the form name=on, so it takes one record and the numbered sections fill the other 4095.
  text += std::string("\0\x01\xff=on\n", 7);                   // binary garbage
  for (int i = 0; i < 5000; ++i) text += "[S" + std::to_string(i) + "]\nDC=on\n";
  auto r = OxDcConfigFile::Parse(text);
  EXPECT_EQ(r.records.size(), OxDcConfigFile::kMaxRecords);
  EXPECT_TRUE(r.tooManyRecords);
  ASSERT_FALSE(r.erroneous.empty());
  EXPECT_EQ(r.erroneous[0].size(), OxDcConfigFile::kMaxLineBytes);
}

TEST(DcConfigFile, NamesTheFileCannotHoldAreNotWritten) {
  std::vector<OxDcObject> records = {
      {W("GOOD"), W("D")},          {W("EVIL\n[X]\nY"), W("D")}, {W("A=B"), W("D")},
      {W("[C"), W("D")},            {W("ok"), W("D=off")},        {W(" lead"), W("D")},
      {W("local"), W("")},
  };
  size_t skipped = 0;
  const std::string text = OxDcConfigFile::Format(records, &skipped);
  // Five of the seven are left out: a line break, "=" or "[" in the controller, a domain that
  // reads as a switch, and a leading blank.
  EXPECT_EQ(skipped, 5u);
  // The empty domain comes first, without a section line, so it reads back as itself.
  EXPECT_EQ(text, "local=on\n[D]\nGOOD=on\n");
  ExpectRecords(OxDcConfigFile::Parse(text), {{"local", "", true}, {"GOOD", "D", true}});
}

}  // namespace
