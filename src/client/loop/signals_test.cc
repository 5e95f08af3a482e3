#include "client/loop/signals.h"

#include <csignal>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace agent::loop {
namespace {

// The bound on waits for an event another thread brings about; reached
// only when the code under test is broken.
constexpr std::chrono::seconds kGenerous(30);

// No signal is dropped for want of room, and a stop, once there, is taken
// before everything that waits; repeats merge, and a stop already taken
// does not come back.
TEST(SignalQueueTest, StopComesFirstAndNothingIsDropped) {
  SignalQueue q;
  EXPECT_FALSE(q.Put(SIGHUP)) << "nobody waits in Take";
  q.Put(SIGUSR1);
  q.Put(SIGTERM);
  q.Put(SIGHUP);
  q.Put(SIGINT);
  EXPECT_EQ(q.Take(), SIGTERM);
  EXPECT_EQ(q.Take(), SIGHUP);
  q.Put(SIGTERM);
  EXPECT_EQ(q.Take(), SIGUSR1);
  q.Put(SIGUSR2);
  EXPECT_EQ(q.Take(), SIGUSR2) << "a second stop signal is no second stop";
}

TEST(StopRequestTest, OnceRequestedAlwaysRequested) {
  StopRequest done;
  EXPECT_FALSE(done.Requested());
  done.PutAhead();
  EXPECT_TRUE(done.Requested());
  EXPECT_FALSE(done.PutByWatcher());
  done.PutAhead();
  done.Put();
  EXPECT_TRUE(done.Requested());
  EXPECT_TRUE(done.PutByWatcher());
  EXPECT_TRUE(done.PauseFor(RealClock(), kGenerous)) << "a pause after the request ends at once";
}

// Signals in arrival order, each handled whole before the next; the stop
// ends the watcher.
TEST(SignalsHandlerTest, ReloadsOnHangupAndStopsOnTerminate) {
  testing::LogCapture capture;
  SignalQueue chan;
  StopRequest done;
  int reloads = 0;
  chan.Put(SIGUSR1);
  chan.Put(SIGHUP);
  std::thread watcher([&] {
    SignalsHandler(chan, done, [&] {
      ++reloads;
      chan.Put(SIGTERM);
    });
  });
  watcher.join();
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(done.PutByWatcher());
  EXPECT_EQ(capture.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=INFO msg=\"Signal received\" signal=\"user defined signal 1\"",
                "level=INFO msg=\"Unknown signal\" signal=\"user defined signal 1\"",
                "level=INFO msg=\"Signal received\" signal=hangup",
                "level=INFO msg=\"Re-read configs\"",
                "level=INFO msg=\"Signal received\" signal=terminated",
                "level=INFO msg=\"Exiting singnal handler\"",
            }));
}

// SIGHUP and SIGTERM back to back, both relayed before the watcher takes
// either: the stop is not lost behind the reload, and the reload, not yet
// begun, is not run at all.
TEST(SignalsHandlerTest, HangupThenTerminateBackToBackStops) {
  testing::LogCapture capture;
  SignalQueue chan;
  StopRequest done;
  RelaySignal(chan, done, SIGHUP);
  RelaySignal(chan, done, SIGTERM);
  EXPECT_TRUE(done.Requested()) << "the watcher was not there to take it";
  int reloads = 0;
  std::thread watcher([&] { SignalsHandler(chan, done, [&] { ++reloads; }); });
  watcher.join();
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(done.PutByWatcher());
  EXPECT_EQ(capture.LinesWithoutTime(), (std::vector<std::string>{
                                            "level=INFO msg=\"Signal received\" signal=terminated",
                                            "level=INFO msg=\"Exiting singnal handler\"",
                                        }));
}

// A stop during a reload that does not return: the request holds at once,
// before the reload ends, and the watcher still logs the stop afterwards.
TEST(SignalsHandlerTest, StopHoldsWhileAReloadIsInFlight) {
  testing::LogCapture capture;
  SignalQueue chan;
  StopRequest done;
  std::promise<void> reload_entered;
  std::promise<void> reload_may_end;
  std::shared_future<void> may_end = reload_may_end.get_future().share();
  std::thread watcher([&] {
    SignalsHandler(chan, done, [&] {
      reload_entered.set_value();
      may_end.wait();
    });
  });
  RelaySignal(chan, done, SIGHUP);
  ASSERT_EQ(reload_entered.get_future().wait_for(kGenerous), std::future_status::ready);

  RelaySignal(chan, done, SIGTERM);
  EXPECT_TRUE(done.Requested());
  EXPECT_FALSE(done.PutByWatcher());
  EXPECT_EQ(capture.LinesWithoutTime().back(), "level=INFO msg=\"Re-read configs\"");

  reload_may_end.set_value();
  watcher.join();
  EXPECT_TRUE(done.PutByWatcher());
  EXPECT_EQ(capture.LinesWithoutTime(), (std::vector<std::string>{
                                            "level=INFO msg=\"Signal received\" signal=hangup",
                                            "level=INFO msg=\"Re-read configs\"",
                                            "level=INFO msg=\"Signal received\" signal=terminated",
                                            "level=INFO msg=\"Exiting singnal handler\"",
                                        }));
}

// Once the watcher has ended, a stop signal puts the request again, which
// changes nothing, and a SIGHUP waits for nobody.
TEST(SignalsHandlerTest, SignalsAfterTheStopChangeNothing) {
  testing::LogCapture capture;
  SignalQueue chan;
  StopRequest done;
  chan.Put(SIGINT);
  SignalsHandler(chan, done, [] { FAIL() << "no reload after the stop"; });
  RelaySignal(chan, done, SIGHUP);
  RelaySignal(chan, done, SIGTERM);
  EXPECT_TRUE(done.Requested());
  EXPECT_EQ(capture.LinesWithoutTime(), (std::vector<std::string>{
                                            "level=INFO msg=\"Signal received\" signal=interrupt",
                                            "level=INFO msg=\"Exiting singnal handler\"",
                                        }));
}

}  // namespace
}  // namespace agent::loop
