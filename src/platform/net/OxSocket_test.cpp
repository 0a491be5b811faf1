/*
 * Runs the socket, polling and event classes against real loopback connections and checks return
 * values, error codes and open state. Many tests share one pattern: build a connected pair, drive
 * one end, then check what the other end reports. Time limits are tested on a manual clock that a
 * helper moves on while the blocking call runs on another thread. Where a Close has to free a
 * blocked thread, that thread posts an event just before it blocks, so the Close may land shortly
 * before or during the call and the expected result is the same.
 */
#include "platform/net/OxSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/foundation/OxClock.h"

#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxSync.h"
#include "platform/net/OxIO.h"
#include "platform/net/OxSelect.h"

namespace {

// Port 0 lets the kernel pick a free port, so tests must ask GetLocalAddress for the real one
// after Listen or Bind.
const OxInetAddress kLoopback(0x7F000001, 0);

// A listener on an ephemeral loopback port and one accepted client pair.
struct LoopbackPair {
  // One thread is enough here: the kernel completes the handshake into the listen queue, so
  // Connect returns before Accept is called. Listen has to come first, as it makes the port known
  // and lets the connect succeed.
  LoopbackPair() : listener(kLoopback) {
    listener.Listen(5);
    client.Connect(OxInetAddress(0x7F000001, listener.GetLocalAddress().GetPort()), 5000);
    server = listener.Accept();
  }
  OxTcpSocket listener;
  OxTcpSocket client;
  std::unique_ptr<OxTcpSocket> server;
};

TEST(OxTcpSocketTest, ConnectToAClosedPortFailsClearly) {
  uint16_t port;
  {
    // The inner scope closes the probe, which leaves a port number that was free a moment ago and
    // has no listener now.
    OxTcpSocket probe(kLoopback);
    probe.Listen(1);
    port = probe.GetLocalAddress().GetPort();
  }
  OxTcpSocket s;
  try {
    s.Connect(OxInetAddress(0x7F000001, port), 5000);
    FAIL() << "connected to a closed port";
  } catch (const OxNetworkException& e) {
    EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(ECONNREFUSED));  // refused at once, no time-out
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
  // A failed Connect must not leave a half-made socket open.
  EXPECT_FALSE(s.IsOpen());
}

TEST(OxTcpSocketTest, ConnectGivesUpAtItsLimit) {
  // A listener that never accepts: once its queue is full the kernel drops further
  // handshakes, so a connect can only end by its own limit.
  OxTcpSocket listener(kLoopback);
  listener.Listen(1);
  OxInetAddress target(0x7F000001, listener.GetLocalAddress().GetPort());
  // Holds the connected sockets open, so that they keep their places in the listener's queue while
  // further connects are tried.
  std::vector<std::unique_ptr<OxTcpSocket>> filling;
  // Sixteen tries are far more than a backlog of 1 should hold; the first one that fails must be a
  // time-out, and it ends the test.
  for (int i = 0; i < 16; ++i) {
    auto s = std::make_unique<OxTcpSocket>();
    try {
      s->Connect(target, 100);
    } catch (const OxNetworkException& e) {
      EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(ETIMEDOUT)) << e.what();
      EXPECT_NE(std::string(e.what()).find("timed out after 100 ms"), std::string::npos) << e.what();
      return;
    }
    filling.push_back(std::move(s));
  }
  GTEST_SKIP() << "this kernel accepted every handshake";
}

TEST(OxTcpSocketTest, BinaryStreamRunsOverASocket) {
  LoopbackPair p;
  EXPECT_EQ(p.server->GetPeerAddress().GetIpAddress(), 0x7F000001u);
  OxBStream out(p.client);
  out << uint16_t{0x1234} << uint32_t{0xCAFEBABE} << std::u16string_view(u"Jörg");
  // Whatever the stream still buffers has to reach the socket now, because this same thread goes
  // on to block in the reads.
  out.Flush();
  OxBStream in(*p.server);
  EXPECT_EQ(in.ReadUInt16(), 0x1234);
  EXPECT_EQ(in.ReadUInt32(), 0xCAFEBABEu);
  // The caller supplies the length: u"Jörg" is four UTF-16 units, although it takes more bytes
  // than that.
  EXPECT_EQ(in.ReadWString(4), u"Jörg");
  p.client.Close();
  EXPECT_THROW(in.ReadUInt32(), OxStreamException);  // short read at the peer's close
}

