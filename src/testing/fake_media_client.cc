/*
 * Answers Get from an in-memory table of replies keyed by exact URL. Status, validators and Range
 * handling come from the matching Reply, and the body is then fed to the caller's sink in pieces
 * of piece bytes. Each call is appended to requests before anything else. body_bytes_sent grows
 * per URL across calls, so a test can read both after Get returns.
 */
#include "testing/fake_media_client.h"

#include <algorithm>
#include <charconv>

namespace agent::testing {
namespace {

// Matches the field name exactly and case-sensitively; the first match wins, and an absent field
// gives an empty string.
std::string FieldOf(const http::Request& request, const std::string& name) {
  for (const auto& [n, v] : request.headers) {
    if (n == name) return v;
  }
  return "";
}

// The first byte asked for by "bytes=<n>-", if that is what was asked.
std::optional<std::uint64_t> RangeStart(const std::string& range) {
  constexpr std::string_view kPrefix = "bytes=";
  // Accepts only an open-ended range: "bytes=5-" passes, while "bytes=5-9" or a value without the
  // prefix gives nullopt.
  if (range.rfind(kPrefix, 0) != 0 || range.empty() || range.back() != '-') return std::nullopt;
  std::uint64_t start = 0;
  const char* first = range.data() + kPrefix.size();
  const char* last = range.data() + range.size() - 1;
  const auto [end, ec] = std::from_chars(first, last, start);
  // Everything between the prefix and the final '-' must be digits, so "bytes=-" and "bytes=5x-"
  // both fail.
  if (ec != std::errc() || end != last) return std::nullopt;
  return start;
}

}  // namespace

Result<http::Response> FakeMediaClient::Get(const http::Request& request, const http::BodySink& sink) {
  requests.push_back(request);
  if (request.wire_bytes != nullptr) *request.wire_bytes = 0;
  // What came off the wire: the body bytes sent, as a stand-in.
  struct Counted {
    const http::Request& request;
    std::uint64_t before;
    std::map<std::string, std::uint64_t>& sent;
    // Runs on every return below, so wire_bytes ends as the growth of this URL's total during this
    // call. Building it also creates a zero entry for a new URL.
    ~Counted() {
      if (request.wire_bytes != nullptr) *request.wire_bytes = sent[request.url] - before;
    }
  } counted{request, body_bytes_sent[request.url], body_bytes_sent};
  const auto it = replies.find(request.url);
  if (it == replies.end()) return Error("get " + request.url + ": no reply");
  const Reply& reply = it->second;
  if (reply.no_response) return Error(*reply.no_response);
  if (request.cancel != nullptr && request.cancel->load()) return Error("get " + request.url + ": stopped");

  http::Response response;
  http::ResponseHead& head = response.head;
  head.status = reply.status;
  head.retry_after = reply.retry_after;
  head.etag = reply.etag;
  head.last_modified = reply.last_modified;
  head.content_encoding = reply.encoding;
  head.accept_ranges = reply.ranges != Ranges::kIgnored;
  const std::uint64_t total = reply.body.size();
  std::uint64_t from = 0;
  const std::optional<std::uint64_t> start = RangeStart(FieldOf(request, "Range"));
  const std::string if_range = FieldOf(request, "If-Range");
  // Without If-Range a Range applies unconditionally, as a server does.
  const bool current = if_range.empty() || if_range == reply.etag || if_range == reply.last_modified;
  // A Range is served only when it parses, the reply allows ranges, If-Range is absent or matches
  // a validator, and the configured status is 200. Otherwise the whole body goes out with
  // reply.status.
  if (start && reply.ranges != Ranges::kIgnored && current && reply.status == 200) {
    switch (reply.ranges) {
      case Ranges::kHonoured:
      case Ranges::kIgnored:
      case Ranges::kLonger:
        from = *start;
        break;
      case Ranges::kOtherStart:
        // Example: start 10 of a 30-byte body gives from 11 and "bytes 11-29/30"; min keeps from
        // inside the body.
        from = std::min<std::uint64_t>(*start + 1, total);
        break;
      case Ranges::kOtherTotal:
        from = *start;
        break;
      case Ranges::kUnsatisfiable:
        head.status = 416;
        break;
      case Ranges::kUnparsable:
        from = *start;
        break;
    }
    if (head.status != 416) {
      head.status = 206;
      // For a 30-byte body and from 10, kOtherTotal announces "bytes 10-29/31", kUnparsable "bytes
      // 10+/30", and the others "bytes 10-29/30".
      const std::uint64_t shown_total = reply.ranges == Ranges::kOtherTotal ? total + 1 : total;
      head.content_range = reply.ranges == Ranges::kUnparsable
                               ? "bytes " + std::to_string(from) + "+/" + std::to_string(total)
                               : "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                                     std::to_string(shown_total);
    }
  }
  std::string body = head.status == 416 ? std::string("range not satisfiable") : reply.body.substr(from);
  // The length is taken before kLonger appends its extra text, so that answer carries more bytes
  // than Content-Length says.
  if (reply.encoding.empty()) head.content_length = body.size();
  if (head.status == 206 && reply.ranges == Ranges::kLonger) body += "trailing bytes";
  response.status = head.status;
  if (request.on_head) {
    // An error from on_head ends the call before any body byte is counted or sent.
    response.body = request.on_head(head);
    if (!response.body) return response;
  }
  // Example: with piece 7, a 20-byte body and cut_after 10, pieces of 7 and 3 bytes go out, then
  // the connection-cut error follows.
  const std::size_t limit = reply.cut_after ? std::min(*reply.cut_after, body.size()) : body.size();
  for (std::size_t at = 0; at < limit; at += piece) {
    if (reply.before_piece) reply.before_piece(at);
    if (request.cancel != nullptr && request.cancel->load()) {
      response.body = Error("get " + request.url + ": stopped");
      return response;
    }
    const std::string_view chunk = std::string_view(body).substr(at, std::min(piece, limit - at));
    body_bytes_sent[request.url] += chunk.size();
    response.body = sink(chunk);
    if (!response.body) return response;
    response.body_bytes += chunk.size();
  }
  if (limit < body.size()) response.body = Error("get " + request.url + ": connection cut");
  return response;
}

std::size_t FakeMediaClient::RequestsFor(const std::string& url) const {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const http::Request& r) { return r.url == url; }));
}

std::string FakeMediaClient::HeaderOf(const std::string& url, std::size_t index, const std::string& name) const {
  for (const http::Request& r : requests) {
    if (r.url != url) continue;
    // index counts only requests for url, so index 1 is that URL's second request; an index past
    // the last gives an empty string.
    if (index-- == 0) return FieldOf(r, name);
  }
  return "";
}

}  // namespace agent::testing
