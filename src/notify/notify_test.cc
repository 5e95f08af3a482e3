#include "notify/notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent::notify {
namespace {

// Monotonic time moved by hand.
class ManualClock : public Clock {
 public:
  std::int64_t WallNanos() override { return now; }
  std::int64_t MonotonicNanos() override { return now; }
  void SleepFor(std::chrono::nanoseconds d) override { now += d.count(); }
  std::int64_t now = 0;
};

// A bound AF_UNIX datagram socket standing in for the service manager.
class Listener {
 public:
  // name: a path, or "@name" for the abstract namespace.
  explicit Listener(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  bool bound() const { return bound_; }

  // The next datagram, or "<none>" when nothing comes within a generous bound.
  std::string Next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return "<none>";
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }

  // Every datagram up to a closing marker sent through notifier, which
  // arrives after all that was sent before it.
  std::vector<std::string> Drain(Notifier& notifier) {
    EXPECT_TRUE(notifier.Send("MARK=1").ok());
    std::vector<std::string> got;
    for (std::string m = Next(); m != "MARK=1" && m != "<none>"; m = Next()) got.push_back(m);
    return got;
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(NotifierTest, SendsEachMessageAsOneDatagramToAPathSocket) {
  testing::TempDir dir;
  Listener manager(dir.Path("notify"));
  ASSERT_TRUE(manager.bound());
  ManualClock clock;
  Notifier notifier(dir.Path("notify"), clock);
  ASSERT_TRUE(notifier.enabled());

  notifier.Ready();
  notifier.SetStatus("Last pass: loaded=2\nfailed=1");
  notifier.Stopping();
  EXPECT_EQ(manager.Drain(notifier),
            (std::vector<std::string>{"READY=1", "STATUS=Last pass: loaded=2 failed=1",
                                      "STOPPING=1"}));
}

TEST(NotifierTest, ReachesAnAbstractSocketNamedWithAt) {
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
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& name :
       std::vector<std::string>{"", "relative/notify", "@", "/", "vsock:2:1234", too_long}) {
    Notifier notifier(name, clock);
    EXPECT_FALSE(notifier.enabled()) << name;
    EXPECT_TRUE(notifier.Send("READY=1").ok()) << name;
  }
}

TEST(NotifierTest, MissingSocketIsReportedNotFatal) {
  testing::TempDir dir;
  ManualClock clock;
  Notifier notifier(dir.Path("absent"), clock);
  const Status st = notifier.Send("READY=1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "send " + dir.Path("absent") + ": no such file or directory");
  notifier.Watchdog();  // dropped quietly
}

}  // namespace
}  // namespace agent::notify
