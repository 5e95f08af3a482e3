#include "http/curl_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "http/cap_hold.h"
#include "http/header_fields.h"
#include "http/proxy_env.h"
#include "http/rate_floor.h"
#include "http/url_reference.h"

namespace agent::http {
namespace {

// A reading of the client's monotonic clock.
using Time = std::chrono::nanoseconds;

// Body bytes are handed to the sink in pieces of up to this size rather than
// as each TLS record or HTTP/2 frame arrives (8 to 16 KiB): for a media
// download that is one write to the staging file per piece, so the larger
// piece saves tens of thousands of system calls per 512 MiB.
constexpr size_t kSinkPieceBytes = size_t{256} << 10;

CURL* Easy(void* p) { return static_cast<CURL*>(p); }

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// libcurl's texts begin with a capital ("Couldn't connect to server"); ours
// begin in lower case, as error texts continue a sentence. A first word that
// is an acronym ("SSL peer certificate ...", "URL using bad/illegal
// format") keeps its capitals.
std::string LowerFirst(std::string s) {
  const bool acronym = s.size() > 1 && (IsUpper(s[1]) || (s[1] >= '0' && s[1] <= '9'));
  if (!s.empty() && IsUpper(s[0]) && !acronym) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "30s", "1.5s" or "250ms": short and exact for the scaled-down test values.
std::string DurationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms > 1000) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3gs", static_cast<double>(ms) / 1000.0);
    return buf;
  }
  return std::to_string(ms) + "ms";
}

Error UrlError(std::string_view url, std::string_view what) {
  return Error("get " + RedactUrl(url) + ": " + std::string(what));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A URL that libcurl could send only after changing it, or not at all, is
// refused before anything goes out.
std::optional<std::string> CheckUrlBytes(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return "invalid url: space or control character";
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return "invalid url: \"%\" not followed by two hexadecimal digits";
    }
  }
  return std::nullopt;
}

// Scheme, host (no brackets) and port of a URL that passed CheckUrlBytes.
struct UrlParts {
  std::string scheme, host;
  int port = 0;
};

Result<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return UrlError(url, "out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(url, "invalid url: " + LowerFirst(curl_url_strerror(rc)));
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  std::string port;
  if (!get(CURLUPART_SCHEME, parts.scheme, 0)) return UrlError(url, "invalid url: no scheme");
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return UrlError(url, "unsupported protocol scheme \"" + parts.scheme + "\"");
  }
  // libcurl reads "https:///x" as the host "x"; an empty authority is a URL
  // without a host here.
  const auto sep = url.find("://");
  const bool no_authority = sep == std::string::npos || sep + 3 == url.size() ||
                            std::strchr("/?#", url[sep + 3]) != nullptr;
  if (no_authority || !get(CURLUPART_HOST, parts.host, 0) || parts.host.empty()) {
    return UrlError(url, "invalid url: no host");
  }
  if (parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) parts.port = std::atoi(port.c_str());
  return parts;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Adds every certificate of every file in the ':'-separated directory list
// to the handshake's trust store. Files need no hashed names; files that
// hold no certificate are passed over.
void AddCertDirs(SSL_CTX* ctx, const std::string& dirs) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = std::min(dirs.find(':', pos), dirs.size());
    std::string dir = dirs.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) continue;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) continue;
    while (dirent* e = readdir(d.get())) {
      std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
      if (!bio) continue;
      while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
  }
  ERR_clear_error();  // the read loop ends on an expected "no start line"
}

CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userp) {
  AddCertDirs(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<const std::string*>(userp));
  return CURLE_OK;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Header fields as libcurl takes them; a field with an empty value needs the
// "Name;" form to be sent at all. Refuses fields that would split the
// request (CR, LF, NUL) or that have no valid name.
Result<curl_slist*> BuildHeaders(const Request& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    bool bad = name.empty() || name.find_first_of(":; \t\r\n", 0) != std::string::npos ||
               value.find_first_of("\r\n", 0) != std::string::npos ||
               name.find('\0') != std::string::npos || value.find('\0') != std::string::npos;
    if (bad) {
      curl_slist_free_all(list);
      return UrlError(request.url, "invalid header field \"" + name + "\"");
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return UrlError(request.url, "out of memory");
    }
    list = next;
  }
  return list;
}

}  // namespace

