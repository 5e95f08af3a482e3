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

#include "http/proxy_env.h"

namespace agent::http {
namespace {

using Clock = std::chrono::steady_clock;

// Body bytes are handed to the sink in pieces of up to this size rather than
// as each TLS record or HTTP/2 frame arrives (8 to 16 KiB): for a media
// download that is one write to the staging file per piece, so the larger
// piece saves tens of thousands of system calls per 512 MiB.
constexpr size_t kSinkPieceBytes = size_t{256} << 10;

CURL* Easy(void* p) { return static_cast<CURL*>(p); }

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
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

// State of one hop (one request/response exchange) shared with libcurl's
// callbacks.
struct CurlClient::Hop {
  const CurlClientOptions* options = nullptr;
  const BodySink* sink = nullptr;
  CURL* easy = nullptr;
  Clock::time_point start;
  Clock::time_point last_byte;
  bool connected = false;
  std::vector<curl_socket_t> sockets;  // opened for this hop
  std::optional<Clock::time_point> tcp_connected;
  bool location_seen = false;
  bool headers_done = false;
  bool redirect = false;
  std::uint64_t body_bytes = 0;
  std::string pending;  // body bytes received but not yet handed to the sink
  std::optional<Error> sink_error;
  std::optional<std::string> abort_reason;
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool FlushPending();

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp);
  static size_t OnBody(char* data, size_t size, size_t n, void* userp);
  static int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnConnected(void* userp, char*, char*, int, int);
  static int OnSocket(void* userp, curl_socket_t fd, curlsocktype purpose);
  bool TcpConnected() const;
};

struct CurlClient::HopResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool headers_done = false;
  bool redirect = false;
  std::string location;
  std::uint64_t body_bytes = 0;
  std::optional<Error> failure;  // why the transfer ended early, when it did
};

size_t CurlClient::Hop::OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  const size_t len = size * n;
  hop->last_byte = Clock::now();
  std::string_view line(data, len);
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    hop->location_seen = true;
  }
  // The blank line ends a header block; only the first final one counts
  // (interim 1xx blocks come before it, trailers after it).
  if (!hop->headers_done && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      hop->headers_done = true;
      hop->redirect = IsRedirectStatus(status) && hop->location_seen;
    }
    hop->location_seen = false;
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
  hop->last_byte = Clock::now();
  if (hop->redirect) return len;  // a redirect's own body is not the answer
  if (hop->pending.size() + len > kSinkPieceBytes && !hop->FlushPending()) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (hop->pending.capacity() < kSinkPieceBytes) hop->pending.reserve(kSinkPieceBytes);
  hop->pending.append(data, len);
  return len;
}

int CurlClient::Hop::OnConnected(void* userp, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(userp);
  hop->connected = true;
  hop->last_byte = Clock::now();  // the wait for the response starts now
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

// libcurl calls this about once a second even while nothing arrives, which
// makes it the place for the bounds that libcurl lacks: connect and
// handshake apart (its own connect timeout covers both at once) and
// silence.
int CurlClient::Hop::OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(userp);
  if (hop->options->progress) hop->options->progress();
  const auto now = Clock::now();
  if (!hop->connected) {
    if (!hop->tcp_connected && hop->TcpConnected()) hop->tcp_connected = now;
    if (!hop->tcp_connected && now - hop->start > hop->options->connect_timeout) {
      hop->abort_reason = "connect timed out after " + DurationText(hop->options->connect_timeout);
      return 1;
    }
    if (hop->tcp_connected && now - *hop->tcp_connected > hop->options->handshake_timeout) {
      hop->abort_reason =
          "tls handshake timed out after " + DurationText(hop->options->handshake_timeout);
      return 1;
    }
    return 0;
  }
  if (now - hop->last_byte > hop->options->silence_timeout) {
    hop->abort_reason = "no data received for " + DurationText(hop->options->silence_timeout);
    return 1;
  }
  return 0;
}

CurlClient::CurlClient(CurlClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  easy_ = curl_easy_init();
  for (const std::string& entry : options_.resolve) {
    if (curl_slist* next = curl_slist_append(resolve_, entry.c_str())) resolve_ = next;
  }
}

