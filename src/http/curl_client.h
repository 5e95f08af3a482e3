#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"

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
  // Fixed addresses for host names, each "host:port:address" (libcurl's
  // CURLOPT_RESOLVE form), consulted before DNS. Empty in production; tests
  // use it to reach a named host on loopback without asking a resolver.
  std::vector<std::string> resolve;
  // Called on the requesting thread about once a second during a transfer,
  // also while nothing arrives; may be empty.
  std::function<void()> progress;
};

// A Client on libcurl. Each instance owns one connection pool shared by all
// of its requests; requests are serialised by a mutex, so an instance may be
// used from several threads but sends one request at a time.
//
// What it does beyond libcurl's defaults: proxies from HTTPS_PROXY /
// HTTP_PROXY / NO_PROXY (either case) chosen per hop, never for loopback;
// trusted roots from SSL_CERT_FILE and SSL_CERT_DIR when set; redirects
// followed by the client itself so each hop gets its own proxy choice and
// the request's header fields; only http and https on any hop; no cookies.
class CurlClient final : public Client {
 public:
  explicit CurlClient(CurlClientOptions options = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Get(const Request& request, const BodySink& sink) override;

  const CurlClientOptions& options() const { return options_; }
  // Replaces the progress hook from the next request on; thread-safe.
  void SetProgressHook(std::function<void()> hook);

 private:
  struct Hop;
  struct HopResult;
  HopResult RunHop(const std::string& url, const curl_slist* headers, const BodySink& sink);
  void ConfigureHop(Hop& hop, const std::string& url, const std::string& proxy,
                    const curl_slist* headers);

  CurlClientOptions options_;
  std::mutex mutex_;
  void* easy_;                     // CURL*, owned; its connection cache is the pool
  curl_slist* resolve_ = nullptr;  // options_.resolve for libcurl, owned
  std::string cert_dirs_;          // SSL_CERT_DIR of the current hop, for the TLS setup
};

// The process-wide client with the production settings. Its pool lives as
// long as the process; every plan request and media download uses it.
CurlClient& DefaultClient();

}  // namespace agent::http
