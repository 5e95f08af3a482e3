#pragma once

// For the tests of CurlClient: one test CA, one scripted server and one
// nginx per suite (CurlClientTest), small bounds (Scaled()), requests and
// their collected bodies (Fetch()), a request under way on a thread of its
// own (Background), and bounded waits for what another thread or process
// does.

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/curl_client.h"
#include "testing/https_servers.h"
#include "testing/temp_dir.h"

namespace agent::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline const Headers kPlanHeaders = {{"User-Agent", "agent-test/1.0"},
                              {"Content-Type", "application/json"}};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Percent-encodes a URL for use as a query value.
inline std::string QueryEscape(const std::string& url) {
  std::string out;
  for (char c : url) {
    if (c == ':') {
      out += "%3A";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

struct Fetched {
  Result<Response> result = Error("not sent");
  std::string body;
};

inline Request MakeRequest(const std::string& url, const Headers& headers = kPlanHeaders,
                    bool document = false) {
  Request r;
  r.url = url;
  r.headers = headers;
  r.document = document;
  return r;
}

inline Fetched Fetch(Client& client, const Request& request) {
  Fetched f;
  f.result = client.Get(request, [&f](std::string_view chunk) {
    f.body.append(chunk);
    return Ok();
  });
  return f;
}

inline Fetched Fetch(Client& client, const std::string& url, const Headers& headers = kPlanHeaders,
              bool document = false) {
  return Fetch(client, MakeRequest(url, headers, document));
}

// Generous bound on every wait for something another thread or process
// does.
inline constexpr auto kEventBound = std::chrono::seconds(30);

// Looks at pred every 5 ms until it holds or kEventBound has passed.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 5);  // between looks at another process's state
  }
  return true;
}

// A Get under way on a thread of its own, so that the test can move the
// clock, or stop the transfer, while the request waits.
class Background {
 public:
  Background(Client& client, Request request)
      : result_(std::async(std::launch::async,
                           [&client, request = std::move(request)] { return Fetch(client, request); })) {}
  // Done within kEventBound; the test fails otherwise (and the destructor
  // still waits, as the transfer refers to the test's objects).
  bool DoneInTime() { return result_.wait_for(kEventBound) == std::future_status::ready; }
  bool Done() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Fetched Take() { return result_.get(); }

 private:
  std::future<Fetched> result_;
};

// Set once, waited for by another thread.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitInTime() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventBound, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Small bounds so that the failure paths run in about a second.
inline CurlClientOptions Scaled() {
  CurlClientOptions o;
  o.connect_timeout = std::chrono::seconds(1);
  o.handshake_timeout = std::chrono::seconds(1);
  o.silence_timeout = std::chrono::seconds(1);
  return o;
}

inline std::string MakeDir(const testing::TempDir& base, const std::string& name) {
  std::string path = base.Path(name);
  mkdir(path.c_str(), 0755);
  return path;
}

// One CA, one scripted server and one nginx for the whole suite; each test
// makes its own client, so no connection carries over between tests.
class CurlClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent::testing::ClearProxyEnvironment();
    unsetenv("SSL_CERT_DIR");
    dir_ = new testing::TempDir();
    auto pki = agent::testing::MakeTestPki(MakeDir(*dir_, "pki"));
    if (!pki.ok()) return Fail(pki.error());
    pki_ = new testing::TestPki(*pki);
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    auto scripted = testing::ScriptedServer::Start(*pki_, MakeDir(*dir_, "scripted"));
    if (!scripted.ok()) return Fail(scripted.error());
    scripted_ = scripted->release();
    root_ = new std::string(MakeDir(*dir_, "root"));
    auto nginx = testing::NginxServer::Start(*pki_, *root_, MakeDir(*dir_, "nginx"));
    if (!nginx.ok()) return Fail(nginx.error());
    nginx_ = nginx->release();
  }

  static void TearDownTestSuite() {
    delete nginx_;
    delete scripted_;
    delete root_;
    delete pki_;
    delete dir_;
    nginx_ = nullptr;
    scripted_ = nullptr;
    unsetenv("SSL_CERT_FILE");
  }

  static void Fail(const Error& e) { *setup_error_ = e.message(); }

  void SetUp() override { ASSERT_TRUE(nginx_ != nullptr) << *setup_error_; }

  static testing::ScriptedServer& scripted() { return *scripted_; }
  static size_t ScriptedRequests() { return scripted_->Requests().size(); }
  // The scripted server has received more than `before` requests: the
  // client is connected and waits for the answer.
  static bool ServerGot(size_t before) {
    return Eventually([before] { return ScriptedRequests() > before; });
  }
  static testing::NginxServer& nginx() { return *nginx_; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestPki* pki_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline testing::ScriptedServer* scripted_ = nullptr;
  static inline testing::NginxServer* nginx_ = nullptr;
  static inline std::string* setup_error_ = new std::string("server setup did not run");
};

}  // namespace agent::http