CurlClient::~CurlClient() {
  curl_easy_cleanup(Easy(easy_));
  curl_slist_free_all(resolve_);
}

void CurlClient::SetProgressHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  options_.progress = std::move(hook);
}

void CurlClient::ConfigureHop(Hop& hop, const std::string& url, const std::string& proxy,
                              const curl_slist* headers) {
  CURL* e = Easy(easy_);
  // Reset drops the previous hop's settings but keeps the open connections.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also stops libcurl's own env lookup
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
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Hop::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Hop::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &hop);

  const char* cert_file = std::getenv("SSL_CERT_FILE");
  if (cert_file && *cert_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, cert_file);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, cert_file);
  }
  const char* cert_dir = std::getenv("SSL_CERT_DIR");
  cert_dirs_ = cert_dir ? cert_dir : "";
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

CurlClient::HopResult CurlClient::RunHop(const std::string& url, const curl_slist* headers,
                                         const BodySink& sink) {
  HopResult result;
  auto parts = ParseUrl(url);
  if (!parts.ok()) {
    result.failure = parts.error();
    return result;
  }
  Hop hop;
  hop.options = &options_;
  hop.sink = &sink;
  hop.easy = Easy(easy_);
  ConfigureHop(hop, url,
               ChooseProxy(ProxyEnv::FromEnvironment(), parts->scheme, parts->host, parts->port),
               headers);
  hop.start = hop.last_byte = Clock::now();
  result.code = curl_easy_perform(hop.easy);
  // Whatever arrived goes to the sink, also from a body that broke off. A
  // failure of this last piece is reported only when the transfer itself
  // went well; otherwise the transfer's own failure comes first.
  if (!hop.sink_error && !hop.FlushPending() && result.code != CURLE_OK) hop.sink_error.reset();
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &result.status);
  result.headers_done = hop.headers_done;
  result.redirect = hop.redirect;
  result.body_bytes = hop.body_bytes;
  if (hop.redirect) {
    char* location = nullptr;
    curl_easy_getinfo(hop.easy, CURLINFO_REDIRECT_URL, &location);
    if (location) result.location = location;
  }
  // The handle keeps its connections but must not keep pointers into this
  // hop's state, which ends here.
  curl_easy_reset(hop.easy);
  if (hop.sink_error) {
    result.failure = *hop.sink_error;
  } else if (hop.abort_reason) {
    result.failure = UrlError(url, *hop.abort_reason);
  } else if (result.code != CURLE_OK) {
    std::string text = LowerFirst(curl_easy_strerror(result.code));
    std::string detail = LowerFirst(hop.error_buffer);
    if (!detail.empty() && detail != text) text += ": " + detail;
    result.failure = UrlError(url, text);
  }
  return result;
}

Result<Response> CurlClient::Get(const Request& request, const BodySink& sink) {
  if (auto bad = CheckUrlBytes(request.url)) return UrlError(request.url, *bad);
  auto headers = BuildHeaders(request);
  if (!headers.ok()) return headers.error();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(*headers,
                                                                          curl_slist_free_all);
  std::lock_guard lock(mutex_);
  if (easy_ == nullptr) return UrlError(request.url, "cannot create a transfer handle");
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    HopResult hop = RunHop(url, header_list.get(), sink);
    // A redirect is followed even when its own body broke off: only its
    // status and Location matter.
    if (hop.redirect && !hop.location.empty()) {
      if (redirects == options_.max_redirects) {
        return UrlError(request.url,
                        "stopped after " + std::to_string(redirects + 1) + " redirects");
      }
      if (auto bad = CheckUrlBytes(hop.location)) return UrlError(hop.location, *bad);
      url = hop.location;
      continue;
    }
    if (!hop.headers_done) {
      return hop.failure ? *hop.failure : UrlError(url, "no response received");
    }
    Response response;
    response.status = hop.status;
    response.body_bytes = hop.body_bytes;
    if (hop.failure) response.body = *hop.failure;
    return response;
  }
}

CurlClient& DefaultClient() {
  static CurlClient client;
  return client;
}

}  // namespace agent::http