// One Get across all of its hops: the bounds that span redirects, and what
// the progress hook was last told.
struct CurlClient::Transfer {
  Transfer(const CurlClientOptions& o, const Request& r)
      : request(&r),
        rate(o.min_rate_bytes_per_second, o.rate_window),
        hold(r.max_bytes_per_second) {}
  const Request* request;
  Time start{};
  std::optional<Time> deadline;  // documents only
  RateFloor rate;
  CapHold hold;                    // what the receive cap may hold back
  Time active_before{};            // connected time of the finished hops
  Time floor_clock{};              // the rate floor's clock: connected time not held back
  std::uint64_t bytes_before = 0;  // response bytes of the finished hops
  std::uint64_t body_before = 0;   // body bytes as received of the finished hops (the cap's count)
  int steps = 0;                   // connection steps completed so far
  std::uint64_t hooked_bytes = 0;  // bytes and steps at the last hook call
  int hooked_steps = 0;
};

// State of one hop (one request/response exchange) shared with libcurl's
// callbacks. One object lives as long as the client and is reset per hop,
// so its body buffer is allocated once.
struct CurlClient::Hop {
  const CurlClientOptions* options = nullptr;
  Clock* clock = nullptr;
  const TrustedRoots* roots = nullptr;  // in use, for the text of a certificate failure
  const BodySink* sink = nullptr;
  Transfer* transfer = nullptr;
  CURL* easy = nullptr;
  Time start{};
  Time last_byte{};
  std::optional<Time> connected;       // connection ready, request about to go
  std::vector<curl_socket_t> sockets;  // opened for this hop
  std::optional<Time> tcp_connected;
  std::string proxy;     // the hop's proxy; "" when direct
  std::string location;  // the first non-empty Location value of the block
  ResponseHead head;     // fields of the header block under way, then of the final one
  bool headers_done = false;
  bool redirect = false;
  bool connect_bound = false;  // the connect bound ended the hop
  long connect_code = 0;       // the proxy's answer to the tunnel request; 0: none
  std::uint64_t header_bytes = 0;
  std::uint64_t wire_body_bytes = 0;  // as received, before gzip is undone
  std::uint64_t body_bytes = 0;       // handed to the sink
  std::string pending;  // body bytes received but not yet handed to the sink
  std::optional<Error> url_error;  // the hop's URL cannot be sent
  std::optional<Error> head_error;  // Request::on_head refused the answer
  std::optional<Error> sink_error;
  std::optional<std::string> abort_reason;
  CURLcode code = CURLE_OK;
  long status = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  void Reset(Transfer& t, const BodySink& s);
  bool FlushPending();
  std::uint64_t Received() const { return header_bytes + wire_body_bytes; }
  Time Now() const { return Time(clock->MonotonicNanos()); }
  std::optional<Error> Failure(const std::string& url) const;

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp);
  static size_t OnBody(char* data, size_t size, size_t n, void* userp);
  static int OnProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
  static int OnConnected(void* userp, char*, char*, int, int);
  static int OnSocket(void* userp, curl_socket_t fd, curlsocktype purpose);
  bool TcpConnected() const;
  std::optional<std::string> CheckBounds(Time now);
};

void CurlClient::Hop::Reset(Transfer& t, const BodySink& s) {
  transfer = &t;
  sink = &s;
  start = last_byte = Now();
  connected.reset();
  sockets.clear();
  tcp_connected.reset();
  proxy.clear();
  location.clear();
  head = ResponseHead{};
  headers_done = redirect = connect_bound = false;
  connect_code = 0;
  header_bytes = wire_body_bytes = body_bytes = 0;
  pending.clear();
  url_error.reset();
  head_error.reset();
  sink_error.reset();
  abort_reason.reset();
  code = CURLE_OK;
  status = 0;
  error_buffer[0] = '\0';
}

