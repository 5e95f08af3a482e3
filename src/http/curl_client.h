#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/client.h"
#include "http/failure_text.h"

struct curl_slist;

namespace agent::http {

// Settings of the libcurl client. The defaults are the production values;
// tests scale the durations down.
struct CurlClientOptions {
  // Longest time to resolve the host and open the TCP connection (to the
  // proxy when one is used).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest time from the open TCP connection to a finished TLS handshake.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Idle time before the first TCP keep-alive probe, and between probes.
  std::chrono::seconds keepalive_interval{30};
  // An idle pooled connection older than this is closed instead of reused.
  std::chrono::seconds idle_timeout{90};
  // Most connections the pool keeps open.
  long max_idle_connections = 100;
  // Redirects followed in a row; one more fails the request.
  int max_redirects = 9;
  // A request fails once this long passes without a byte of the response
  // (status, header or body) arriving. Bounds silence, not slowness.
  std::chrono::milliseconds silence_timeout{std::chrono::seconds(60)};
  // A request fails, like a silent one, once a whole rate_window passes in
  // which fewer than min_rate_bytes_per_second × rate_window bytes arrived.
  // Time spent connecting does not count (it has the bounds above). The
  // floor is far below a slow mobile link (GPRS carries several KiB/s), so
  // only a server that drips its answer meets it.
  std::uint64_t min_rate_bytes_per_second = 1024;
  std::chrono::milliseconds rate_window{std::chrono::seconds(60)};
  // Longest time a request marked Request::document may take as a whole,
  // redirects, connecting and the body included. Its body is bounded, so an
  // honest answer fits: 64 MiB needs about 112 KB/s, a 5 MiB advert list on
  // a slow mobile link about 9 KB/s.
  std::chrono::milliseconds document_timeout{std::chrono::minutes(10)};
  // Fixed addresses for host names, each "host:port:address" (libcurl's
  // CURLOPT_RESOLVE form), consulted before DNS. Empty in production; tests
  // use it to reach a named host on loopback without asking a resolver.
  std::vector<std::string> resolve;
  // Called on the requesting thread when a transfer has made progress
  // since the previous call: response bytes arrived, or the TCP connection
  // or the request's connection set-up (proxy tunnel, TLS) completed. Never
  // called while nothing moves, so a stalled transfer starves it. May be
  // empty.
  std::function<void()> progress;
};

// A Client on libcurl. Each instance owns one connection pool shared by all
// of its requests; requests are serialised by a mutex, so an instance may be
// used from several threads but sends one request at a time.
//
// Several instances may run requests at the same time on different threads
// (the plan requests on one, media downloads on another): each has its own
// libcurl handle and pool, and shares nothing else that a request changes.
// libcurl's global set-up runs once, on the first construction, guarded by
// a function-local static. Each hop reads the proxy and trusted-root
// variables of the environment; the process must not change them while
// another thread may be inside Get.
//
// What it does beyond libcurl's defaults: proxies from HTTPS_PROXY /
// HTTP_PROXY / NO_PROXY (either case) chosen per hop, never for loopback;
// trusted roots from SSL_CERT_FILE and SSL_CERT_DIR when set; redirects
// followed by the client itself so each hop gets its own proxy choice and
// the request's header fields; the path of every hop sent as written, dot
// segments included; only http and https on any hop; no cookies.
class CurlClient final : public Client {
 public:
  // The monotonic time of every bound of options (connect, handshake,
  // silence, rate floor, document) comes from clock, which must outlive the
  // client. It is read on the requesting thread whenever libcurl reports
  // progress, at least once a second, so a test that moves a fake clock
  // past a bound sees the transfer end within about a second of real time.
  // libcurl's own safety net (connect and handshake together) and the
  // receive cap run on real time.
  explicit CurlClient(Clock& clock, CurlClientOptions options = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Get(const Request& request, const BodySink& sink) override;
  // Waits for a request under way, then drops the pool with its handle and
  // goes on with a copy of the handle's settings.
  void CloseConnections() override;

  const CurlClientOptions& options() const { return options_; }
  // Bytes received by all requests of this client so far, counted as
  // Response::wire_bytes counts them; thread-safe.
  std::uint64_t received_bytes() const { return received_bytes_.load(); }
  // Replaces the progress hook from the next request on; thread-safe.
  void SetProgressHook(std::function<void()> hook);

 private:
  struct Hop;
  struct Transfer;
  void ConfigureOnce();
  void ConfigureHop(const std::string& url, const std::string& proxy, const curl_slist* headers,
                    std::uint64_t max_bytes_per_second);
  void RunHop(Transfer& transfer, const std::string& url, const curl_slist* headers,
              const BodySink& sink);
  Result<Response> Transact(const Request& request, const curl_slist* headers, Transfer& transfer,
                            const BodySink& sink);

  CurlClientOptions options_;
  Clock& clock_;
  std::mutex mutex_;
  void* easy_;                     // CURL*, owned; its connection cache is the pool
  curl_slist* resolve_ = nullptr;  // options_.resolve for libcurl, owned
  std::unique_ptr<Hop> hop_;       // state of the hop under way, read by libcurl's callbacks
  // Trusted-root settings as last handed to libcurl, so that they are set
  // again only when the environment changes.
  std::string cert_file_;
  std::string cert_dirs_;
  // The roots named in a certificate failure: the environment's, else
  // libcurl's built-in defaults.
  TrustedRoots roots_;
  std::string default_cert_file_;
  std::string default_cert_dir_;
  std::atomic<std::uint64_t> received_bytes_{0};
};

}  // namespace agent::http
