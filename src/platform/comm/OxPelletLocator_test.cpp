/*
 * Runs the locator against a real responder on the loopback address, with the query sent there
 * instead of broadcast. Each test passes the responder's system-chosen port to the locator, so no
 * fixed port has to be free. The time-out test drives the clock by hand while Locate runs on a
 * second thread.
 */
#include "platform/comm/OxPelletLocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/comm/OxCommException.h"
#include "platform/foundation/OxClock.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

class LocatorOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override { OxPelletLocator::SetBroadcastAddress(kLoopback); }
  // The settings outlive a test, so they are put back here. Zero selects the default for port and
  // time-out, but the address is taken literally and has to be written out.
  void TearDown() override {
    OxPelletLocator::SetBroadcastAddress(0xFFFFFFFF);
    OxPelletLocator::SetBroadcastPort(0);
    OxPelletLocator::SetResponseTimeout(0);
  }
};

TEST_F(LocatorOnLoopback, FindsTheResponder) {
  OxPelletLocatorResponder responder(kLoopback, 0, "127.0.0.1:41000");
  ASSERT_TRUE(responder.Start());
  OxPelletLocator::SetBroadcastPort(responder.GetBoundPort());
  std::string location;
  EXPECT_EQ(OxPelletLocator::Locate(location), 0u);
  EXPECT_EQ(location, "127.0.0.1:41000");
}

TEST_F(LocatorOnLoopback, AnyAddressAnswerUsesTheSender) {
  OxPelletLocatorResponder responder(kLoopback, 0, "0.0.0.0:41001");
  ASSERT_TRUE(responder.Start());
  OxPelletLocator::SetBroadcastPort(responder.GetBoundPort());
  OxWString location;
  EXPECT_EQ(OxPelletLocator::Locate(location), 0u);
  EXPECT_EQ(location, u"127.0.0.1:41001");
}

TEST_F(LocatorOnLoopback, NobodyAnswersWithinTheResponseTimeOut) {
  OxPelletLocatorResponder responder(kLoopback, 0, "x");  // only to reserve a silent port
  ASSERT_TRUE(responder.Start());
  const uint16_t port = responder.GetBoundPort();
  responder.Stop();
  OxPelletLocator::SetBroadcastPort(port);
  OxPelletLocator::SetResponseTimeout(3);
  OxManualClockScope clock;
  const int64_t start = OxClock::NowMillis();
  std::atomic<uint32_t> result{0};
  std::atomic<int64_t> waited{0};
  std::atomic<bool> done{false};
  std::thread locator([&] {
    std::string location;
    result = OxPelletLocator::Locate(location);
    waited = OxClock::NowMillis() - start;
    done = true;
  });
  // The locator reads the clock between short polls; move it until it gives up.
  while (!done) {
    // Repeats until the locator is done, not just three times, because that thread may work out
    // its deadline after some of the steps have already passed.
    OxClock::Advance(1000);
    std::this_thread::yield();
  }
  locator.join();
  EXPECT_EQ(result, OxCommCode::kLocatorNotFound);
  // The start was taken before the thread ran, so the measured wait can exceed 3000.
  EXPECT_GE(waited, 3000);  // it gave up only once the response time-out had passed
}

}  // namespace
