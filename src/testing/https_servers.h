#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// Real servers on the loopback interface for tests: nginx for well-behaved
// HTTPS (HTTP/2, gzip, keep-alive), a scripted server for misbehaviour, and a
// forward proxy. Every server listens on 127.0.0.1 and ::1 only, runs as a
// child process and is killed and reaped by its object's destructor. Start
// waits for readiness by polling with a generous bound, never by sleeping.
// None of these classes is thread-safe; use each from one test thread.
namespace agent::testing {

// A host name that only the test certificate and the test proxy know: it is
// neither localhost nor an IP literal, so a client must go through the proxy
// to reach it (the proxy maps every host to 127.0.0.1).
inline constexpr char kTestHostName[] = "plans.agent.test";

// A throw-away certificate authority and a server certificate signed by it,
// valid for localhost, kTestHostName, 127.0.0.1 and ::1.
struct TestPki {
  std::string ca_file;    // PEM certificate of the CA: trust this
  std::string cert_file;  // PEM server certificate
  std::string key_file;   // PEM server private key
};

// Makes a TestPki in dir (which must exist) with the openssl command line.
Result<TestPki> MakeTestPki(const std::string& dir);

// Sets an environment variable (or unsets it for std::nullopt) and restores
// the previous state when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Unsets every proxy variable (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, ALL_PROXY
// in both cases) so tests do not depend on the machine's own settings.
void ClearProxyEnvironment();

// A child process; killed (SIGKILL) and reaped when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  // Kills and reaps the process now; does nothing when there is none.
  void Stop();
  // Waits for the process to exit by itself and reaps it; returns the wait
  // status (as waitpid gives it), or -1 when there is no process.
  int Wait();
  // False once the process has exited (it is then reaped); never blocks.
  bool Running();

 private:
  pid_t pid_ = -1;
};

// nginx serving a directory over HTTPS with HTTP/2, gzip and keep-alive on
// one free port of both 127.0.0.1 and [::1].
class NginxServer {
 public:
  // root: the directory served; work_dir: an existing directory for the
  // configuration, logs and nginx's temporary files.
  static Result<std::unique_ptr<NginxServer>> Start(const TestPki& pki, const std::string& root,
                                                    const std::string& work_dir);
  int port() const { return port_; }
  // Kills the server now (the destructor does it otherwise).
  void Stop() { process_.Stop(); }
  // "https://<host>:<port><path>"; host may be "localhost", "127.0.0.1" or
  // "[::1]".
  std::string Url(std::string_view path, std::string_view host = "localhost") const;
  // Access log lines, each "<protocol> <status> <uri> <gzip ratio> <user
  // agent>", e.g. "HTTP/2.0 200 /plan.json 3.10 agent/1"; the gzip ratio is
  // "-" for a body sent uncompressed. nginx writes a line only after the
  // response went out, so this waits (up to 30 s) until there are at least
  // at_least lines; it returns whatever is there after that bound.
  std::vector<std::string> AccessLog(size_t at_least = 0) const;

 private:
  NginxServer() = default;
  ChildProcess process_;
  int port_ = 0;
  std::string work_dir_;
};

// One request as the scripted server received it.
struct RecordedRequest {
  std::string request_line;                                  // "GET /ok HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // How many fields carry this name (case-insensitive).
  int Count(std::string_view name) const;
  // The first value of the field, or "" when it is absent.
  std::string Header(std::string_view name) const;
};