size_t CurlClient::Hop::OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  const size_t len = size * n;
  hop->last_byte = hop->Now();
  hop->header_bytes += len;
  // Only the first final header block counts: interim 1xx blocks (and a
  // proxy's answer to the tunnel request) come before it, trailers after.
  if (hop->headers_done) return len;
  std::string_view line(data, len);
  if (StartsWithNoCase(line, "HTTP/")) hop->head = ResponseHead{};  // a block's status line
  TakeField(line, hop->head);
  // An empty Location names no target; like libcurl, the first non-empty
  // one counts.
  if (hop->location.empty() && StartsWithNoCase(line, "location:")) {
    hop->location = TrimField(line.substr(9));
  }
  if (line != "\r\n" && line != "\n") return len;
  // The blank line ends a header block.
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    hop->location.clear();
    return len;
  }
  hop->headers_done = true;
  hop->redirect = IsRedirectStatus(status) && !hop->location.empty();
  if (hop->redirect) return len;
  hop->head.status = status;
  const Request& request = *hop->transfer->request;
  if (request.on_head) {
    Status taken = request.on_head(hop->head);
    if (!taken.ok()) {
      hop->head_error = taken.error();
      return 0;  // ends the transfer before any of the body
    }
  }
  return len;
}

bool CurlClient::Hop::FlushPending() {
  if (pending.empty()) return true;
  Status st = (*sink)(pending);
  if (st.ok()) body_bytes += pending.size();
  pending.clear();
  if (!st.ok()) sink_error = st.error();
  return st.ok();
}

size_t CurlClient::Hop::OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  const size_t len = size * n;
  hop->last_byte = hop->Now();
  if (hop->redirect) return len;  // a redirect's own body is not the answer
  if (hop->pending.size() + len > kSinkPieceBytes && !hop->FlushPending()) {
    return CURL_WRITEFUNC_ERROR;
  }
  hop->pending.append(data, len);
  return len;
}

int CurlClient::Hop::OnConnected(void* userp, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(userp);
  hop->connected = hop->last_byte = hop->Now();  // the wait for the response starts now
  ++hop->transfer->steps;
  return CURL_PREREQFUNC_OK;
}

