#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace agent::http {

// What the header of the answer said: the final response, never a
// redirect that was followed. Values are as the server sent them, without
// the blanks around them.
struct ResponseHead {
  long status = 0;
  std::string etag;              // "ETag" as sent (quotes and any W/ prefix kept); "" when absent
  std::string last_modified;     // "Last-Modified"; "" when absent
  std::string content_range;     // "Content-Range"; "" when absent
  std::string content_encoding;  // "Content-Encoding"; "" when absent
  // "Content-Length" when present and a valid decimal number (for a gzip
  // body, the length of the compressed bytes).
  std::optional<std::uint64_t> content_length;
  bool accept_ranges = false;  // "Accept-Ranges" lists "bytes"
  std::string date;            // "Date", the server's clock; "" when absent
  std::string retry_after;     // "Retry-After" as sent; "" when absent
};

struct Request {
  std::string url;
  // Header fields sent on this request and on every redirected one; each
  // replaces the client's default value of the same field.
  std::vector<std::pair<std::string, std::string>> headers;
  // A plan service document, whose body is bounded: the request as a whole
  // then has a time bound too (the client's document bound). Media
  // downloads have none beyond the rate floor, as they may be large.
  bool document = false;
  // Called once, on the requesting thread, for the response that is the
  // answer, after its header block and before any of its body reaches the
  // sink. An error returned ends the transfer: Get returns a Response whose
  // body is that error, and no body byte reaches the sink. May be empty.
  std::function<Status(const ResponseHead&)> on_head = nullptr;
  // While it points at true, the transfer ends within about a second
  // (before the response: Get returns an error; during the body:
  // Response::body is the error). The error text is "get <url>: stopped".
  // Set before the call, nothing is sent. nullptr: never.
  const std::atomic<bool>* cancel = nullptr;
  // The most body bytes per second this transfer receives; 0: no cap. Time
  // the cap holds the transfer back counts neither as silence nor toward
  // the rate floor.
  std::uint64_t max_bytes_per_second = 0;
  // When not null, Get stores here the bytes received for the whole request
  // (as Response::wire_bytes counts them) on every way out, also when it
  // returns an error because no response was obtained.
  std::uint64_t* wire_bytes = nullptr;
};

// Receives the response body piece by piece as it arrives (after gzip is
// undone). Returning an error aborts the transfer; that error then becomes
// Response::body.
using BodySink = std::function<Status(std::string_view chunk)>;

// What is known once a response has started to arrive.
struct Response {
  long status = 0;               // the HTTP status of the answer (head.status)
  ResponseHead head{};           // of the answer
  std::uint64_t body_bytes = 0;  // bytes handed to the sink
  // Bytes received for the whole request: every hop's status line, header
  // and body as they came off the connection (before gzip is undone; TLS
  // framing not included). For the metrics of bytes received.
  std::uint64_t wire_bytes = 0;
  // Ok when the whole body arrived and the sink took all of it; else why the
  // body broke off (connection lost, silence, too slow, the whole request
  // too long, stopped, the sink's or on_head's own error).
  Status body;
};

// An HTTP(S) client. GET only: that is all the agent sends.
class Client {
 public:
  virtual ~Client() = default;
  // Sends GET for request.url and streams the body into sink. The result is
  // an error when no response was obtained at all (bad URL, unsupported
  // scheme, resolve/connect/TLS/proxy failure, too many redirects, a time
  // or rate bound reached before the response); otherwise the Response,
  // whose body member tells whether the body arrived whole.
  virtual Result<Response> Get(const Request& request, const BodySink& sink) = 0;
  // Closes the connections kept open for reuse; the next request opens a
  // new one. Nothing for a client that keeps none.
  virtual void CloseConnections() {}
};

// Hides the secrets of a URL's userinfo as "xxxxx", for logging: the
// password, or the user name when there is no password. For a URL the
// parser rejects, everything between "//" and the last "@" is hidden.
std::string RedactUrl(std::string_view url);

}  // namespace agent::http
