/*
 * Tests the event log from the logging stream to the record a sink receives. The fixture supplies
 * an application object and a capturing sink, so its tests read events back from memory instead of
 * the system log. Two tests work without the fixture: one needs the application to be absent, the
 * other builds a record by hand and gives it to the syslog sink directly.
 */
#include "platform/log/OxEventLog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxString.h"

namespace {

class OxEventLogTest : public testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the application exists for as
  // long as the capture is installed. Without it, Write would return early and no event would be
  // captured.
  OxApplication app_{"NimDcAgent"};
  OxEventCaptureScope capture_;
};

TEST_F(OxEventLogTest, EndsWritesOneEventWithEveryField) {
  OxWString text = OxWString::FromUtf8("Unable to set locale für Jörg.");
  OxServiceApp::Log(0x10010001, 0x1558000, "OxNimDcAgentApp.cpp", 218, -1) << text << std::ends;
  auto events = capture_.Sink().GetEvents();
  ASSERT_EQ(events.size(), 1u);
  const OxEventRecord& e = events[0];
  EXPECT_EQ(e.messageId, 0x10010001u);
  EXPECT_EQ(e.category, 0x1558000u);
  EXPECT_EQ(e.type, kEventInformation);
  EXPECT_EQ(e.source, "NimDcAgent");
  EXPECT_EQ(e.file, "OxNimDcAgentApp.cpp");
  EXPECT_EQ(e.line, 218);
  // The wide text arrives as UTF-8: each umlaut becomes two bytes, for example C3 BC for ü.
  EXPECT_EQ(e.text, "Unable to set locale f\xC3\xBCr J\xC3\xB6rg.");
  // This identifier's table text is just "%1", so message and insert are equal.
  EXPECT_EQ(e.message, e.text);
}

TEST_F(OxEventLogTest, EachEndsIsOneEventAndLeftoverTextIsKept) {
  {
    // The inner scope destroys the stream before the events are read; that is what writes "tail"
    // as the fourth event.
    auto s = OxServiceApp::Log(0x10010001, 0xCC8000, "c.cpp", 1, kEventError);
    s << "Lumo Agent: authentication failed. [server: " << u"wks" << "] [port: " << 15880 << "]" << std::ends;
    s << "second" << std::ends;
    s << std::ends;  // nothing inserted: still an event, with an empty text
    s << "tail";
  }
  auto events = capture_.Sink().GetEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text, "Lumo Agent: authentication failed. [server: wks] [port: 15880]");
  EXPECT_EQ(events[0].type, kEventError);
  EXPECT_EQ(events[1].text, "second");
  EXPECT_EQ(events[2].text, "");
  EXPECT_EQ(events[3].text, "tail");
}

TEST_F(OxEventLogTest, MessageTableFillsTheInsert) {
  // A type of -1 asks for the type to be derived from the identifier. The rows cover filled
  // inserts, a message without an insert (extra text goes after a space), identifiers outside the
  // table, an explicit type that overrides the table, and the invalid type 99.
  struct Case {
    uint32_t id;
    int32_t type;
    const char* text;
    const char* message;
    int32_t resolved;
  } cases[] = {
      {0x112C0014, -1, "OxlumenDCAgent Version 7.1.0 Build 1154", "Service started: OxlumenDCAgent Version 7.1.0 Build 1154",
       kEventInformation},
      {0x112C0015, -1, "Oxlumen DC Agent", "Service stopped: Oxlumen DC Agent", kEventInformation},
      {0x412C0016, -1, "StartService Error: Service already running.",
       "Service start failed: StartService Error: Service already running.", kEventError},
      {0x112C001B, -1, "x", "Granting the right to log on as a service failed: x", kEventError},
      {0x30010001, -1, "Error Retrieving Domains.", "Error Retrieving Domains.", kEventError},
      {0x20010001, -1, "System error", "System error", kEventWarning},
      {0x30710002, -1, "", "The policy server settings file oxlumen.ini could not be read; defaults are used.",
       kEventError},
      {0x30710002, -1, "extra", "The policy server settings file oxlumen.ini could not be read; defaults are used. extra",
       kEventError},
      {0x2ABC0001, -1, "unknown id", "unknown id", kEventWarning},
      {0x1ABC0001, -1, "unknown id", "unknown id", kEventInformation},
      {0x10010001, kEventWarning, "t", "t", kEventWarning},
      {0x10010001, 99, "t", "t", kEventInformation},
  };
  for (const Case& c : cases) {
    // The sink is shared by all rows, so it is emptied to let each row expect exactly one event.
    capture_.Sink().Clear();
    OxServiceApp::Log(c.id, 0x12C8000, "f", 1, c.type) << c.text << std::ends;
    auto events = capture_.Sink().GetEvents();
    ASSERT_EQ(events.size(), 1u) << std::hex << c.id;
    EXPECT_EQ(events[0].message, c.message) << std::hex << c.id;
    EXPECT_EQ(events[0].type, c.resolved) << std::hex << c.id;
  }
}

TEST_F(OxEventLogTest, NumbersAndManipulators) {
  // The hex setting lasts until std::dec; without that, 10 would come out as "a". std::endl puts a
  // line feed into the text, and std::ends then writes the single event.
  OxServiceApp::Log(0x10010001, 0x1558000, "f", 1) << "Error in initialization: " << std::hex << 0x412Cu << std::dec
                                                   << " " << 10 << " " << false << std::endl
                                                   << std::ends;
  auto events = capture_.Sink().GetEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Error in initialization: 412c 10 false\n");
}

TEST(OxEventLogNoAppTest, NothingIsWrittenWithoutAnApplication) {
  // An application object left alive by another test would defeat this one, so its absence is
  // checked first.
  ASSERT_FALSE(OxApplication::Exists());
  OxEventCaptureScope capture;
  OxServiceApp::Log(0x10010001, 0x1558000, "f", 1) << "lost" << std::ends;
  EXPECT_TRUE(capture.Sink().GetEvents().empty());
}

TEST(OxEventLogSyslogTest, SyslogSinkWritesOneLineAtTheEventsPriority) {
  OxEventRecord e;
  e.messageId = 0x10010001;
  e.category = 0x1558000;
  e.type = OxEventLog::ResolveType(0x10010001, -1);
  e.source = "ox_log_test";
  e.file = "OxNimDcAgentApp.cpp";
  e.line = 42;
  // The real line feed must come out as a backslash and an 'n', which keeps the entry on one line.
  e.message = "test event\nwith a line feed";
  EXPECT_EQ(OxSyslogEventSink::Line(e), std::string(OxEventLog::TypeName(e.type)) +
                                            " id=0x10010001 category=0x1558000 source=OxNimDcAgentApp.cpp:42: "
                                            "test event\\nwith a line feed");
  EXPECT_EQ(OxSyslogEventSink::Priority(kEventError), LOG_ERR);
  EXPECT_EQ(OxSyslogEventSink::Priority(kEventWarning), LOG_WARNING);
  EXPECT_EQ(OxSyslogEventSink::Priority(kEventInformation), LOG_INFO);
  OxSyslogEventSink().Write(e);  // and the system log takes it
}

}  // namespace
