#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace agent::http {

struct Request {
  std::string url;
  // Header fields sent on this request and on every redirected one; each
  // replaces the client's default value of the same field.
  std::vector<std::pair<std::string, std::string>> headers;
  // A plan service document, whose body is bounded: the request as a whole
  // then has a time bound too (the client's document bound). Media
  // downloads have none beyond the rate floor, as they may be large.
  bool document = false;
};

// Receives the response body piece by piece as it arrives (after gzip is
// undone). Returning an error aborts the transfer; that error then becomes
// Response::body.
using BodySink = std::function<Status(std::string_view chunk)>;

// What is known once a response has started to arrive.
struct Response {
  long status = 0;              // the HTTP status; never examined by the agent
  std::uint64_t body_bytes = 0;  // bytes handed to the sink
  // Ok when the whole body arrived and the sink took all of it; else why the
  // body broke off (connection lost, silence, too slow, the whole request
  // too long, the sink's own error).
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
};

// Hides the secrets of a URL's userinfo as "xxxxx", for logging: the
// password, or the user name when there is no password. For a URL the
// parser rejects, everything between "//" and the last "@" is hidden.
std::string RedactUrl(std::string_view url);

}  // namespace agent::http
