/*
 * Runs the controller on real loopback sockets while a subclass makes its first receives fail. One
 * test checks that the port answers again after a single failure, the other that repeated failures
 * are retried at a pace under a manual clock. The tests follow the controller's thread through its
 * reopen count, polled by SpinUntil.
 */
#include "dev/NIM/diagnostics/OxDiagnosticController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/foundation/OxClock.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A controller whose socket breaks on its first receives (closed under it, as a failed
// socket would be) and then works again.
class BreakingController : public OxDiagnosticController {
 public:
  explicit BreakingController(int failures)
      : OxDiagnosticController([](const void* data, size_t size, uint32_t) {
          // The prefix shows that an answer came from the handler and carries the request's own
          // bytes.
          return "echo:" + std::string(static_cast<const char*>(data), size);
        }),
        failures_(failures) {}
  // The thread calls the overridden Receive, so it must end before this class's part is destroyed;
  // the base destructor's Stop would come too late.
  ~BreakingController() override { Stop(); }

 protected:
  int64_t Receive(OxUdpSocket& socket, void* buffer, size_t size, OxInetAddress& from) override {
    // Takes the old value: with 1 the first call sees 1 and fails, the second sees 0 and really
    // receives.
    if (failures_.fetch_sub(1) > 0) {
      // Closing the socket makes the controller bind it again before it can receive.
      socket.Close();
      return -2;
    }
    return OxDiagnosticController::Receive(socket, buffer, size, from);
  }

 private:
  std::atomic<int> failures_;
};

// Failures come back as text, so a failed comparison in a test shows which step went wrong.
std::string Ask(uint16_t port, const std::string& text) {
  OxUdpSocket client;
  if (!client.Bind(OxInetAddress(kLoopback, 0))) return "no client";
  const OxInetAddress server(kLoopback, port);
  if (!client.SendTo(text.data(), text.size(), server)) return "not sent";
  std::string buffer(100, '\0');
  OxInetAddress from;
  // The time limit turns a lost reply into a failed test instead of a hang.
  int64_t n = client.RecvFrom(buffer.data(), buffer.size(), from, 10'000);
  return n < 0 ? "no answer" : buffer.substr(0, static_cast<size_t>(n));
}

// Spins (yielding) until `done` holds or 10 s of real time passed.
template <typename Pred>
bool SpinUntil(Pred done) {
  // Uses the steady clock rather than OxClock, which stands still in the test with the manual
  // clock.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    OxThread::YieldThread();
  }
  return true;
}

TEST(OxDiagnosticController, AReceiveFailureReopensThePortAndKeepsServing) {
  BreakingController controller(1);
  std::string error;
  ASSERT_TRUE(controller.Open("127.0.0.1", 0, error)) << error;
  const uint16_t port = controller.GetBoundPort();
  ASSERT_TRUE(controller.Start());
  // The count rises only after a successful bind, so the question below is sent to an open socket.
  ASSERT_TRUE(SpinUntil([&] { return controller.GetReopenCount() == 1; }));
  EXPECT_EQ(Ask(port, "after the failure"), "echo:after the failure");
  EXPECT_EQ(controller.GetBoundPort(), port);  // the same port as before
  controller.Stop();
  EXPECT_FALSE(controller.GetRunning());
}

TEST(OxDiagnosticController, ASocketThatKeepsFailingIsRetriedAtAPaceUntilTheStop) {
  OxManualClockScope clock;
  // Far more failures than the test can use up, so no receive ever succeeds.
  BreakingController controller(1'000'000);
  std::string error;
  ASSERT_TRUE(controller.Open("127.0.0.1", 0, error)) << error;
  ASSERT_TRUE(controller.Start());
  // The first failure reopens at once; the next waits for the pace.
  ASSERT_TRUE(SpinUntil([&] { return controller.GetReopenCount() >= 1 && OxClock::TimedWaiters() >= 1; }));
  EXPECT_EQ(controller.GetReopenCount(), 1u);
  // Advanced only once a timed waiter exists; moving the clock before the thread began its pause
  // would leave it waiting for a further second that never comes.
  OxClock::Advance(OxDiagnosticController::kReopenMillis);
  ASSERT_TRUE(SpinUntil([&] { return controller.GetReopenCount() >= 2; }));
  controller.Stop();  // ends the paced wait
  EXPECT_FALSE(controller.GetRunning());
}

}  // namespace
