#include "platform/foundation/OxSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(OxStopSignalSet, AStopSignalWaitsPendingUntilTaken) {
  OxStopSignalSet stop;
  ASSERT_GE(stop.GetFd(), 0);
  EXPECT_FALSE(stop.Wait(0));
  EXPECT_FALSE(stop.Wait(50));
  EXPECT_FALSE(Readable(stop.GetFd()));
  for (int signal : {SIGTERM, SIGINT}) {
    // To this thread: blocked, so it stays pending instead of ending the test.
    ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
    EXPECT_TRUE(Readable(stop.GetFd())) << signal;
    EXPECT_TRUE(Readable(stop.GetFd())) << signal;  // looking does not take it
    EXPECT_TRUE(stop.Wait()) << signal;
    EXPECT_FALSE(Readable(stop.GetFd())) << signal;
    EXPECT_FALSE(stop.Wait(0)) << signal;
  }
}

}  // namespace