// By default a POSIX write to a reset connection raises SIGPIPE, which would end the whole test
// program, so reaching the exception at all is part of what is checked.
TEST(OxTcpSocketTest, WriteToAClosedPeerThrowsInsteadOfSignalling) {
  LoopbackPair p;
  p.server->Close();
  // Up to 100 chunks of 64 KiB make 6.25 MiB, which gives the peer's reset time to arrive while
  // writes are still being made.
  std::string chunk(64 * 1024, 'x');
  // The first writes may still be buffered; a reset peer makes a later one fail.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) p.client.Write(chunk.data(), chunk.size());
      },
      OxStreamException);
}

// Runs `op` on a thread while the manual clock moves on in steps of `stepMillis`;
// true when op finished within `realLimit` (else the socket is closed to free it).
template <class Op>
bool FinishesWhileTheClockMoves(Op op, OxTcpSocket& unblock, int64_t stepMillis,
                                std::chrono::seconds realLimit = std::chrono::seconds(30)) {
  // The op usually refers to the caller's locals, so both returns below are reached only after it
  // has ended. An exception it lets out stays in the future, because get() is not called; the op
  // has to record its own outcome.
  auto done = std::async(std::launch::async, op);
  // The guard uses real time, since the manual clock is the one being pushed forward.
  const auto until = std::chrono::steady_clock::now() + realLimit;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) {
      unblock.Close();
      done.wait();
      return false;
    }
    // Each round costs up to 20 ms of real time. With steps of 200, a limit of 5000 ms is passed
    // after about 25 rounds, or half a second.
    OxClock::Advance(stepMillis);
  }
  return true;
}

