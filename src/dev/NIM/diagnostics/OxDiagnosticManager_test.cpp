/*
 * Exercises the diagnostic manager in two ways: by handing encoded datagrams straight to
 * HandleDatagram, and over real UDP and TCP sockets on loopback. The base fixture registers two
 * traces, alpha with a text decoder and beta with a hex decoder, and places the diagnostics
 * directory inside a larger temporary one so that escapes can be looked for. Command and Handle
 * run a request on the calling thread, so its reply is there on return, while sent content is read
 * through a Peer. Tests about blocking use threads, events and stalling objects instead of sleeps.
 * A trace or object local to a test is unregistered before the test ends, because the manager in
 * the fixture outlives it.
 */
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagClient.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxTracer.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxFile.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxThread.h"
#include "platform/log/OxDiagManager.h"
#include "platform/log/OxLogger.h"
#include "platform/net/OxSelect.h"
#include "platform/net/OxSocket.h"
#include "platform/testing/OxTestFiles.h"

using namespace OxDiagProtocol;

namespace {

// The loopback address in host order, with the high byte first: 0x7F is 127 and the last byte is
// 1.
constexpr uint32_t kLoopback = 0x7F000001;

// A self-description whose output shows both the current text and the level it was asked for, as
// in "first at level 3". The lock lets a test call Set while another thread is printing.
class TextObject : public OxPrintSelf {
 public:
  void PrintSelf(std::ostream& out, int level) override {
    std::lock_guard<std::mutex> g(lock_);
    out << text_ << " at level " << level;
  }
  void Set(std::string text) {
    std::lock_guard<std::mutex> g(lock_);
    text_ = std::move(text);
  }

 private:
  std::mutex lock_;
  std::string text_ = "first";
};

class OxDiagnosticManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Only this subdirectory is the allowed area. A path such as "../escape.wtr" would land in
    // dir_ itself, where the tests can check for it.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/inside"));
    // Fixes the mode whatever the umask of the test run is.
    std::filesystem::permissions(dir_ + "/inside", std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    manager_.SetDiagnosticsDirectory(dir_ + "/inside");
    ASSERT_TRUE(manager_.RegisterTrace("alpha", &alpha_, &text_));
    ASSERT_TRUE(manager_.RegisterTrace("beta", &beta_, &hex_));
  }
  // Also ends sends that a test left running, so that none of them outlives its test.
  void TearDown() override { manager_.ClosePort(); }

  // Runs one request through the handler as if it came from `sender`.
  Reply Handle(Request request, bool withPath = false, uint32_t sender = kLoopback) {
    std::string datagram = EncodeRequest(request, withPath);
    std::string bytes = manager_.HandleDatagram(datagram.data(), datagram.size(), sender);
    Reply reply;
    // An empty return from HandleDatagram does not parse, so tests of commands without a datagram
    // reply compare the code with this marker.
    if (!ParseReply(bytes.data(), bytes.size(), reply)) reply.code = -12345;  // no reply
    return reply;
  }
  // The request id is derived from the command, so a reply can be checked against its request:
  // command 22 goes out with id 122. A path is encoded only when one is given.
  Reply Command(int32_t command, const std::string& name, int32_t argument = 0, const std::string& path = {}) {
    Request r;
    r.command = command;
    r.requestId = 100 + command;
    r.argument = argument;
    r.name = name;
    r.path = path;
    return Handle(r, !path.empty());
  }
  std::string Inside(const std::string& file) { return dir_ + "/inside/" + file; }
  // The path of the file in the diagnostics directory named `prefix`...`suffix`, or "".
  std::string InsideFile(const std::string& prefix, const std::string& suffix) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/inside")) {
      std::string name = entry.path().filename().string();
      // The length test comes first: it keeps prefix and suffix from overlapping and the
      // subtraction below from wrapping under zero.
      if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return entry.path().string();
      }
    }
    return {};
  }
  static std::string Read(const std::string& path) {
    std::string text;
    OxFileSystem::ReadFile(path, text);
    return text;
  }
  // Allocates for the used size and then shrinks to what Read delivered, so the string ends
  // without padding.
  static std::string Raw(OxLineTrace& trace) {
    std::string raw(trace.GetUsedSize(), '\0');
    raw.resize(trace.Read(raw.data(), raw.size()));
    return raw;
  }

  // Declared ahead of dir_ and outside_, which are initialized from these objects. They come
  // before the manager too, so the directories still exist while it is destroyed.
  OxTempDir dirTemp_{"oxdiag"}, outsideTemp_{"oxdiag-out"};
  std::string dir_ = dirTemp_.Path(), outside_ = outsideTemp_.Path();
  OxLineTrace alpha_{4096};
  OxLineTrace beta_{4096};
  OxTextDecode text_;
  OxHEXDecode hex_;
  // Declared last so that it is destroyed first, while the traces and decoders it points to still
  // exist.
  OxDiagnosticManager manager_;
};

// A listener on an ephemeral loopback port that reads the one framed message of a
// send command.
class Peer {
 public:
  // Port 0 lets the system choose a free port, which Port() reads back. The system completes
  // connections into the listen queue, so a send can connect before the test calls Accept or
  // Receive.
  Peer() : listener_(OxInetAddress(kLoopback, 0)) { listener_.Listen(4); }
  uint16_t Port() const { return listener_.GetLocalAddress().GetPort(); }
  // Polls with a zero timeout, so it tells only whether a connection is waiting at this moment.
  bool HasConnection() { return OxSelect::IsReadable(listener_, 0) == 1; }
  std::unique_ptr<OxTcpSocket> Accept() { return listener_.Accept(); }
  std::string Receive() {
    std::unique_ptr<OxTcpSocket> s = listener_.Accept();
    OxBStream in(*s);
    // A message is a four-byte length followed by that many bytes: "first at level 3" arrives as
    // 16 and then its 16 characters.
    uint32_t length = in.ReadUInt32();
    return in.ReadBytes(length);
  }

 private:
  OxTcpSocket listener_;
};

