// CurlClient's bounds on a transfer, on the clock it is given: silence,
// the rate floor, the whole-request bound of documents, connect and
// handshake, the receive cap, the progress hook and stop requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/clock.h"
#include "http/curl_client_test.h"
#include "testing/manual_clock.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::ManualClock;

// The transfer is still under way after the client has read the clock
// three more times. A transfer that ends reads it once more at most, so it
// has checked its bounds at the clock's present time and found them kept.
bool StillRunning(ManualClock& clock, Background& get) {
  const auto seen = clock.readings();
  return Eventually([&] { return get.Done() || clock.readings() >= seen + 3; }) && !get.Done();
}

TEST_F(CurlClientTest, BoundsRunOnTheRealClockByDefault) {
  CurlClient client(RealClock(), Scaled());
  Fetched no_answer = Fetch(client, scripted().Url("/stall-headers"));
  ASSERT_FALSE(no_answer.result.ok());
  EXPECT_TRUE(Contains(no_answer.result.error().message(), "no data received for 1s"))
      << no_answer.result.error().message();
}

TEST_F(CurlClientTest, SilenceFailsTheRequestButSlownessDoesNot) {
  {
    // No answer at all: the request fails just past the bound. (The rate
    // floor, whose window has the same length, is off.)
    ManualClock clock;
    CurlClientOptions o;
    o.min_rate_bytes_per_second = 0;
    CurlClient client(clock, o);
    const size_t before = ScriptedRequests();
    Background get(client, MakeRequest(scripted().Url("/stall-headers")));
    ASSERT_TRUE(ServerGot(before));
    clock.Advance(60s);
    EXPECT_TRUE(StillRunning(clock, get));
    clock.Advance(1ms);
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(),
              "get " + scripted().Url("/stall-headers") + ": no data received for 60s");
  }
  {
    // Silence within the body: the body breaks off with what arrived. From
    // the answer's head on, each sign of progress moves the clock past the
    // bound, so the silence after the last byte ends the transfer.
    ManualClock clock;
    std::atomic<bool> head_seen{false};
    CurlClientOptions o;
    o.progress = [&] {
      if (head_seen) clock.Advance(61s);
    };
    CurlClient client(clock, o);
    Request r = MakeRequest(scripted().Url("/stall-body/5"));
    r.on_head = [&](const ResponseHead&) {
      head_seen = true;
      return Ok();
    };
    Background get(client, r);
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    ASSERT_FALSE(f.result->body.ok());
    EXPECT_TRUE(Contains(f.result->body.error().message(), "no data received for 60s"));
    EXPECT_EQ(f.body, "sssss");
  }
  {
    // Six bytes, each 50 s after the one before: five minutes in all, never
    // silent for the bound. (The rate floor and the handshake bound, which
    // the clock's steps would pass too, are off: this is about silence.)
    ManualClock clock;
    CurlClientOptions o;
    o.min_rate_bytes_per_second = 0;
    o.handshake_timeout = 1h;
    o.progress = [&] { clock.Advance(50s); };
    CurlClient client(clock, o);
    Fetched slow = Fetch(client, scripted().Url("/drip/6/20"));
    ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
    EXPECT_TRUE(slow.result->body.ok()) << slow.result->body.error().message();
    EXPECT_EQ(slow.body, "dddddd");
    EXPECT_GE(clock.MonotonicNanos(), std::chrono::nanoseconds(5min).count());
  }
}