int CurlClient::Hop::OnSocket(void* userp, curl_socket_t fd, curlsocktype) {
  static_cast<Hop*>(userp)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// libcurl reports the connect time only once TLS is done too, so the end of
// the TCP connect is read from the sockets themselves: a peer name exists
// once the connection is established.
bool CurlClient::Hop::TcpConnected() const {
  for (curl_socket_t fd : sockets) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// The bounds libcurl lacks: connect and handshake apart (its own connect
// timeout covers both at once), the whole request of a document, silence,
// and the rate floor. Returns why the transfer must end, if it must.
std::optional<std::string> CurlClient::Hop::CheckBounds(Time now) {
  const CurlClientOptions& o = *options;
  Transfer& t = *transfer;
  if (t.deadline && now > *t.deadline) {
    return "request timed out after " + DurationText(o.document_timeout);
  }
  if (!connected) {
    if (!tcp_connected && now - start > o.connect_timeout) {
      connect_bound = true;
      return "connect timed out after " + DurationText(o.connect_timeout);
    }
    if (tcp_connected && now - *tcp_connected > o.handshake_timeout) {
      return "tls handshake timed out after " + DurationText(o.handshake_timeout);
    }
    return std::nullopt;
  }
  // While the receive cap may be holding the transfer back, the server is
  // not the one keeping silent or slow.
  if (now - std::max(last_byte, t.hold.held_until()) > o.silence_timeout) {
    return "no data received for " + DurationText(o.silence_timeout);
  }
  t.floor_clock = std::max(t.floor_clock, t.active_before + (now - *connected) - t.hold.HeldTime(now));
  const auto active = std::chrono::duration_cast<std::chrono::milliseconds>(t.floor_clock);
  if (!t.rate.Observe(active, t.bytes_before + Received())) {
    return "less than " + std::to_string(o.min_rate_bytes_per_second) + " bytes/s received over " +
           DurationText(o.rate_window);
  }
  return std::nullopt;
}

// libcurl calls this at least once a second, also while nothing arrives.
int CurlClient::Hop::OnProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t,
                                curl_off_t) {
  auto* hop = static_cast<Hop*>(userp);
  Transfer& t = *hop->transfer;
  const Time now = hop->Now();
  if (dlnow > 0) hop->wire_body_bytes = static_cast<std::uint64_t>(dlnow);
  t.hold.Observe(now, t.body_before + hop->wire_body_bytes);
  if (!hop->connected && !hop->tcp_connected && hop->TcpConnected()) {
    hop->tcp_connected = now;
    ++t.steps;
  }
  // Only a transfer that moves feeds the hook (the service watchdog), so a
  // stalled one is noticed even before its bounds end it.
  const std::uint64_t received = t.bytes_before + hop->Received();
  if (hop->options->progress && (received != t.hooked_bytes || t.steps != t.hooked_steps)) {
    t.hooked_bytes = received;
    t.hooked_steps = t.steps;
    hop->options->progress();
  }
  const std::atomic<bool>* cancel = t.request->cancel;
  hop->abort_reason = cancel != nullptr && cancel->load() ? "stopped" : hop->CheckBounds(now);
  return hop->abort_reason ? 1 : 0;
}

std::optional<Error> CurlClient::Hop::Failure(const std::string& url) const {
  if (url_error) return *url_error;
  if (head_error) return *head_error;
  if (sink_error) return *sink_error;
  FailureFacts facts;
  facts.connect_bound = connect_bound;
  facts.proxy = proxy;
  facts.proxy_answered = connect_code != 0;
  facts.roots = roots;
  facts.device_wall_nanos = clock->WallNanos();
  if (abort_reason) return UrlError(url, ExplainFailure(*abort_reason, facts));
  if (code == CURLE_OK) return std::nullopt;
  facts.curl_code = code;
  std::string text = LowerFirst(curl_easy_strerror(code));
  std::string detail = LowerFirst(OneLine(error_buffer));
  if (!detail.empty() && detail != text) text += ": " + detail;
  return UrlError(url, ExplainFailure(text, facts));
}

CurlClient::CurlClient(Clock& clock, CurlClientOptions options)
    : options_(std::move(options)), clock_(clock), hop_(std::make_unique<Hop>()) {
  GlobalInit();
  easy_ = curl_easy_init();
  for (const std::string& entry : options_.resolve) {
    if (curl_slist* next = curl_slist_append(resolve_, entry.c_str())) resolve_ = next;
  }
  hop_->options = &options_;
  hop_->clock = &clock_;
  hop_->roots = &roots_;
  hop_->easy = Easy(easy_);
  if (easy_ != nullptr) {
    char* value = nullptr;
    if (curl_easy_getinfo(Easy(easy_), CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
      default_cert_file_ = value;
    }
    value = nullptr;
    if (curl_easy_getinfo(Easy(easy_), CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
      default_cert_dir_ = value;
    }
    ConfigureOnce();
  }
}

CurlClient::~CurlClient() {
  curl_easy_cleanup(Easy(easy_));
  curl_slist_free_all(resolve_);
}

void CurlClient::CloseConnections() {
  std::lock_guard lock(mutex_);
  if (easy_ == nullptr) return;
  CURL* fresh = curl_easy_duphandle(Easy(easy_));
  if (fresh == nullptr) return;  // no memory for a copy: the pool stays as it was
  curl_easy_cleanup(Easy(easy_));
  easy_ = fresh;
  hop_->easy = fresh;
}

void CurlClient::SetProgressHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  options_.progress = std::move(hook);
}

// The settings every hop shares. They stay on the handle from one request
// to the next, so a request on a pooled connection sets only what changes.
void CurlClient::ConfigureOnce() {
  CURL* e = Easy(easy_);
  Hop* hop = hop_.get();
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as written: "/./" and "/../" are not removed.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (resolve_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive_interval.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL,
                   static_cast<long>(options_.keepalive_interval.count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, options_.max_idle_connections);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  // libcurl's bound covers connect and handshake together; the separate
  // bounds are checked in OnProgress.
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options_.connect_timeout + options_.handshake_timeout).count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Hop::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, hop);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Hop::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, hop);
  if (!cert_file_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, cert_file_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, cert_file_.c_str());
  }
  if (!cert_dirs_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &cert_dirs_);
    // A cached trust store would be shared with later connections, so the
    // directory's roots must go into a store of this connection's own.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
}

void CurlClient::ConfigureHop(const std::string& url, const std::string& proxy,
                              const curl_slist* headers, std::uint64_t max_bytes_per_second) {
  CURL* e = Easy(easy_);
  // The trusted roots follow SSL_CERT_FILE and SSL_CERT_DIR as they are
  // when the hop starts. They rarely change; when they do, the handle goes
  // back to libcurl's defaults (keeping its connections) and is set up anew.
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (cert_file_ != (file ? file : "") || cert_dirs_ != (dirs ? dirs : "")) {
    cert_file_ = file ? file : "";
    cert_dirs_ = dirs ? dirs : "";
    curl_easy_reset(e);
    ConfigureOnce();
  }
  roots_.file_from_env = !cert_file_.empty();
  roots_.file = roots_.file_from_env ? cert_file_ : default_cert_file_;
  roots_.dirs_from_env = !cert_dirs_.empty();
  roots_.dirs = roots_.dirs_from_env ? cert_dirs_ : default_cert_dir_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also stops libcurl's own env lookup
  // Set on every hop, as it stays on the handle: 0 lifts an earlier cap.
  curl_easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_bytes_per_second));
}