// Runs `work` on a thread of its own and waits up to 20 s of real time for it. A
// request blocked on opening the FIFO `fifo` is then released by a reader, so a
// failing test ends instead of hanging.
bool FinishesPromptly(const std::function<void()>& work, const std::string& fifo = {}) {
  struct Work : OxRunnable {
    std::function<void()> work;
    OxEvent done;
    void Run() override {
      work();
      done.Post();
    }
  } run;
  run.work = work;
  OxThread thread(&run);
  if (!thread.Start()) return false;
  bool prompt = run.done.Wait(20'000);
  if (!prompt && !fifo.empty()) {
    OxFifoReader reader(fifo);
    run.done.Wait();
  }
  // Joined on both paths, because `run` lives in this stack frame and `work` may refer to locals
  // of the caller.
  thread.WaitForThread();
  return prompt;
}

// Uses the steady clock and not OxClock, which a test can move by hand, so that limits on real
// waiting mean what they say.
int64_t RealMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fills `trace` (resized to `bytes`) with 1000-byte records: more than socket buffers hold.
void FillLarge(OxLineTrace& trace, size_t bytes) {
  ASSERT_EQ(trace.Resize(bytes), kOxTraceResized);
  trace.Start();
  // The loop below writes only while more than 2000 bytes are free, and a record takes 1016 with
  // its 16-byte header. The buffer therefore does not wrap, and its used size stays put once the
  // loop ends.
  const std::string record(1000, 'r');
  while (trace.GetUsedSize() + 2 * record.size() < trace.GetCapacity()) trace.WriteText(record);
}

TEST_F(OxDiagnosticManagerTest, TraceCommandsReplyWithTheirCodesAndStatuses) {
  // The steps share one trace and depend on their order: kSetMode and kResize get kStatusRunning
  // only because the sixth step started the trace, and resizing works again after the stop. Size
  // -1 counts as too large because it is read as unsigned. Commands 1 and 22 have no row in the
  // table.
  struct Step {
    int32_t command, argument, code, status, value;
  } steps[] = {
      {kTraceQuery, 0, 3, kStatusStopped, 0},
      {kGetMode, 0, 7, kStatusCircular, 0},
      {kSetMode, kOxTraceLinear, 5, kStatusOk, 0},
      {kGetMode, 0, 7, kStatusLinear, 0},
      {kSetMode, 99, 5, kStatusFailed, 0},
      {kTraceOnOff, 0, 1, kStatusOk, 0},
      {kTraceQuery, 0, 3, kStatusRunning, 0},
      {kSetMode, kOxTraceCircular, 5, kStatusRunning, 0},
      {kResize, 8192, 9, kStatusRunning, 0},
      {kGetSize, 0, 11, kStatusOk, 4096},
      {kTraceOnOff, 7, 1, kStatusFailed, 0},
      {kTraceOnOff, 1, 1, kStatusOk, 0},
      {kTraceQuery, 0, 3, kStatusStopped, 0},
      {kResize, 100, 9, kStatusSizeTooSmall, 0},
      {kResize, -1, 9, kStatusSizeTooLarge, 0},
      {kResize, 8192, 9, kStatusOk, 0},
      {kGetSize, 0, 11, kStatusOk, 8192},
      {1, 0, kReplyUnknownCommand, kStatusFailed, 0},
      {22, 0, kReplyUnknownCommand, kStatusFailed, 0},
  };
  for (const Step& s : steps) {
    Reply r = Command(s.command, "alpha", s.argument);
    EXPECT_EQ(r.code, s.code) << "command " << s.command << " argument " << s.argument;
    EXPECT_EQ(r.status, s.status) << "command " << s.command << " argument " << s.argument;
    EXPECT_EQ(r.value, s.value) << "command " << s.command << " argument " << s.argument;
    EXPECT_EQ(r.requestId, 100 + s.command);
  }
}

TEST_F(OxDiagnosticManagerTest, StartClearsTheTraceAndStopKeepsIt) {
  alpha_.Start();
  alpha_.WriteText("before");
  ASSERT_EQ(Command(kTraceOnOff, "alpha", 1).status, kStatusOk);  // stop: kept
  EXPECT_FALSE(alpha_.IsRunning());
  // A record takes 16 bytes of header plus its text, here the 6 characters of "before".
  EXPECT_EQ(alpha_.GetUsedSize(), 16u + 6u);
  EXPECT_NE(Raw(alpha_).find("before"), std::string::npos);
  ASSERT_EQ(Command(kTraceOnOff, "alpha", 0).status, kStatusOk);  // start: cleared
  EXPECT_TRUE(alpha_.IsRunning());
  EXPECT_EQ(alpha_.GetUsedSize(), 0u);
  alpha_.WriteText("after");
  ASSERT_EQ(Command(kTraceOnOff, "alpha", 1).status, kStatusOk);
  std::string raw = Raw(alpha_);
  EXPECT_EQ(raw.find("before"), std::string::npos);
  EXPECT_NE(raw.find("after"), std::string::npos);
  // The snapshot that a send uses follows the clear.
  Peer peer;
  Request send;
  send.command = kSendRaw;
  send.name = "alpha";
  send.tcpPort = peer.Port();
  Handle(send);
  EXPECT_EQ(peer.Receive(), raw);
}

TEST_F(OxDiagnosticManagerTest, UnknownNamesAndTraceLessTracers) {
  Reply r = Command(kTraceQuery, "gamma");
  EXPECT_EQ(r.code, kReplyUnknownName);
  EXPECT_EQ(r.status, kStatusUnknownTrace);
  EXPECT_EQ(r.requestId, 100 + kTraceQuery);
  r = Command(kWritePrintSelf, "gamma");
  EXPECT_EQ(r.code, kReplyUnknownName);
  EXPECT_EQ(r.status, kStatusUnknownObject);
  // The name is found this time, so the answer tells of the missing trace and not of an unknown
  // name as for "gamma".
  ASSERT_TRUE(manager_.RegisterTrace("decoder only", nullptr, &text_));
  EXPECT_EQ(Command(kTraceQuery, "decoder only").status, kStatusNoTraceObject);
  // The send commands answer only over TCP, and without a trace there is nothing to send.
  Peer peer;
  for (int32_t command : {kSendRaw, kSendDecoded}) {
    Request send;
    send.command = command;
    send.name = "decoder only";
    send.tcpPort = peer.Port();
    EXPECT_EQ(Handle(send).code, -12345) << command;  // no datagram
  }
  // Looks at both ends: no send is under way in the manager, and no connection waits at the
  // listener.
  EXPECT_EQ(manager_.RunningPeerSends(), 0u);
  EXPECT_FALSE(peer.HasConnection());
}

TEST_F(OxDiagnosticManagerTest, RegistrationRefusesTakenNamesAndBadArguments) {
  EXPECT_FALSE(manager_.RegisterTrace("alpha", &beta_, &hex_));
  // The refused second registration did not replace the first: the name still leads to alpha_.
  EXPECT_EQ(manager_.GetTrace("alpha"), &alpha_);
  OxLineTrace fresh(2048);
  EXPECT_FALSE(manager_.RegisterTrace("alpha", &fresh, &hex_));
  EXPECT_EQ(fresh.GetAttachedLogger(), nullptr);  // a refused registration leaves the trace alone
  EXPECT_FALSE(manager_.RegisterTrace("", &beta_, &hex_));
  EXPECT_FALSE(manager_.RegisterTrace("nothing", nullptr, nullptr));
  TextObject object;
  EXPECT_TRUE(manager_.RegisterPrintSelf("obj", &object));
  EXPECT_FALSE(manager_.RegisterPrintSelf("obj", &object));
  EXPECT_FALSE(manager_.RegisterPrintSelf("null", nullptr));
  EXPECT_TRUE(manager_.UnregisterPrintSelf("obj"));
  EXPECT_FALSE(manager_.UnregisterPrintSelf("obj"));
  EXPECT_TRUE(manager_.UnregisterTrace("beta"));
  EXPECT_FALSE(manager_.UnregisterTrace("beta"));
  EXPECT_EQ(manager_.GetTrace("beta"), nullptr);
}

TEST_F(OxDiagnosticManagerTest, FileCommandsStayInsideTheDiagnosticsDirectory) {
  ASSERT_NO_THROW(std::filesystem::create_directory_symlink(outside_, Inside("out-dir")));
  // The target does not exist. Had a write followed the link, it would have created the file,
  // which the check for "leaf" below would find.
  ASSERT_NO_THROW(std::filesystem::create_symlink(outside_ + "/leaf", Inside("out-leaf")));
  ASSERT_TRUE(OxMakeFifo(Inside("pipe")));  // opening it blocking would stall the port
  alpha_.Start();
  alpha_.WriteText("dumped line");
  // The third dotted case needs resolving: "inner/../../escape.wtr" goes down one level and up
  // two, so it would end in dir_ beside the allowed directory. "dump.wtr" appears twice to show
  // that an existing regular file may be replaced.
  struct Case {
    std::string path;
    int32_t status;
  } cases[] = {
      {"dump.wtr", kStatusOk},
      {"dump.wtr", kStatusOk},  // replaced
      {outside_ + "/abs.wtr", kStatusFailed},
      {"../escape.wtr", kStatusFailed},
      {"inner/../../escape.wtr", kStatusFailed},
      {"out-dir/x.wtr", kStatusFailed},
      {"out-leaf", kStatusFailed},
      {"no-such-dir/x.wtr", kStatusFailed},
      {"pipe", kStatusFailed},
  };
  for (const Case& c : cases) {
    Reply r = Command(kWriteRaw, "alpha", 0, c.path);
    EXPECT_EQ(r.code, 15) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  // Nothing was written to the trace after "dumped line", so a fresh read must equal the file
  // although the trace still runs.
  EXPECT_EQ(Read(Inside("dump.wtr")), Raw(alpha_));
  EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/abs.wtr"));
  EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/x.wtr"));
  EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/leaf"));
  EXPECT_FALSE(OxFileSystem::Exists(dir_ + "/escape.wtr"));
  // Reading follows the same rule.
  ASSERT_TRUE(OxFileSystem::WriteFileAtomically(outside_ + "/secret.wtr", Raw(alpha_)));
  // The file outside holds a proper raw trace, so the refusals come from where it lies and not
  // from what is in it.
  EXPECT_EQ(Command(kDecodeFile, "alpha", 0, "out-dir/secret.wtr").status, kStatusFailed);
  EXPECT_EQ(Command(kDecodeFile, "alpha", 0, outside_ + "/secret.wtr").status, kStatusFailed);
  EXPECT_EQ(Command(kDecodeFile, "alpha", 0, "pipe").status, kStatusFailed);
  // A request whose path runs past the datagram is refused with status 1.
  Request cut;
  cut.command = kWriteRaw;
  cut.name = "alpha";
  cut.path = "dump2.wtr";
  std::string datagram = EncodeRequest(cut, true);
  // Without its last two bytes the datagram still parses and gets a reply, with the path marked as
  // not valid. A name that runs past the end, in contrast, makes the whole datagram be ignored.
  datagram.resize(datagram.size() - 2);
  Reply r;
  std::string bytes = manager_.HandleDatagram(datagram.data(), datagram.size(), kLoopback);
  ASSERT_TRUE(ParseReply(bytes.data(), bytes.size(), r));
  EXPECT_EQ(r.status, kStatusFailed);
  EXPECT_FALSE(OxFileSystem::Exists(Inside("dump2.wtr")));
}

TEST_F(OxDiagnosticManagerTest, DecodedTextWrittenAndDecodedFromARawFile) {
  alpha_.Start();
  alpha_.WriteText("old line");
  // Saved while the trace holds only the first record, so the file can later be told apart from
  // the live trace.
  ASSERT_EQ(Command(kWriteRaw, "alpha", 0, "old.wtr").status, kStatusOk);
  alpha_.WriteText("new line");
  Reply r = Command(kWriteDecoded, "alpha", 0, "now.txt");
  EXPECT_EQ(r.code, 19);
  EXPECT_EQ(r.status, kStatusOk);
  std::string now = Read(Inside("now.txt"));
  EXPECT_NE(now.find("old line"), std::string::npos);
  EXPECT_NE(now.find("new line"), std::string::npos);  // the snapshot follows the trace
  r = Command(kDecodeFile, "alpha", 0, "old.wtr");
  EXPECT_EQ(r.code, kReplyDecodeFile);
  EXPECT_EQ(r.status, kStatusOk);
  // Writes the text kept from old.wtr. The live trace holds both lines by now, so "new line" in
  // this file would mean that the trace had been decoded again.
  ASSERT_EQ(Command(kWriteDecoded, "alpha", 0, "old.txt").status, kStatusOk);
  std::string old = Read(Inside("old.txt"));
  EXPECT_NE(old.find("old line"), std::string::npos);
  EXPECT_EQ(old.find("new line"), std::string::npos);
  EXPECT_EQ(Command(kDecodeFile, "alpha", 0, "missing.wtr").status, kStatusFailed);
}

TEST_F(OxDiagnosticManagerTest, DecodedTextIsHeldOnlyWithinItsLimit) {
  constexpr size_t kLimit = 64 * 1024;
  manager_.SetDecodedTextLimit(kLimit);
  ASSERT_EQ(alpha_.Resize(1u << 20), kOxTraceResized);
  // One-byte records make the text much larger than the raw data: each takes 17 raw bytes, so a
  // buffer of 1,048,576 bytes holds about 61,680 of them, every one with its own decoded heading.
  alpha_.Start();
  while (alpha_.GetUsedSize() + 17 < alpha_.GetCapacity()) alpha_.Write("x", 1);  // 1-byte records
  const std::string raw = Raw(alpha_);
  const std::string whole = OxDecodeToString(text_, raw.data(), raw.size());
  // Guards the test itself: the text must be far over the limit of 65,536 bytes, or the checks
  // below would prove nothing.
  ASSERT_GT(whole.size(), 10 * kLimit);
  ASSERT_EQ(Command(kWriteRaw, "alpha", 0, "ones.wtr").status, kStatusOk);
  // A raw file whose text would exceed the limit is refused, and nothing is kept.
  Reply r = Command(kDecodeFile, "alpha", 0, "ones.wtr");
  EXPECT_EQ(r.code, kReplyDecodeFile);
  EXPECT_EQ(r.status, kStatusFailed);
  // The text sent to a peer is cut at the limit and says so.
  Peer peer;
  Request send;
  send.command = kSendDecoded;
  send.name = "alpha";
  send.tcpPort = peer.Port();
  Handle(send);
  std::string sent = peer.Receive();
  EXPECT_EQ(sent.size(), kLimit + std::string(OxTracer::kCutNotice).size());
  // The limit counts the text alone. The first 65,536 bytes must be exactly the start of the full
  // text, and the notice follows after them.
  EXPECT_EQ(sent.compare(0, kLimit, whole, 0, kLimit), 0);
  EXPECT_EQ(sent.substr(kLimit), OxTracer::kCutNotice);
  // A file gets the whole text, streamed out.
  ASSERT_EQ(Command(kWriteDecoded, "alpha", 0, "ones.txt").status, kStatusOk);
  EXPECT_EQ(Read(Inside("ones.txt")), whole);
  // A file that fits is decoded and kept.
  alpha_.Halt();
  alpha_.Reset();
  alpha_.Start();
  alpha_.WriteText("small");
  ASSERT_EQ(Command(kWriteRaw, "alpha", 0, "small.wtr").status, kStatusOk);
  EXPECT_EQ(Command(kDecodeFile, "alpha", 0, "small.wtr").status, kStatusOk);
}

TEST_F(OxDiagnosticManagerTest, SendCommandsAnswerOnlyTheRequestersAddress) {
  alpha_.Start();
  alpha_.WriteText("sent line");
  beta_.Start();
  // Bytes that are not text, so that the hex decoder registered for beta can be recognized in the
  // output.
  beta_.Write("\x80\x01", 2);
  Peer peer;
  Request r;
  r.name = "alpha";
  r.tcpPort = peer.Port();
  r.address = 0x0A090807;  // another host named in the request: ignored
  r.command = kSendRaw;
  // Handle passes loopback as the sender, and the peer listens there. Had the address in the
  // request been used, no connection would reach this peer.
  EXPECT_EQ(Handle(r).code, -12345);  // no datagram reply
  EXPECT_EQ(peer.Receive(), Raw(alpha_));
  r.command = kSendDecoded;
  Handle(r);
  std::string decoded = peer.Receive();
  EXPECT_NE(decoded.find("String Length = 9\n\nsent line\n"), std::string::npos);
  r.name = "beta";
  Handle(r);
  // Each byte is printed two characters wide and followed by a space, so 0x01 comes out as " 1 "
  // and leaves two spaces after "80".
  EXPECT_NE(peer.Receive().find("80  1 "), std::string::npos);
  // Empty content sends nothing.
  alpha_.Halt();
  // The snapshot is empty after the reset, and SendToPeer drops empty content before any
  // connection is made.
  alpha_.Reset();
  r.name = "alpha";
  r.command = kSendRaw;
  Handle(r);
  EXPECT_FALSE(peer.HasConnection());
  // An unreachable peer is dropped silently.
  r.tcpPort = 1;
  alpha_.Start();
  alpha_.WriteText("x");
  // The connection attempt belongs to the send, not to the request, so its failure does not show
  // in what Handle returns.
  EXPECT_EQ(Handle(r).code, -12345);
}

TEST_F(OxDiagnosticManagerTest, ASlowReaderIsCutAtTheSendDeadlineHoweverItPacesItsReads) {
  // Within this scope the test moves OxClock itself, so a deadline of 60 s passes without real
  // waiting.
  OxManualClockScope clock;
  manager_.SetPeerSendTimeoutMillis(60'000);
  FillLarge(alpha_, 32u << 20);
  // The length field of four bytes counts as part of the message.
  const size_t message = 4 + alpha_.GetUsedSize();
  Peer peer;
  Request r;
  r.command = kSendRaw;
  r.name = "alpha";
  r.tcpPort = peer.Port();
  EXPECT_EQ(Handle(r).code, -12345);  // no datagram reply; the send runs on its own
  std::unique_ptr<OxTcpSocket> link = peer.Accept();
  // A reader that always takes a little: every read makes progress, and the clock
  // passes the deadline between reads.
  std::string chunk(64 * 1024, '\0');
  size_t received = 0;
  for (;;) {
    // Each pass moves the clock 61 s, past the 60 s allowed for the whole send, and then reads a
    // little. A limit that started anew with every bit of progress would let this reader go on to
    // the end; a limit on the total does not.
    OxClock::Advance(61'000);
    size_t n = link->Read(chunk.data(), chunk.size());
    // A read of zero bytes means that the sender closed the connection.
    if (n == 0) break;
    received += n;
    ASSERT_LT(received, message) << "the whole message arrived: the deadline did not hold";
  }
  EXPECT_LT(received, message);
  // The cut send left the trace alone: it still runs and still answers.
  EXPECT_EQ(Command(kTraceQuery, "alpha").status, kStatusRunning);
}

TEST_F(OxDiagnosticManagerTest, ASendToAPeerHoldsNoRegistration) {
  // Ten minutes, so that the sends cannot end by their deadline while the test looks at them.
  manager_.SetPeerSendTimeoutMillis(600'000);
  FillLarge(alpha_, 32u << 20);
  TextObject object;
  // Like the trace filled above, 16 MiB is more than the socket buffers take, so this send stalls
  // as well.
  object.Set(std::string(16u << 20, 'd'));
  ASSERT_TRUE(manager_.RegisterPrintSelf("big", &object));
  Peer peer;  // accepts nothing, reads nothing
  Request r;
  r.tcpPort = peer.Port();
  r.command = kSendRaw;
  r.name = "alpha";
  Handle(r);
  r.command = kSendPrintSelf;
  r.name = "big";
  Handle(r);
  // Both requests have returned while both sends still run, which is the state the unregistrations
  // below have to cope with.
  EXPECT_EQ(manager_.RunningPeerSends(), 2u);
  // What a program's stop does while the peers stall: both return.
  EXPECT_TRUE(FinishesPromptly([&] {
    manager_.UnregisterPrintSelf("big");
    manager_.UnregisterTrace("alpha");
  }));
  const int64_t start = RealMillis();
  manager_.ClosePort();  // closes the stalled sends at once
  EXPECT_EQ(manager_.RunningPeerSends(), 0u);
  // Far below the ten minutes the sends were allowed, so only closing them can have ended them.
  EXPECT_LT(RealMillis() - start, 5'000);
}

TEST_F(OxDiagnosticManagerTest, SelfDescriptionsAreSentWrittenAndInspected) {
  TextObject object;
  ASSERT_TRUE(manager_.RegisterPrintSelf("My Object", &object));
  Peer peer;
  Request r;
  r.command = kSendPrintSelf;
  r.name = "My Object";
  r.argument = 3;
  r.tcpPort = peer.Port();
  Handle(r);
  EXPECT_EQ(peer.Receive(), "first at level 3");

  std::string file = manager_.GetPrintSelfFileName("My Object");
  // Only the start of the name is checked: the object's name, its space included, and then "-P".
  EXPECT_EQ(file.rfind(dir_ + "/inside/My Object-P", 0), 0u) << file;
  EXPECT_EQ(Command(kWritePrintSelf, "My Object", 1).code, 26);
  EXPECT_EQ(Read(file), "first at level 1");
  object.Set("second");
  EXPECT_EQ(Command(kWritePrintSelf, "My Object", 2).status, kStatusOk);
  EXPECT_EQ(Read(file), "second at level 2");
  // Command 24 has no row, so a registered name does not help it.
  EXPECT_EQ(Command(24, "My Object").code, kReplyUnknownCommand);

  // The suffix after the name selects the level at which the object is printed: 3 for details, 2
  // for errors and 1 for general.
  struct Case {
    const char* suffix;
    const char* text;
  } cases[] = {{".details", "second at level 3"}, {".errors", "second at level 2"}, {".general", "second at level 1"}};
  for (const Case& c : cases) {
    oxlm::diag::OxTextInspector inspector;
    ASSERT_TRUE(oxlm::diag::OxDiagManager::Inspect(std::string("My Object") + c.suffix, inspector)) << c.suffix;
    EXPECT_NE(inspector.GetText().find(c.text), std::string::npos) << inspector.GetText();
  }
  ASSERT_TRUE(manager_.UnregisterPrintSelf("My Object"));
  oxlm::diag::OxTextInspector inspector;
  // Unregistering removes the object from the inspection by name too, not only from the port's
  // list.
  EXPECT_FALSE(oxlm::diag::OxDiagManager::Inspect("My Object.details", inspector));
}

TEST_F(OxDiagnosticManagerTest, ALinkOrAPipeAtTheDumpFileNameIsRefused) {
  TextObject object;
  ASSERT_TRUE(manager_.RegisterPrintSelf("My Object", &object));
  const std::string file = manager_.GetPrintSelfFileName("My Object");
  // The link points to a file that does not exist, so a write through it would show up as a new
  // file outside.
  ASSERT_NO_THROW(std::filesystem::create_symlink(outside_ + "/planted", file));
  EXPECT_EQ(Command(kWritePrintSelf, "My Object", 1).status, kStatusFailed);
  EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/planted"));
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(OxMakeFifo(file));
  Reply r;
  // The pipe's name is passed along so that a request stuck on opening it can be released and the
  // test can fail instead of hanging.
  EXPECT_TRUE(FinishesPromptly([&] { r = Command(kWritePrintSelf, "My Object", 1); }, file));
  EXPECT_EQ(r.status, kStatusFailed);
  ASSERT_TRUE(std::filesystem::remove(file));
  // The same name works once nothing stands in the way, so the refusals above were due to the link
  // and the pipe.
  EXPECT_EQ(Command(kWritePrintSelf, "My Object", 1).status, kStatusOk);
  const int mode = OxFileMode(file);
  ASSERT_GE(mode, 0);
  // The mask keeps only the permission bits, and 0600 means read and write for the owner and
  // nothing for others.
  EXPECT_EQ(mode & 0777, 0600);  // readable by the owner only
  manager_.UnregisterPrintSelf("My Object");
}

TEST_F(OxDiagnosticManagerTest, ALinkOrAPipeAtAStreamingFileNameIsRefused) {
  std::vector<std::string> files = manager_.GetStreamFileNames("alpha");
  ASSERT_EQ(files.size(), 2u);
  // Crosses the two streaming files with the two kinds of obstacle, giving four passes. `planted`
  // is also the index into `files`.
  struct Case {
    size_t planted;  // 0 the raw file, 1 the text file
    bool pipe;
  } cases[] = {{0, false}, {1, false}, {0, true}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(files[c.planted] + (c.pipe ? " (pipe)" : " (link)"));
    if (c.pipe) {
      ASSERT_TRUE(OxMakeFifo(files[c.planted]));
    } else {
      ASSERT_NO_THROW(std::filesystem::create_symlink(outside_ + "/planted", files[c.planted]));
    }
    // Accepted on every pass because the pass before ended with a stop; a running trace would
    // refuse the mode.
    ASSERT_EQ(Command(kSetMode, "alpha", kOxTraceStreaming).status, kStatusOk);
    EXPECT_TRUE(FinishesPromptly(
        [&] {
          Command(kTraceOnOff, "alpha", 0);
          alpha_.WriteText("streamed");
          Command(kTraceOnOff, "alpha", 1);
        },
        files[c.planted]));
    EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/planted"));
    ASSERT_TRUE(std::filesystem::remove(files[c.planted]));
    // Index 1 - planted is the other file of the pair: 0 gives 1 and 1 gives 0. It may have been
    // created during the pass, and the next pass needs both names free.
    OxFileSystem::RemoveIfExists(files[1 - c.planted]);
  }
  // Without anything planted the files are made, readable by the owner only.
  Command(kTraceOnOff, "alpha", 0);
  alpha_.WriteText("streamed");
  Command(kTraceOnOff, "alpha", 1);
  for (const std::string& file : files) {
    const int mode = OxFileMode(file);
    ASSERT_GE(mode, 0) << file;
    EXPECT_EQ(mode & 0777, 0600) << file;
  }
  EXPECT_NE(Read(files[1]).find("streamed"), std::string::npos);
}

// An object whose self-description blocks until released.
class BlockingObject : public OxPrintSelf {
 public:
  void PrintSelf(std::ostream& out, int) override {
    busy.store(true);
    entered.Post();
    release.Wait();
    out << "done";
    // Cleared after the output, so `busy` is true for as long as PrintSelf is still at work on the
    // object.
    busy.store(false);
  }
  std::atomic<bool> busy{false};
  OxEvent entered, release;
};

TEST_F(OxDiagnosticManagerTest, UnregistrationWaitsForARunningRequest) {
  // Allocated by hand because the point of the test is when its owner may delete it: after
  // unregistration has returned.
  auto* object = new BlockingObject;
  ASSERT_TRUE(manager_.RegisterPrintSelf("blocking", object));
  struct RequestRun : OxRunnable {
    OxDiagnosticManagerTest* test;
    Reply reply;
    void Run() override { reply = test->Command(kWritePrintSelf, "blocking", 1); }
  } requestRun;
  requestRun.test = this;
  OxThread requestThread(&requestRun);
  ASSERT_TRUE(requestThread.Start());
  // From here on the request is inside PrintSelf and has its registration in use.
  object->entered.Wait();

  struct UnregisterRun : OxRunnable {
    OxDiagnosticManager* manager;
    BlockingObject* object;
    OxEvent calling;
    // Starts as true, so a thread that did not reach the assignment fails the test.
    bool busyAfterReturn = true;
    void Run() override {
      calling.Post();
      manager->UnregisterPrintSelf("blocking");
      busyAfterReturn = object->busy.load();
    }
  } unregisterRun;
  unregisterRun.manager = &manager_;
  unregisterRun.object = object;
  OxThread unregisterThread(&unregisterRun);
  ASSERT_TRUE(unregisterThread.Start());
  // `calling` is posted just before the unregistration starts, so the release below may come
  // before or during its wait. In either order the object must not be busy once
  // UnregisterPrintSelf has returned.
  unregisterRun.calling.Wait();
  object->release.Post();
  unregisterThread.WaitForThread();
  requestThread.WaitForThread();
  EXPECT_FALSE(unregisterRun.busyAfterReturn);  // the object was free when unregistration returned
  // The request ran to its end and was not cut short by the unregistration.
  EXPECT_EQ(requestRun.reply.status, kStatusOk);
  delete object;
  EXPECT_EQ(Command(kWritePrintSelf, "blocking").code, kReplyUnknownName);
}

TEST_F(OxDiagnosticManagerTest, StreamingWritesEveryHandedOverBlockToItsFiles) {
  ASSERT_EQ(Command(kSetMode, "alpha", kOxTraceStreaming).status, kStatusOk);
  // Each record below takes 121 or 122 bytes: a 16-byte header, "stream record " with 14, one or
  // two digits and 90 dots. Fifty of them make 6090 bytes against a buffer of 4096.
  ASSERT_EQ(Command(kTraceOnOff, "alpha", 0).status, kStatusOk);
  // About one and a half buffers: one hand-over, then the last block at the stop.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(alpha_.WriteText("stream record " + std::to_string(i) + std::string(90, '.')), kOxTraceWritten);
  ASSERT_EQ(Command(kTraceOnOff, "alpha", 1).status, kStatusOk);
  std::string rawName = InsideFile("alpha-T", ".wtr");
  std::string textName = InsideFile("alpha-D", ".txt");
  ASSERT_FALSE(rawName.empty());
  ASSERT_FALSE(textName.empty());
  std::string raw = Read(rawName);
  std::string text = Read(textName);
  OxTextDecode check;
  std::string decodedRaw = OxDecodeToString(check, raw.data(), raw.size());
  // Decoding the whole raw file at once gives the same text as decoding block by block, so the
  // block borders lose and add nothing.
  EXPECT_EQ(decodedRaw, text);
  size_t last = 0;
  for (int i = 0; i < 50; ++i) {
    // The dot after the number keeps record 4 from being found inside record 40.
    size_t at = text.find("stream record " + std::to_string(i) + ".");
    ASSERT_NE(at, std::string::npos) << i;
    // Positions may not go backwards, which shows that blocks reach the file in the order they
    // were filled.
    EXPECT_GE(at, last) << i;
    last = at;
  }
}

// A decoder that traces into its own trace each time the streaming thread decodes a
// block: the program keeps tracing while its streaming files are written.
class TracingDecode : public OxTextDecode {
 public:
  static constexpr int kGiveUp = 100'000;  // bounds a failing test only
  OxLineTrace* trace = nullptr;
  std::atomic<int> calls{0};
  int Decode(const void* buffer, size_t size, std::ostream& out, int option) override {
    // Every decoded block adds a new record to the trace, so there is always something left to
    // write, and streaming ends only if the tracer bounds its last blocks.
    if (++calls < kGiveUp) trace->WriteText("traced while saving");
    return OxTextDecode::Decode(buffer, size, out, option);
  }
};

TEST_F(OxDiagnosticManagerTest, UnregisteringEndsStreamingWhileTheProgramKeepsTracing) {
  OxLineTrace gamma(4096);
  TracingDecode decoder;
  decoder.trace = &gamma;
  ASSERT_TRUE(manager_.RegisterTrace("gamma", &gamma, &decoder));
  ASSERT_EQ(Command(kSetMode, "gamma", kOxTraceStreaming).status, kStatusOk);
  ASSERT_EQ(Command(kTraceOnOff, "gamma", 0).status, kStatusOk);
  // Starts the chain: decoding this record writes the next one.
  gamma.WriteText("first");
  EXPECT_TRUE(manager_.UnregisterTrace("gamma"));  // the trace still runs and is written
  // After the unregistration the writer may take only a fixed number of further blocks, however
  // much is still being traced.
  EXPECT_LE(decoder.calls.load(), OxTracer::kFinalBlocks);
  // Unregistering ends the work of the tracer, not the trace itself, which goes on running for its
  // owner.
  EXPECT_TRUE(gamma.IsRunning());
}

// A decoder whose first decode waits until released: the streaming writer falls behind.
class StallingDecode : public OxTextDecode {
 public:
  OxEvent entered, release;
  std::atomic<bool> first{true};
  int Decode(const void* buffer, size_t size, std::ostream& out, int option) override {
    // The exchange returns true for one caller only, so later blocks are decoded without a stall.
    if (first.exchange(false)) {
      entered.Post();
      release.Wait();
    }
    return OxTextDecode::Decode(buffer, size, out, option);
  }
};

TEST_F(OxDiagnosticManagerTest, RecordsDroppedWhileStreamingFellBehindAreNoted) {
  OxLineTrace gamma(4096);
  StallingDecode decoder;
  ASSERT_TRUE(manager_.RegisterTrace("gamma", &gamma, &decoder));
  ASSERT_EQ(Command(kSetMode, "gamma", kOxTraceStreaming).status, kStatusOk);
  ASSERT_EQ(Command(kTraceOnOff, "gamma", 0).status, kStatusOk);
  const std::string record(200, 'g');
  int dropped = 0;
  // A full buffer is handed over and the writer stalls on it; then both buffers fill.
  while (!decoder.entered.Posted()) dropped += gamma.WriteText(record) == kOxTraceDropped ? 1 : 0;
  // A record takes 216 bytes with its header, so these hundred need 21,600 bytes. That is more
  // than two buffers of 4096 hold, and with the writer stalled some must be dropped.
  for (int i = 0; i < 100; ++i) dropped += gamma.WriteText(record) == kOxTraceDropped ? 1 : 0;
  ASSERT_GT(dropped, 0);
  decoder.release.Post();
  ASSERT_EQ(Command(kTraceOnOff, "gamma", 1).status, kStatusOk);
  // Index 1 is the decoded text file; index 0 is the raw one.
  std::string text = Read(manager_.GetStreamFileNames("gamma")[1]);
  int noted = 0;
  const std::regex notice("\\[([0-9]+) records dropped");
  // Drops may be noted in several places of the text, so the counts of all notices are added up
  // before they are compared.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), notice); it != std::sregex_iterator(); ++it) {
    noted += std::stoi((*it)[1].str());
  }
  EXPECT_EQ(noted, dropped);
  // The local trace and decoder are about to go out of scope, so the manager must let go of them
  // first.
  manager_.UnregisterTrace("gamma");
}

TEST_F(OxDiagnosticManagerTest, TraceFollowsItsLoggersInformationLevel) {
  oxlm::diag::OxLogger* logger = alpha_.GetAttachedLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->getName(), "alpha");
  EXPECT_FALSE(alpha_.IsRunning());
  // Nobody calls Start here: raising the logger's threshold to the information level starts the
  // trace, and setting it to off stops it.
  logger->setThreshold(oxlm::diag::kLevelInformation);
  EXPECT_TRUE(alpha_.IsRunning());
  logger->setThreshold(oxlm::diag::kLevelOff);
  EXPECT_FALSE(alpha_.IsRunning());
  // In streaming mode the streaming files go to the diagnostics directory.
  ASSERT_TRUE(alpha_.SetMode(kOxTraceStreaming));
  logger->setThreshold(oxlm::diag::kLevelInformation);
  ASSERT_TRUE(alpha_.IsRunning());
  alpha_.WriteText("followed");
  // Turning the level off also ends the streaming, so the last block is in the file when it is
  // read below.
  logger->setThreshold(oxlm::diag::kLevelOff);
  std::string text = InsideFile("alpha-D", ".txt");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(Read(text).find("followed"), std::string::npos);
}

TEST_F(OxDiagnosticManagerTest, DumpTraceStopsARunningTraceAndWritesIt) {
  std::string path = Inside("program-dump.wtr");
  manager_.DumpTrace("alpha", path);  // stopped: nothing
  EXPECT_FALSE(OxFileSystem::Exists(path));
  alpha_.Start();
  alpha_.WriteText("to dump");
  manager_.DumpTrace("alpha", path);
  EXPECT_FALSE(alpha_.IsRunning());
  // The dump stopped the trace but did not clear it, so its content can still be compared with the
  // file.
  EXPECT_EQ(Read(path), Raw(alpha_));
}

TEST_F(OxDiagnosticManagerTest, PortZeroOpensNothingAndRegistrationsStillWork) {
  EXPECT_FALSE(manager_.OpenPort(0));
  EXPECT_EQ(manager_.GetPort(), 0);
  EXPECT_EQ(manager_.GetBoundPort(), 0);
  TextObject object;
  EXPECT_TRUE(manager_.RegisterPrintSelf("object", &object));
  // The request goes straight to the handler, so the list of objects can be read with no port
  // open.
  EXPECT_EQ(Command(kListObjects, "").value, 1);
  manager_.UnregisterPrintSelf("object");
}

TEST_F(OxDiagnosticManagerTest, BindAddressMustBeAnAddress) {
  EXPECT_EQ(manager_.GetBindAddress(), "127.0.0.1");  // loopback unless a setting says otherwise
  manager_.SetBindAddress("not-an-address");
  // The setter took the text without checking it; the bad address shows only now, when the port is
  // opened.
  EXPECT_FALSE(manager_.OpenEphemeralPort());
  EXPECT_EQ(manager_.GetBoundPort(), 0);
}

// The protocol end to end over UDP on loopback.
class OxDiagnosticPortTest : public OxDiagnosticManagerTest {
 protected:
  void SetUp() override {
    OxDiagnosticManagerTest::SetUp();
    ASSERT_TRUE(manager_.OpenEphemeralPort());
    ASSERT_NE(manager_.GetBoundPort(), 0);
    // The system chose the port, so the address to send to is known only after the open.
    server_ = OxInetAddress(kLoopback, manager_.GetBoundPort());
    ASSERT_TRUE(socket_.Bind(OxInetAddress(kLoopback, 0)));
  }
  void SendRaw(const std::string& datagram) {
    ASSERT_TRUE(socket_.SendTo(datagram.data(), datagram.size(), server_));
  }
  Reply Receive() {
    std::string buffer(kMaxDatagram, '\0');
    OxInetAddress from;
    // Waits at most 5 s. On a timeout nothing is parsed and the code stays at the marker for no
    // reply.
    int64_t n = socket_.RecvFrom(buffer.data(), buffer.size(), from, 5000);
    Reply reply;
    reply.code = -12345;
    if (n >= 0) ParseReply(buffer.data(), static_cast<size_t>(n), reply);
    return reply;
  }
  OxInetAddress server_;
  OxUdpSocket socket_;
};

TEST_F(OxDiagnosticPortTest, ListsTracesAndObjects) {
  TextObject object;
  ASSERT_TRUE(manager_.RegisterPrintSelf("NIM User Map", &object));
  OxDiagClient client(server_);
  Reply reply;
  std::string error;
  Request r;
  r.command = kListTraces;
  ASSERT_TRUE(client.Call(r, false, reply, error)) << error;
  EXPECT_EQ(reply.code, kReplyListTraces);
  EXPECT_EQ(reply.value, 2);
  // The names come in the order in which the fixture registered them.
  EXPECT_EQ(reply.names, (std::vector<std::string>{"alpha", "beta"}));
  r.command = kListObjects;
  ASSERT_TRUE(client.Call(r, false, reply, error)) << error;
  EXPECT_EQ(reply.code, kReplyListObjects);
  EXPECT_EQ(reply.names, (std::vector<std::string>{"NIM User Map"}));
  manager_.UnregisterPrintSelf("NIM User Map");
}

TEST_F(OxDiagnosticPortTest, UnknownNameAnswersMinusOneAndStatusTwoWithTheRequestId) {
  Request r;
  r.command = kTraceQuery;
  r.requestId = 4711;
  r.name = "no such trace";
  SendRaw(EncodeRequest(r, false));
  Reply reply = Receive();
  EXPECT_EQ(reply.code, kReplyUnknownName);
  EXPECT_EQ(reply.status, kStatusUnknownTrace);
  EXPECT_EQ(reply.requestId, 4711);
}

TEST_F(OxDiagnosticPortTest, ResizeWhileRunningAnswersStatusThree) {
  alpha_.Start();
  OxDiagClient client(server_);
  Request r;
  r.command = kResize;
  r.name = "alpha";
  r.argument = 65536;
  Reply reply;
  std::string error;
  ASSERT_TRUE(client.Call(r, false, reply, error)) << error;
  EXPECT_EQ(reply.code, 9);
  EXPECT_EQ(reply.status, kStatusRunning);
  // The refused resize left the buffer at the size the fixture gave it.
  EXPECT_EQ(alpha_.GetCapacity(), 4096u);
}

TEST_F(OxDiagnosticPortTest, DumpIsConfinedToTheDirectory) {
  alpha_.Start();
  alpha_.WriteText("over the wire");
  OxDiagClient client(server_);
  Request r;
  r.command = kWriteRaw;
  r.name = "alpha";
  Reply reply;
  std::string error;
  // One absolute path and one that climbs out, both sent through the real client, so that the rule
  // is seen to hold for datagrams from the network as well.
  for (const std::string& path : {outside_ + "/x.wtr", std::string("../x.wtr")}) {
    r.path = path;
    ASSERT_TRUE(client.Call(r, true, reply, error)) << error;
    EXPECT_EQ(reply.status, kStatusFailed) << path;
  }
  r.path = "wire.wtr";
  ASSERT_TRUE(client.Call(r, true, reply, error)) << error;
  EXPECT_EQ(reply.code, 15);
  EXPECT_EQ(reply.status, kStatusOk);
  EXPECT_EQ(Read(Inside("wire.wtr")), Raw(alpha_));
}

TEST_F(OxDiagnosticPortTest, MalformedDatagramsAreIgnored) {
  Request valid;
  valid.command = kListTraces;
  valid.requestId = 99;
  std::string nameTooLong = EncodeRequest(valid, false);
  // The name in this request is empty, so a length of 50 reaches beyond the datagram.
  nameTooLong[23] = 50;  // the name length points past the end
  SendRaw("q");
  // Byte 23 holds the name length, so a datagram of 23 bytes ends just before it.
  SendRaw(std::string(23, '\x01'));
  SendRaw(nameTooLong);
  valid.requestId = 100;
  SendRaw(EncodeRequest(valid, false));
  Reply reply = Receive();  // the first reply is the valid request's
  // The altered datagram carried id 99. Reading 100 first shows that none of the three before it
  // was answered.
  EXPECT_EQ(reply.requestId, 100);
  EXPECT_EQ(reply.code, kReplyListTraces);
}

TEST_F(OxDiagnosticPortTest, ClientFetchesDecodedTextOverTcp) {
  alpha_.Start();
  alpha_.WriteText("fetched");
  OxDiagClient client(server_);
  Request r;
  r.command = kSendDecoded;
  r.name = "alpha";
  std::ostringstream out;
  Reply reply;
  std::string error;
  ASSERT_EQ(client.Fetch(r, out, reply, error), OxDiagClient::FetchResult::kContent) << error;
  EXPECT_NE(out.str().find("String Length = 7\n\nfetched\n"), std::string::npos);
  r.name = "missing";
  // An unknown name is answered by a datagram even for a send command, so Fetch reports a reply
  // and no content.
  EXPECT_EQ(client.Fetch(r, out, reply, error), OxDiagClient::FetchResult::kReply);
  EXPECT_EQ(reply.code, kReplyUnknownName);
}

TEST_F(OxDiagnosticPortTest, SilentPeersHoldNeitherThePortNorItsStop) {
  manager_.SetPeerSendTimeoutMillis(600'000);
  FillLarge(alpha_, 32u << 20);
  Peer peer;  // accepts nothing, reads nothing
  Request send;
  send.command = kSendRaw;
  send.name = "alpha";
  send.tcpPort = peer.Port();
  // Each of the three requests starts a send of its own to the same silent listener.
  for (int i = 0; i < 3; ++i) SendRaw(EncodeRequest(send, false));
  OxDiagClient client(server_, 5'000);
  Request query;
  query.command = kTraceQuery;
  query.name = "alpha";
  Reply reply;
  std::string error;
  ASSERT_TRUE(client.Call(query, false, reply, error)) << error;  // answered while the peers stall
  EXPECT_EQ(reply.status, kStatusRunning);
  // The query went out last, so its answer shows that the port's thread is done with the three
  // requests before it, while their sends still run.
  EXPECT_EQ(manager_.RunningPeerSends(), 3u);
  const int64_t start = RealMillis();
  manager_.ClosePort();
  EXPECT_EQ(manager_.RunningPeerSends(), 0u);
  EXPECT_LT(RealMillis() - start, 5'000);
}

TEST_F(OxDiagnosticPortTest, ClosingThePortEndsItsThread) {
  manager_.ClosePort();
  EXPECT_EQ(manager_.GetBoundPort(), 0);
  // ClosePort gave up the old controller, so the manager is free to open a new one; while a port
  // is open this call would return false.
  EXPECT_TRUE(manager_.OpenEphemeralPort());  // can open again
}

}  // namespace