TEST_F(CurlClientTest, ProgressHookRunsOnlyWhenTheTransferMoves) {
  std::atomic<int> calls{0};
  {
    // Silence after the request: libcurl reports progress about once a
    // second, but only the connection's two steps (TCP connected, TLS done)
    // are progress.
    ManualClock clock;
    CurlClientOptions o;
    o.progress = [&calls] { ++calls; };
    CurlClient client(clock, o);
    const size_t before = ScriptedRequests();
    Background get(client, MakeRequest(scripted().Url("/stall-headers")));
    ASSERT_TRUE(ServerGot(before));
    EXPECT_TRUE(StillRunning(clock, get));
    clock.Advance(61s);
    ASSERT_TRUE(get.DoneInTime());
    EXPECT_FALSE(get.Take().result.ok());
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 2);
  }
  {
    // A handshake that never ends: the TCP connection is the only step.
    calls = 0;
    ManualClock clock;
    clock.set_step_per_reading(15s);
    CurlClientOptions o;
    o.progress = [&calls] { ++calls; };
    CurlClient client(clock, o);
    Fetched handshake =
        Fetch(client, "https://127.0.0.1:" + std::to_string(scripted().mute_port()) + "/ok");
    EXPECT_FALSE(handshake.result.ok());
    EXPECT_EQ(calls.load(), 1);
  }
  {
    // Six bytes 50 ms apart: each one is progress.
    calls = 0;
    CurlClientOptions o = Scaled();
    o.progress = [&calls] { ++calls; };
    CurlClient client(RealClock(), o);
    Fetched slow = Fetch(client, scripted().Url("/drip/6/50"));
    ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
    EXPECT_GE(calls.load(), 6);
  }
}

TEST_F(CurlClientTest, RateFloorEndsADripButNotASlowTransfer) {
  // Each sign of progress moves the clock one second on; the trickle sends
  // one piece per sign, so a piece's size is the rate. The floor has its
  // production value: 1024 bytes/s over any 60 s.
  struct Case {
    const char* path;
    bool whole;
  };
  const Case cases[] = {
      // Three times the floor, for 80 s.
      {"/trickle/3000/80/5", true},
      // Three tenths of the floor; never silent for the silence bound.
      {"/trickle/300/80/5", false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    CurlClientOptions o;
    o.progress = [&clock] { clock.Advance(1s); };
    CurlClient client(clock, o);
    Fetched f = Fetch(client, scripted().Url(c.path));
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->body.ok(), c.whole) << c.path;
    if (!c.whole) {
      EXPECT_TRUE(Contains(f.result->body.error().message(),
                           "less than 1024 bytes/s received over 60s"))
          << f.result->body.error().message();
    }
  }
}

TEST_F(CurlClientTest, DocumentsHaveAWholeRequestBoundAndMediaDoNot) {
  // Each sign of progress moves the clock 30 s on: a trickle of n pieces
  // takes n/2 minutes and more (the connection's steps count too). The rate
  // floor and the handshake bound are off: this is about the whole request.
  struct Case {
    const char* path;
    bool document;
    bool whole;
  };
  const Case cases[] = {
      // Four minutes or so: well within the bound of ten.
      {"/trickle/100/5/5", true, true},
      // Fifteen minutes and more: past it as a document, fine as media.
      {"/trickle/100/30/5", true, false},
      {"/trickle/100/30/5", false, true},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    CurlClientOptions o;
    o.min_rate_bytes_per_second = 0;
    o.handshake_timeout = 1h;
    o.progress = [&clock] { clock.Advance(30s); };
    CurlClient client(clock, o);
    Fetched f = Fetch(client, scripted().Url(c.path), kPlanHeaders, c.document);
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->body.ok(), c.whole) << c.path << " document=" << c.document;
    if (!c.whole) {
      EXPECT_TRUE(Contains(f.result->body.error().message(), "request timed out after 600s"))
          << f.result->body.error().message();
    }
  }
  // The bound spans the whole request: a document that gets no answer at
  // all fails at it too, ahead of the silence bound.
  ManualClock clock;
  CurlClient client(clock);
  const size_t before = ScriptedRequests();
  Background get(client, MakeRequest(scripted().Url("/stall-headers"), kPlanHeaders, true));
  ASSERT_TRUE(ServerGot(before));
  clock.Advance(11min);
  ASSERT_TRUE(get.DoneInTime());
  Fetched silent = get.Take();
  ASSERT_FALSE(silent.result.ok());
  EXPECT_TRUE(Contains(silent.result.error().message(), "request timed out after 600s"))
      << silent.result.error().message();
}