void CurlClient::RunHop(Transfer& transfer, const std::string& url, const curl_slist* headers,
                        const BodySink& sink) {
  Hop& hop = *hop_;
  hop.Reset(transfer, sink);
  auto parts = ParseUrl(url);
  if (!parts.ok()) {
    hop.url_error = parts.error();
    return;
  }
  hop.proxy = ChooseProxy(ProxyEnv::FromEnvironment(), parts->scheme, parts->host, parts->port);
  ConfigureHop(url, hop.proxy, headers, transfer.request->max_bytes_per_second);
  hop.start = hop.last_byte = hop.Now();
  hop.code = curl_easy_perform(hop.easy);
  // Whatever arrived goes to the sink, also from a body that broke off. A
  // failure of this last piece is reported only when the transfer itself
  // went well; otherwise the transfer's own failure comes first.
  if (!hop.sink_error && !hop.FlushPending() && hop.code != CURLE_OK) hop.sink_error.reset();
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &hop.status);
  curl_easy_getinfo(hop.easy, CURLINFO_HTTP_CONNECTCODE, &hop.connect_code);
  curl_off_t wire = 0;
  if (curl_easy_getinfo(hop.easy, CURLINFO_SIZE_DOWNLOAD_T, &wire) == CURLE_OK && wire > 0) {
    hop.wire_body_bytes = static_cast<std::uint64_t>(wire);
  }
  // The handle must not keep a pointer to this request's header list.
  curl_easy_setopt(hop.easy, CURLOPT_HTTPHEADER, nullptr);
  transfer.bytes_before += hop.Received();
  transfer.body_before += hop.wire_body_bytes;
  if (hop.connected) transfer.active_before += hop.Now() - *hop.connected;
}

Result<Response> CurlClient::Get(const Request& request, const BodySink& sink) {
  if (request.wire_bytes != nullptr) *request.wire_bytes = 0;
  if (auto bad = CheckUrlBytes(request.url)) return UrlError(request.url, *bad);
  auto headers = BuildHeaders(request);
  if (!headers.ok()) return headers.error();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(*headers,
                                                                          curl_slist_free_all);
  std::lock_guard lock(mutex_);
  if (easy_ == nullptr) return UrlError(request.url, "cannot create a transfer handle");
  Transfer transfer(options_, request);
  Result<Response> result = Transact(request, header_list.get(), transfer, sink);
  received_bytes_ += transfer.bytes_before;
  if (request.wire_bytes != nullptr) *request.wire_bytes = transfer.bytes_before;
  return result;
}

// The hops of one request, the redirects followed.
Result<Response> CurlClient::Transact(const Request& request, const curl_slist* headers,
                                      Transfer& transfer, const BodySink& sink) {
  transfer.start = Time(clock_.MonotonicNanos());
  if (request.document) transfer.deadline = transfer.start + options_.document_timeout;
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    if (request.cancel != nullptr && request.cancel->load()) return UrlError(url, "stopped");
    RunHop(transfer, url, headers, sink);
    const Hop& hop = *hop_;
    const std::optional<Error> failure = hop.Failure(url);
    // A redirect is followed even when its own body broke off: only its
    // status and Location matter. One of our bounds ends the request.
    if (hop.redirect && !hop.abort_reason) {
      if (redirects == options_.max_redirects) {
        return UrlError(request.url,
                        "stopped after " + std::to_string(redirects + 1) + " redirects");
      }
      std::string next = ResolveReference(url, hop.location);
      if (auto bad = CheckUrlBytes(next)) return UrlError(next, *bad);
      url = std::move(next);
      continue;
    }
    if (!hop.headers_done || hop.redirect) {
      return failure ? *failure : UrlError(url, "no response received");
    }
    Response response;
    response.status = hop.status;
    response.head = hop.head;
    response.body_bytes = hop.body_bytes;
    response.wire_bytes = transfer.bytes_before;
    if (failure) response.body = *failure;
    return response;
  }
}

}  // namespace agent::http