// The scripted server (tests/servers/scripted_server.py); its routes are:
//   /ok                 200 "hello\n"
//   /echo-headers       200, the request's fields as "Name: value\n" lines
//   /redirect/<n>       302 to /redirect/<n-1>; /redirect/0 is 200 "arrived\n"
//   /goto?to=<url>      302 to <url> (percent-encode it)
//   /status/<code>?body=<text>   that status with that body
//   /cut/<n>            announces 2n body bytes, sends n, closes
//   /cut-chunked/<n>    chunked, sends n bytes, closes before the last chunk
//   /stall-headers      never answers
//   /stall-body/<n>     announces n+10 bytes, sends n, then nothing more
//   /drip/<count>/<ms>  sends count bytes, one every ms milliseconds
//   /set-cookie         200 with Set-Cookie; /cookie-redirect: 302 with it
//   /gzip               the text "compressible text " 200 times, always
//                       gzip-encoded
//   /big/<n>            n bytes: 0x00..0xff repeated
//   /trickle/<n>/<ticks>/<ms>  n bytes every ms milliseconds, ticks times
//   /d/<name>           the document <name> (see WriteDocument), or the
//                       status AnswerDocumentsWith set
//   /f/<fault>/<hit>/<doc>  a plan service for the agent's api
//                       "<host>:<port>/f/<fault>/<hit>": the first request
//                       for <doc> == <hit> meets the fault, every other
//                       request gets the document <doc>. Faults: drip,
//                       reset, short, loop, empty-location, big-headers,
//                       gzip-bomb, doc:<name> (see scripted_server.py)
//   /loop               302 to itself
//   /r/<name>?<options> the document <name> as a media server: Range
//                       ("bytes=<a>-", "bytes=<a>-<b>") and If-Range
//                       honoured, "Accept-Ranges: bytes", a strong ETag.
//                       Options: validator=etag|last-modified|none,
//                       etag-changes=1 (a new version after the first
//                       request), cut=<n> (close after n body bytes on a
//                       connection), rate=<bytes/s>, gzip=1,
//                       accept-ranges=0, and for requests with Range
//                       fault=ignore-range|other-start|other-total|416|
//                       bad-range|long (see scripted_server.py)
// /status/<code> also takes location=<value> for a Location field (sent
// even when empty).
// The same routes are served over TLS (https_port) and in the clear
// (http_port). mute_port accepts TCP and never speaks (a TLS handshake that
// never ends); blackhole_port never completes a TCP connect.
class ScriptedServer {
 public:
  // work_dir: an existing directory for the server's state files.
  static Result<std::unique_ptr<ScriptedServer>> Start(const TestPki& pki,
                                                       const std::string& work_dir);
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  int mute_port() const { return mute_port_; }
  int blackhole_port() const { return blackhole_port_; }
  // Kills the server now (the destructor does it otherwise).
  void Stop() { process_.Stop(); }
  // "https://<host>:<https_port><path>"
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;
  // "http://<host>:<http_port><path>"
  std::string HttpUrl(std::string_view path, std::string_view host = "127.0.0.1") const;
  // TLS handshakes the server has completed so far.
  int TlsConnections() const;
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  // Makes content the document <name>, served by /d/<name> and /f/...
  void WriteDocument(const std::string& name, std::string_view content) const;
  // The next n TLS connections hang before the handshake.
  void StallNextHandshakes(int n) const;
  // Body bytes /r/<name> has sent so far, over all requests.
  std::uint64_t BodyBytesSent(const std::string& name) const;
  // Body bytes /r/<name> had sent by a wall-clock time (Unix seconds), as
  // the server logged its count before each piece went out.
  std::uint64_t BodyBytesSentBy(const std::string& name, double unix_seconds) const;
  // From now on /d/ answers every request with this status and a one-line
  // body instead of its document; 0 serves the documents again.
  void AnswerDocumentsWith(int status) const;

 private:
  ScriptedServer() = default;
  ChildProcess process_;
  int https_port_ = 0;
  int http_port_ = 0;
  int mute_port_ = 0;
  int blackhole_port_ = 0;
  std::string work_dir_;
};

// A forward proxy (tests/servers/connect_proxy.py) that maps every target
// host to 127.0.0.1: CONNECT tunnels and absolute-form plain HTTP requests.
class ForwardProxy {
 public:
  static Result<std::unique_ptr<ForwardProxy>> Start(const std::string& work_dir);
  int port() const { return port_; }
  // Kills the proxy now (the destructor does it otherwise).
  void Stop() { process_.Stop(); }
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  // The request lines the proxy received, e.g. "CONNECT plans.agent.test:443"
  // or "GET http://host:80/x".
  std::vector<std::string> Log() const;

 private:
  ForwardProxy() = default;
  ChildProcess process_;
  int port_ = 0;
  std::string work_dir_;
};

}  // namespace agent::testing
