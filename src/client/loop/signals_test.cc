#include "client/loop/signals.h"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace agent::loop {
namespace {

TEST(SignalQueueTest, OneSlotDropsWhenFull) {
  SignalQueue q;
  EXPECT_TRUE(q.TryPut(SIGHUP));
  EXPECT_FALSE(q.TryPut(SIGTERM));
  EXPECT_EQ(q.Take(), SIGHUP);
  EXPECT_TRUE(q.TryPut(SIGTERM));
  EXPECT_EQ(q.Take(), SIGTERM);
}

TEST(StopRequestTest, TakeEmptiesTheSlot) {
  StopRequest done;
  EXPECT_FALSE(done.TryTake());
  done.Put();
  EXPECT_TRUE(done.TryTake());
  EXPECT_FALSE(done.TryTake());
}

TEST(SignalsHandlerTest, ReloadsOnHangupAndStopsOnTerminate) {
  testing::LogCapture capture;
  SignalQueue chan;
  StopRequest done;
  int reloads = 0;
  std::thread watcher([&] { SignalsHandler(chan, done, [&] { ++reloads; }); });
  // Each put waits for the slot to empty, so the order is kept.
  for (int signo : {SIGHUP, SIGUSR1, SIGTERM}) {
    while (!chan.TryPut(signo)) std::this_thread::yield();
  }
  watcher.join();
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(done.TryTake());
  EXPECT_EQ(capture.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=INFO msg=\"Signal received\" signal=hangup",
                "level=INFO msg=\"Re-read configs\"",
                "level=INFO msg=\"Signal received\" signal=\"user defined signal 1\"",
                "level=INFO msg=\"Unknown signal\" signal=\"user defined signal 1\"",
                "level=INFO msg=\"Signal received\" signal=terminated",
                "level=INFO msg=\"Exiting singnal handler\"",
            }));
}

}  // namespace
}  // namespace agent::loop
