/*
 * Tests Notifier against a listening socket from the testing helpers. A ManualClock makes watchdog
 * pacing depend only on the time the test sets.
 */
#include "notify/notify.h"

#include <sys/un.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/notify_listener.h"
#include "testing/temp_dir.h"

namespace agent::notify {
namespace {

// Monotonic time moved by hand.
class ManualClock : public Clock {
 public:
  // Both clocks read one counter, and SleepFor only moves it forward without blocking.
  std::int64_t WallNanos() override { return now; }
  std::int64_t MonotonicNanos() override { return now; }
  void SleepFor(std::chrono::nanoseconds d) override { now += d.count(); }
  std::int64_t now = 0;
};

using Listener = agent::testing::NotifyListener;

TEST(NotifierTest, SendsEachMessageAsOneDatagramToAPathSocket) {
  testing::TempDir dir;
  Listener manager(dir.Path("notify"));
  ASSERT_TRUE(manager.bound());
  ManualClock clock;
  Notifier notifier(dir.Path("notify"), clock);
  ASSERT_TRUE(notifier.enabled());

  notifier.Ready();
  // The newline must arrive as a space; otherwise the manager would read a second assignment.
  notifier.SetStatus("Last pass: loaded=2\nfailed=1");
  notifier.Stopping();
  EXPECT_EQ(manager.Drain(notifier),
            (std::vector<std::string>{"READY=1", "STATUS=Last pass: loaded=2 failed=1",
                                      "STOPPING=1"}));
}

TEST(NotifierTest, ReachesAnAbstractSocketNamedWithAt) {
  // Abstract names are not files in the test's temporary directory, so the process ID keeps this
  // one apart from other runs.
  const std::string name = "@agent-notify-test-" + std::to_string(::getpid());
  Listener manager(name);
  ASSERT_TRUE(manager.bound());
  ManualClock clock;
  Notifier notifier(name, clock);
  notifier.Ready();
  EXPECT_EQ(manager.Next(), "READY=1");
}

TEST(NotifierTest, WatchdogIsSentAtMostOncePerSecond) {
  testing::TempDir dir;
  Listener manager(dir.Path("notify"));
  ASSERT_TRUE(manager.bound());
  ManualClock clock;
  clock.now = 5'000'000'000;
  Notifier notifier(dir.Path("notify"), clock);

  // Offsets in milliseconds from the first ping; those at least a second
  // after the last one sent go out.
  for (const int ms : {0, 1, 500, 999, 1000, 1001, 1999, 2100, 2200, 5000}) {
    clock.now = 5'000'000'000 + std::int64_t{ms} * 1'000'000;
    notifier.Watchdog();
  }
  const std::vector<std::string> got = manager.Drain(notifier);
  EXPECT_EQ(got, std::vector<std::string>(4, "WATCHDOG=1"));  // at 0, 1000, 2100, 5000
}

TEST(NotifierTest, UnusableSocketNamesDisableIt) {
  ManualClock clock;
  // Even with no NUL, one path byte more than sun_path holds exceeds the room the constructor
  // allows.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& name :
       std::vector<std::string>{"", "relative/notify", "@", "/", "vsock:2:1234", too_long}) {
    Notifier notifier(name, clock);
    EXPECT_FALSE(notifier.enabled()) << name;
    // A disabled notifier reports success without trying to send.
    EXPECT_TRUE(notifier.Send("READY=1").ok()) << name;
  }
}

TEST(NotifierTest, MissingSocketIsReportedNotFatal) {
  testing::TempDir dir;
  ManualClock clock;
  // Nothing listens at this path, so sendto fails and the error text names the path as given.
  Notifier notifier(dir.Path("absent"), clock);
  const Status st = notifier.Send("READY=1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "send " + dir.Path("absent") + ": no such file or directory");
  // Watchdog throws away the error from Send; its first call still tries, since last_watchdog_
  // starts at kNever.
  notifier.Watchdog();  // dropped quietly
}

}  // namespace
}  // namespace agent::notify