TEST_F(CurlClientTest, ConnectAndHandshakeHaveTheirOwnBounds) {
  // libcurl reads the clock on its own schedule while a connection is set
  // up; each reading moves it 15 s on. The bounds have their production
  // values: 30 s to connect, 10 s for the handshake.
  struct Case {
    int port;
    const char* error;
  };
  const Case cases[] = {
      {scripted().mute_port(), "tls handshake timed out after 10s"},
      {scripted().blackhole_port(), "connect timed out after 30s"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    clock.set_step_per_reading(15s);
    CurlClient client(clock);
    Fetched f = Fetch(client, "https://127.0.0.1:" + std::to_string(c.port) + "/ok");
    ASSERT_FALSE(f.result.ok());
    EXPECT_TRUE(Contains(f.result.error().message(), c.error)) << f.result.error().message();
  }
}

TEST_F(CurlClientTest, CancelStopsTheTransferWhereverItIs) {
  // Set before the call: nothing is sent.
  {
    CurlClient client(RealClock(), Scaled());
    std::atomic<bool> cancel{true};
    Request r = MakeRequest(scripted().Url("/ok"));
    r.cancel = &cancel;
    const size_t before = ScriptedRequests();
    Fetched f = Fetch(client, r);
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(), "get " + scripted().Url("/ok") + ": stopped");
    EXPECT_EQ(ScriptedRequests(), before);
  }
  // While waiting for the answer: Get fails.
  {
    CurlClientOptions o;  // production bounds: only the stop ends this
    CurlClient client(RealClock(), o);
    std::atomic<bool> cancel{false};
    Request r = MakeRequest(scripted().Url("/stall-headers"));
    r.cancel = &cancel;
    const size_t before = ScriptedRequests();
    Background get(client, r);
    ASSERT_TRUE(ServerGot(before));
    cancel = true;
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(), "get " + scripted().Url("/stall-headers") + ": stopped");
  }
  // During the body: the body breaks off with what arrived.
  {
    CurlClient client(RealClock());
    std::atomic<bool> cancel{false};
    Request r = MakeRequest(scripted().Url("/stall-body/5"));
    r.cancel = &cancel;
    r.on_head = [&cancel](const ResponseHead&) {
      cancel = true;
      return Ok();
    };
    Background get(client, r);
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    ASSERT_FALSE(f.result->body.ok());
    EXPECT_EQ(f.result->body.error().message(),
              "get " + scripted().Url("/stall-body/5") + ": stopped");
    EXPECT_EQ(f.body, "sssss");
  }
}

TEST_F(CurlClientTest, ReceiveCapIsNotTakenForASlowServer) {
  // A floor above the cap: without allowing for the cap, the floor would
  // end the capped transfer after a second.
  CurlClientOptions o = Scaled();
  o.min_rate_bytes_per_second = 64 << 10;
  o.rate_window = 1s;
  CurlClient client(RealClock(), o);
  Request capped = MakeRequest(scripted().Url("/big/98304"));
  capped.max_bytes_per_second = 32 << 10;
  const auto start = std::chrono::steady_clock::now();
  Fetched slow = Fetch(client, capped);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
  EXPECT_TRUE(slow.result->body.ok()) << slow.result->body.error().message();
  EXPECT_EQ(slow.body.size(), 98304u);
  // 80 KiB beyond the first read's 16 KiB at 32 KiB/s: the cap held it back.
  EXPECT_GE(took, 1s);
  // The next request of the same client has no cap: were it still in
  // force, the floor would end this one.
  Fetched free = Fetch(client, scripted().Url("/big/98304"));
  ASSERT_TRUE(free.result.ok()) << free.result.error().message();
  EXPECT_TRUE(free.result->body.ok()) << free.result->body.error().message();
  EXPECT_EQ(free.body.size(), 98304u);
}

}  // namespace
}  // namespace agent::http
