#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"

namespace agent::testing {

// A media server in memory, for tests of the loader: serves bodies by URL
// in small pieces, with validators and Range requests honoured or refused
// in the ways real servers do, cuts bodies off, and records every request
// and every body byte it sends.
class FakeMediaClient final : public http::Client {
 public:
  // How a request with "Range: bytes=<n>-" is answered.
  enum class Ranges {
    kHonoured,       // 206 with the rest, when If-Range names the current validator; else 200
    kIgnored,        // always the whole body with 200
    kOtherStart,     // 206 that starts one byte later than asked
    kOtherTotal,     // 206 whose Content-Range carries another total
    kUnsatisfiable,  // 416
    kUnparsable,     // 206 with a Content-Range that does not parse
    kLonger,         // 206 with the rest and then more bytes than its Content-Range says
  };

  struct Reply {
    std::string body;
    std::string etag;            // sent as ETag when not empty
    std::string last_modified;   // sent as Last-Modified when not empty
    std::string encoding;        // sent as Content-Encoding (then no length is announced)
    long status = 200;           // of a whole answer (a ranged one says 206 or 416)
    std::string retry_after;     // sent as Retry-After when not empty
    Ranges ranges = Ranges::kHonoured;
    std::optional<std::size_t> cut_after;      // body bytes sent per request before the connection breaks
    std::optional<std::string> no_response;    // Get fails with this
    // Called before each body piece is handed over, with the bytes sent so
    // far in this request (for a test that moves a clock or stops).
    std::function<void(std::size_t)> before_piece;
  };

  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override;

  std::size_t RequestsFor(const std::string& url) const;
  // The value of header field name in the index-th request of url; empty
  // when the field was not sent.
  std::string HeaderOf(const std::string& url, std::size_t index, const std::string& name) const;

  std::size_t piece = 7;  // body bytes per piece handed to the sink
  std::map<std::string, Reply> replies;
  std::vector<http::Request> requests;
  std::map<std::string, std::uint64_t> body_bytes_sent;  // by URL
};

}  // namespace agent::testing
