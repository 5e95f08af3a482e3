#include "client/ops/agent_wiring.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "client/config/config.h"
#include "testing/log_capture.h"
#include "testing/notify_listener.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The whole life of the wired agent in one process, as the entry runs it:
// its preparation, a SIGHUP that moves the plans directory, and a SIGTERM
// before the first cycle. Real signals reach the process, so this is the
// only test of its executable. No request goes out: the stop comes first.
TEST(AgentWiringTest, PreparesReloadsOnHangupAndStopsOnTerminate) {
  // The scratch directory goes at the end: nothing touches it after Run.
  testing::TempDir dir;
  const std::string data = dir.Path("data");
  const std::string files = dir.Path("data/files");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
  // A media file 40 days old, for the first media cleanup.
  testing::WriteFile(files + "/old.mp4", "x");
  const timeval old[2] = {{::time(nullptr) - 40 * 24 * 3600, 0}, {::time(nullptr) - 40 * 24 * 3600, 0}};
  ASSERT_EQ(::utimes((files + "/old.mp4").c_str(), old), 0);

  config::AppConfig first;
  first.global.datapath = data;
  first.global.metrics = dir.Path("agent.prom");
  first.media.plans = dir.Path("data/plans");
  first.media.files = files;
  config::AppConfig second = first;
  second.media.plans = dir.Path("data/plans-after-reload");

  // The configuration in force, the test's own; the reload installs the
  // second one. What the wiring holds on to is kept for the process's life,
  // as the wiring is (the signal relay keeps a reference to it).
  struct Held {
    std::mutex lock;
    std::shared_ptr<const config::AppConfig> current;
  };
  static auto* const held = new Held{{}, std::make_shared<const config::AppConfig>(first)};
  static auto* const reloaded = new std::promise<void>();

  const std::string socket = dir.Path("notify");
  testing::NotifyListener manager(socket);
  ASSERT_TRUE(manager.bound());
  testing::LogCapture log;

  static auto* const wiring = new AgentWiring(
      {RealClock(), ProcessRandom(),
       [] {
         std::lock_guard lock(held->lock);
         return held->current;
       },
       [second] {
         {
           std::lock_guard lock(held->lock);
           held->current = std::make_shared<const config::AppConfig>(second);
         }
         reloaded->set_value();
         return true;
       },
       socket, dir.Path("staging"), "9.9.9-test"});

  ASSERT_TRUE(wiring->Prepare().ok());
  EXPECT_TRUE(IsDir(dir.Path("data/plans")));
  EXPECT_TRUE(IsDir(dir.Path("staging")));
  EXPECT_FALSE(Exists(files + "/old.mp4"));
  EXPECT_NE(testing::ReadFile(dir.Path("agent.prom")).find("9.9.9-test"), std::string::npos);
  EXPECT_EQ(manager.Next(), "READY=1");

  // The watcher takes SIGHUP out of its one-slot queue before it calls the
  // reload; SIGTERM is sent only then, so that neither is dropped.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_EQ(reloaded->get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // A good reload wakes the cycle's pause too (the next poll goes out at
  // once); the stop ends it for good.
  bool stopped = false;
  for (int i = 0; i < 3 && !stopped; ++i) {
    stopped = wiring->agent().done.PauseFor(RealClock(), 60s);
    (void)wiring->agent().done.TakeWake();
  }
  ASSERT_TRUE(stopped);

  // The watcher has ended (Run joins it), so the reload's directory work is
  // done by now.
  EXPECT_TRUE(wiring->Run().ok());
  EXPECT_TRUE(IsDir(dir.Path("data/plans-after-reload")));
  EXPECT_TRUE(wiring->metrics().figures().config_last_reload_successful);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  bool exited = false;
  for (const std::string& line : log.Lines()) exited = exited || line.find("Exiting main loop") != std::string::npos;
  EXPECT_TRUE(exited);
}

}  // namespace
}  // namespace agent