TEST(OxTcpSocketTest, SendTimeoutBoundsAWriteToASlowSteadyReader) {
  // The clock scope is declared before the pair, so it outlives the sockets that measure their
  // limits by it.
  OxManualClockScope clock;
  LoopbackPair p;
  p.client.SetSendTimeout(5'000);
  // The reader takes a little every round, so no single send waits long; only the
  // bound on the whole Write can end it.
  std::atomic<bool> stopReading{false};
  std::thread reader([&] {
    char b[512];
    while (!stopReading && p.server->Read(b, sizeof b) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The reader takes at most 512 bytes and then sleeps at least 1 ms, so draining 64 MiB takes
  // 131072 rounds, over two minutes. The write therefore cannot complete before its limit, even
  // with some of the data held in socket buffers.
  const std::string big(64u << 20, 'x');
  uint32_t code = 0;
  const bool finished = FinishesWhileTheClockMoves(
      [&] {
        try {
          p.client.Write(big.data(), big.size());
        } catch (const OxStreamException& e) {
          code = e.GetCode();
        }
      },
      p.client, 200);
  // The flag stops a reader that is between reads and the Close frees one that is blocked in Read;
  // both are needed before the join. The checks come last, so a failure cannot leave the thread
  // unjoined.
  stopReading = true;
  p.server->Close();
  reader.join();
  EXPECT_TRUE(finished) << "the write was not bounded";
  EXPECT_EQ(code, static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_FALSE(p.client.IsOpen());  // a half-sent message leaves the stream unusable
}

TEST(OxTcpSocketTest, WriteWithinItsSendTimeoutSucceeds) {
  LoopbackPair p;
  // No manual clock here: the limit is far off in real time, and an ordinary write must be
  // unaffected by having one.
  p.client.SetSendTimeout(60'000);
  const std::string text = "hello";
  p.client.Write(text.data(), text.size());
  char b[5];
  ASSERT_EQ(p.server->Read(b, 5), 5u);
  EXPECT_EQ(std::string(b, 5), text);
}

// Builds a frame as a four-byte length, highest byte first, followed by the body. The length is
// not checked against the body, so a test can announce more than it sends: FrameBytes(10, "abc")
// gives 00 00 00 0A and then three bytes.
std::string FrameBytes(uint32_t length, const std::string& body) {
  std::string f;
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xFF));
  return f + body;
}

TEST(OxTcpSocketTest, ReadFrameOutcomes) {
  using R = OxTcpSocket::FrameRead;
  struct Case {
    const char* name;
    std::string sent;
    // Closing the client turns missing bytes into an end of stream; without it the reader could
    // not tell a cut frame from a slow one.
    bool closeAfter;
    uint32_t maxBytes;
    R expected;
    std::string body;
  };
  // The last two cases keep the connection open, so the refusal has to come from the announced
  // length alone: 101 is one above the bound of 100 although the whole body was sent, and
  // 0xFFFFFFFF is far above 1 << 24.
  const Case cases[] = {
      {"whole frame", FrameBytes(3, "abc"), false, 100, R::kFrame, "abc"},
      {"empty frame", FrameBytes(0, ""), false, 100, R::kFrame, ""},
      {"clean end before a frame", "", true, 100, R::kClosed, ""},
      {"end inside the length", std::string(2, '\0'), true, 100, R::kBroken, ""},
      {"end inside the body", FrameBytes(10, "abc"), true, 100, R::kBroken, ""},
      {"length above the bound", FrameBytes(101, std::string(101, 'x')), false, 100, R::kBroken, ""},
      {"huge announced length", FrameBytes(0xFFFFFFFFu, "x"), false, 1u << 24, R::kBroken, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh connection, because a broken or closed stream cannot be used for the
    // next one.
    LoopbackPair p;
    if (!c.sent.empty()) p.client.Write(c.sent.data(), c.sent.size());
    if (c.closeAfter) p.client.Close();
    // Old content shows that ReadFrame replaces the string in each outcome: the closed and broken
    // cases expect it empty, not "stale".
    std::string body = "stale";
    EXPECT_EQ(p.server->ReadFrame(body, c.maxBytes, 0), c.expected) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

TEST(OxTcpSocketTest, ReadFrameWaitsForTheFirstByteOnlyUntilItsDeadline) {
  OxManualClockScope clock;
  LoopbackPair p;
  std::string body;
  // A deadline equal to the present already counts as reached. The manual clock stands still here,
  // so the call must return without the time moving on.
  EXPECT_EQ(p.server->ReadFrame(body, 100, 0, OxClock::NowMillis()), OxTcpSocket::FrameRead::kTimedOut);
  // Bytes already there are read however late it is.
  const std::string f = FrameBytes(2, "ok");
  p.client.Write(f.data(), f.size());
  EXPECT_EQ(p.server->ReadFrame(body, 100, 0, OxClock::NowMillis() - 1), OxTcpSocket::FrameRead::kFrame);
  EXPECT_EQ(body, "ok");
}

TEST(OxTcpSocketTest, ReadFrameGivesUpOnAFrameThatStallsAfterItsFirstByte) {
  OxManualClockScope clock;
  LoopbackPair p;
  // Sends 7 bytes of a 14-byte frame, the full length field and three of ten body bytes, and
  // leaves the connection open.
  const std::string part = FrameBytes(10, "abc");
  p.client.Write(part.data(), part.size());
  // Starts as kFrame so that a call which never assigns a result fails the final check.
  OxTcpSocket::FrameRead result = OxTcpSocket::FrameRead::kFrame;
  std::string body;
  // The clock moves by 500 a round against a limit of 1000, so a few rounds are enough. On failure
  // the helper closes the server end, the one that is blocked reading.
  EXPECT_TRUE(FinishesWhileTheClockMoves([&] { result = p.server->ReadFrame(body, 100, 1'000); }, *p.server, 500));
  EXPECT_EQ(result, OxTcpSocket::FrameRead::kBroken);
}

TEST(OxTcpSocketTest, CloseFromAnotherThreadUnblocksAReader) {
  LoopbackPair p;
  OxEvent started;
  // A start value that Read cannot return for a 16-byte buffer, so the later 0 must come from the
  // call itself.
  size_t got = 99;
  std::thread reader([&] {
    started.Post();
    char b[16];
    got = p.server->Read(b, sizeof b);
  });
  started.Wait();
  p.server->Close();
  // The join also makes it valid to look at the plain variable `got`, which the other thread
  // wrote.
  reader.join();
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(p.server->IsOpen());
  EXPECT_EQ(p.server->GetFd(), -1);
  EXPECT_THROW(p.server->Write("x", 1), OxStreamException);
  p.server->Close();  // idempotent
}

TEST(OxTcpSocketTest, NonBlockingReadWithoutDataThrowsAndBlockingModeReturns) {
  LoopbackPair p;
  ASSERT_TRUE(p.server->SetBlocking(false));
  char b[4];
  try {
    p.server->Read(b, sizeof b);
    FAIL() << "read without data returned";
  } catch (const OxStreamException& e) {
    // EAGAIN tells "nothing yet" apart from a return of 0, which means the peer has closed.
    EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(EAGAIN));
  }
  ASSERT_TRUE(p.server->SetBlocking(true));
  p.client.Write("ok", 2);
  EXPECT_EQ(OxIO::Read(*p.server, b, 2), 2);
  // A socket that was never opened has no mode to change, and this is reported by the return value
  // instead of an exception.
  OxTcpSocket never;
  EXPECT_FALSE(never.SetBlocking(false));
}

// Waits (bounded) until the `n` bytes of one write can be read without blocking
// (loopback hands a small write over in one piece).
void WaitReadable(OxTcpSocket& socket, int n) {
  ASSERT_EQ(OxSelect::IsReadable(socket, 5000), 1);
  char probe[64];
  // MSG_PEEK leaves the bytes in place for the read under test, and going to recv directly keeps
  // the socket's own read counters untouched. `n` may not exceed the 64 bytes of `probe`, or the
  // check cannot pass.
  ASSERT_GE(::recv(socket.GetFd(), probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT), n);
}

TEST(OxTcpSocketTest, ReadSpinPollsAndRestsAfterAPollThatRunsOut) {
  LoopbackPair p;
  p.server->SetReadSpin(1);
  if (p.server->GetReadSpin() == 0) GTEST_SKIP() << "this process runs on one processor";
  // Non-blocking, so that the read after a poll that runs out returns at once.
  ASSERT_TRUE(p.server->SetBlocking(false));
  char b[1];
  // Nothing has been sent, so the poll runs out and the read fails; this is what starts the rest
  // period.
  EXPECT_THROW(p.server->Read(b, 1), OxStreamException);
  EXPECT_EQ(p.server->GetSpinningReads(), 1u);
  // The next reads do not poll ...
  const std::string rest(OxTcpSocket::kSpinRestReads, 'r');
  p.client.Write(rest.data(), rest.size());
  // The socket is non-blocking, so all the bytes must be there first; otherwise one of the reads
  // below could throw.
  WaitReadable(*p.server, static_cast<int>(rest.size()));
  // One byte per read uses up the rest period and the sent data together, leaving the stream empty
  // for the next step.
  for (uint32_t i = 0; i < OxTcpSocket::kSpinRestReads; ++i) ASSERT_EQ(p.server->Read(b, 1), 1u);
  EXPECT_EQ(p.server->GetSpinningReads(), 1u);
  // ... and the one after them polls again and reads what is there.
  p.client.Write("s", 1);
  WaitReadable(*p.server, 1);
  ASSERT_EQ(p.server->Read(b, 1), 1u);
  EXPECT_EQ(b[0], 's');
  EXPECT_EQ(p.server->GetSpinningReads(), 2u);
  // Off again: no poll.
  p.server->SetReadSpin(0);
  p.client.Write("t", 1);
  WaitReadable(*p.server, 1);
  ASSERT_EQ(p.server->Read(b, 1), 1u);
  EXPECT_EQ(p.server->GetSpinningReads(), 2u);
}

// No more reads poll at a time than the process's budget allows; the others read or
// block at once.
TEST(OxTcpSocketTest, ReadsBeyondThePollingBudgetDoNotPoll) {
  LoopbackPair p;
  p.server->SetReadSpin(1);
  if (p.server->GetReadSpin() == 0) GTEST_SKIP() << "this process runs on one processor";
  // The budget is shared by the whole process, so it is put back by a destructor, which also runs
  // when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { OxTcpSocket::SetPollingBudgetForTest(-1); }
  } restore;
  OxTcpSocket::SetPollingBudgetForTest(0);
  p.client.Write("a", 1);
  WaitReadable(*p.server, 1);
  char b[1];
  ASSERT_EQ(p.server->Read(b, 1), 1u);
  EXPECT_EQ(p.server->GetSpinningReads(), 0u);
  // The read refused by the budget did not start a rest period: the very next one polls as soon as
  // the budget allows it.
  OxTcpSocket::SetPollingBudgetForTest(1);
  p.client.Write("b", 1);
  WaitReadable(*p.server, 1);
  ASSERT_EQ(p.server->Read(b, 1), 1u);
  EXPECT_EQ(p.server->GetSpinningReads(), 1u);
}

TEST(OxTcpSocketTest, ASpinningReadSeesTheEndOfTheStream) {
  LoopbackPair p;
  p.server->SetReadSpin(1'000'000);
  p.client.Close();
  char b[4];
  EXPECT_EQ(p.server->Read(b, sizeof b), 0u);
}

TEST(OxTcpSocketTest, CloseUnblocksAnAccept) {
  OxTcpSocket listener(kLoopback);
  listener.Listen(5);
  OxEvent started;
  // Accept has no result that could mean "closed", so it throws where a Read freed by Close
  // returns 0.
  bool threw = false;
  std::thread acceptor([&] {
    started.Post();
    try {
      listener.Accept();
    } catch (const OxNetworkException&) {
      threw = true;
    }
  });
  started.Wait();
  listener.Close();
  acceptor.join();
  EXPECT_TRUE(threw);
}

TEST(OxTcpSocketTest, ListenOnATakenPortThrows) {
  OxTcpSocket first(kLoopback);
  first.Listen(5);
  // Constructing a socket on a taken port does not fail yet; the error shows in Listen, which also
  // leaves the socket closed.
  OxTcpSocket second(OxInetAddress(0x7F000001, first.GetLocalAddress().GetPort()));
  EXPECT_THROW(second.Listen(5), OxNetworkException);
  EXPECT_FALSE(second.IsOpen());
}

TEST(OxIOTest, ReadTellsPeerClosedFromData) {
  LoopbackPair p;
  // The length is given explicitly because the data begins with zero bytes. Of the five bytes,
  // four fill the first read and one is left for the short read after the close.
  p.client.Write("\x00\x00\x00\x07\x0A", 5);
  char b[4];
  EXPECT_EQ(OxIO::Read(*p.server, b, 4), 4);
  EXPECT_EQ(std::memcmp(b, "\x00\x00\x00\x07", 4), 0);
  p.client.Close();
  EXPECT_EQ(OxIO::Read(*p.server, b, 4), 1);  // one byte, then the end
  EXPECT_EQ(OxIO::Read(*p.server, b, 4), 0);
}

TEST(OxUdpSocketTest, SendsAndReceivesOnLoopback) {
  OxUdpSocket receiver;
  // Bind opens the socket by itself, while the sender has to call Open and gets its port from the
  // kernel when it first sends.
  ASSERT_TRUE(receiver.Bind(kLoopback));
  uint16_t port = receiver.GetLocalAddress().GetPort();
  ASSERT_NE(port, 0);

  OxUdpSocket sender;
  sender.Open();
  ASSERT_TRUE(OxIO::SendTo(sender, "hello", 5, OxInetAddress(0x7F000001, port)));
  char b[16] = {};
  OxInetAddress from;
  EXPECT_EQ(OxIO::RecvFrom(receiver, b, sizeof b, from, 5000), 5);
  EXPECT_EQ(std::string(b, 5), "hello");
  EXPECT_EQ(from.GetIpAddress(), 0x7F000001u);

  // Reply to the sender's address; a too-small buffer cuts the datagram.
  ASSERT_TRUE(receiver.SendTo("0123456789", 10, from));
  char small[4];
  OxInetAddress back;
  EXPECT_EQ(sender.RecvFrom(small, sizeof small, back, 5000), 4);
  EXPECT_EQ(back.GetPort(), port);

  // With a time limit of 0 the call only looks and returns -1.
  EXPECT_EQ(receiver.RecvFrom(b, sizeof b, from, 0), -1);  // nothing waiting
  // The size passed is far larger than `b`, so it has to be refused before the buffer is read.
  EXPECT_FALSE(sender.SendTo(b, OxUdpSocket::kMaxDatagram + 1, from));
}

TEST(OxUdpSocketTest, CloseUnblocksAReceiver) {
  OxUdpSocket receiver;
  ASSERT_TRUE(receiver.Bind(kLoopback));
  OxEvent started;
  int64_t result = 0;
  std::thread t([&] {
    char b[8];
    OxInetAddress from;
    started.Post();
    result = receiver.RecvFrom(b, sizeof b, from, -1);
  });
  started.Wait();
  receiver.Close();
  t.join();
  // The result -2 means closed, which a caller can tell from the -1 for nothing received in time.
  EXPECT_EQ(result, -2);
  // Bound again (twice: a bind replaces an open socket), it receives again.
  ASSERT_TRUE(receiver.Bind(kLoopback));
  ASSERT_TRUE(receiver.Bind(kLoopback));
  OxUdpSocket sender;
  sender.Open();
  // The port is asked for after the second Bind, since each bind to port 0 may get a different
  // one.
  sender.SendTo("q", 1, OxInetAddress(0x7F000001, receiver.GetLocalAddress().GetPort()));
  char b[8];
  OxInetAddress from;
  EXPECT_EQ(receiver.RecvFrom(b, sizeof b, from, 5000), 1);
}

TEST(OxUdpSocketTest, BindToATakenPortFails) {
  OxUdpSocket first;
  ASSERT_TRUE(first.Bind(kLoopback));
  OxUdpSocket second;
  EXPECT_FALSE(second.Bind(OxInetAddress(0x7F000001, first.GetLocalAddress().GetPort())));
  // UDP reports a taken port through the return value and GetLastError, not by an exception as
  // TCP's Listen does.
  EXPECT_EQ(second.GetLastError(), EADDRINUSE);
  EXPECT_FALSE(second.IsOpen());
}

TEST(OxSelectTest, ReadableAndPollEvents) {
  LoopbackPair p;
  // The result is 0 for nothing to read, 1 for readable and negative for an error such as a closed
  // socket.
  EXPECT_EQ(OxSelect::IsReadable(*p.server, 0), 0);
  p.client.Write("ab", 2);
  EXPECT_EQ(OxSelect::IsReadable(*p.server, 5000), 1);
  OxTcpSocket closed;
  EXPECT_LT(OxSelect::IsReadable(closed, 0), 0);

  OxPollEvent map, stop;
  EXPECT_FALSE(map.IsSignalled());
  map.Signal();
  map.Signal();
  EXPECT_TRUE(map.IsSignalled());

  std::vector<OxPollItem> items(3);
  items[0].fd = map.GetFd();
  items[1].fd = p.server->GetFd();
  items[2].fd = stop.GetFd();
  // The result counts the items that fired: the signalled event and the socket with two bytes
  // waiting, but not `stop`.
  EXPECT_EQ(WaitForAny(items, 5000), 2);
  EXPECT_TRUE(items[0].Readable());
  EXPECT_TRUE(items[1].Readable());
  EXPECT_FALSE(items[1].HungUp());
  EXPECT_FALSE(items[2].Fired());

  map.Reset();  // manual reset: one Reset clears any number of Signals
  EXPECT_FALSE(map.IsSignalled());
  char b[2];
  // Takes both bytes; any left over would keep the socket readable and make the next wait return
  // 1.
  p.server->Read(b, 2);
  EXPECT_EQ(WaitForAny(items, 0), 0);

  p.client.Close();
  EXPECT_EQ(WaitForAny(items, 5000), 1);
  EXPECT_TRUE(items[1].HungUp());
  EXPECT_EQ(p.server->Read(b, 2), 0u);
}

TEST(OxTcpSocketTest, APairCarriesBothWaysAndAWriteShutdownEndsOneDirection) {
  std::unique_ptr<OxTcpSocket> a, b;
  OxTcpSocket::CreatePair(a, b, 1 << 20);
  // The two ends get made-up peer addresses that differ only in the port, 1 and 2.
  EXPECT_EQ(a->GetPeerAddress(), OxInetAddress(0x7F000001, 1));
  EXPECT_EQ(b->GetPeerAddress(), OxInetAddress(0x7F000001, 2));
  // The asked-for buffer holds a large write that nobody reads yet.
  const std::string big(600'000, 'x');
  b->Write(big.data(), big.size());
  // Ends only the direction from b to a; bytes already written are still delivered before the
  // reader sees the end.
  ASSERT_TRUE(b->ShutdownWrite());
  std::string got(big.size(), '\0');
  EXPECT_EQ(OxIO::Read(*a, got.data(), got.size()), static_cast<int64_t>(big.size()));
  EXPECT_EQ(got, big);
  char c = 0;
  EXPECT_EQ(a->Read(&c, 1), 0u);  // the end, after everything sent
  a->Write("y", 1);               // the other direction still carries
  EXPECT_EQ(b->Read(&c, 1), 1u);
  EXPECT_EQ(c, 'y');
  b->Close();
  EXPECT_FALSE(b->ShutdownWrite());
}

TEST(OxSelectTest, WaitForAnyWakesOnAnEventFromAnotherThread) {
  OxPollEvent stop;
  std::vector<OxPollItem> items(1);
  items[0].fd = stop.GetFd();
  // The signal may come before the wait begins. The event stays signalled until Reset, so the
  // unlimited wait below still returns.
  std::thread t([&] { stop.Signal(); });
  EXPECT_EQ(WaitForAny(items, -1), 1);
  t.join();
  EXPECT_TRUE(items[0].Readable());
}

}  // namespace
