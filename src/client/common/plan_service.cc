#include "client/common/plan_service.h"

#include <new>
#include <utility>

#include "log/log.h"
#include "model/limits.h"

namespace agent {
namespace {

// The body of one plan service request as far as it arrived. A body over
// the size bound is rejected as malformed without being held whole.
struct Fetched {
  std::string body;
};

Result<Fetched> Fetch(const std::string& url, http::Client& client) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", std::string(kContentType)}};
  request.document = true;  // bounded body, so the whole request is bounded too
  Fetched fetched;
  bool too_large = false;
  bool out_of_memory = false;
  const http::BodySink sink = [&](std::string_view chunk) -> Status {
    if (fetched.body.size() + chunk.size() > model::kMaxDocumentBytes) {
      too_large = true;
      return Error("response body larger than " + std::to_string(model::kMaxDocumentBytes) + " bytes");
    }
    try {
      // Room for the largest body allowed, taken when the first bytes
      // arrive: its pages are touched only as bytes land in them, and a
      // growing body never holds an old and a new copy of itself.
      if (fetched.body.capacity() < model::kMaxDocumentBytes) fetched.body.reserve(model::kMaxDocumentBytes);
      fetched.body.append(chunk);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return Error("out of memory for the response body");
    }
    return Ok();
  };
  Result<http::Response> response = client.Get(request, sink);
  const std::string logged_url = http::RedactUrl(url);
  if (!response.ok() || out_of_memory) {
    LogError("HTTP request failed", {{"method", "GET"}, {"URL", logged_url}});
    return response.ok() ? response->body.error() : response.error();
  }
  if (too_large) {
    LogError("Malformed response", {{"method", "GET"}, {"URL", logged_url}});
    return response->body.error();
  }
  // A body that broke off is decoded as far as it arrived.
  return fetched;
}

}  // namespace

MediaplanAnswer MediaplanGetGET(const model::Mediaplan& current, const std::string& api,
                                http::Client& client) {
  const std::string url = "https://" + api + "/mediaplan";
  MediaplanAnswer answer;
  Result<Fetched> fetched = Fetch(url, client);
  if (!fetched.ok()) {
    answer.error = fetched.error();
    return answer;
  }
  Result<model::Mediaplan> plan = model::DecodeMediaplan(fetched->body);
  if (!plan.ok()) {
    LogError("Malformed response", {{"method", "GET"}, {"URL", http::RedactUrl(url)}});
    answer.error = plan.error();
    return answer;
  }
  if (plan->created == current.created && plan->id == current.id) {
    LogInfo("Mediaplan not changed", {{"ID", current.id}, {"TS", current.created.Format()}});
    answer.kind = MediaplanAnswer::Kind::kUnchanged;
    return answer;
  }
  LogInfo("Request result",
          {{"method", "GET"}, {"URL", http::RedactUrl(url)}, {"mpTS", plan->created.Format()}});
  answer.kind = MediaplanAnswer::Kind::kNew;
  answer.plan = std::move(plan).value();
  return answer;
}

Status AdvertsGetGET(model::Adverts& adverts, const std::string& api, http::Client& client) {
  const std::string url = "https://" + api + "/adverts";
  Result<Fetched> fetched = Fetch(url, client);
  if (!fetched.ok()) return fetched.error();
  Result<model::Adverts> decoded = model::DecodeAdverts(fetched->body);
  if (!decoded.ok()) {
    LogError("Malformed response", {{"method", "GET"}, {"URL", http::RedactUrl(url)}});
    return decoded.error();
  }
  LogInfo("Request result", {{"method", "GET"},
                             {"URL", http::RedactUrl(url)},
                             {"count", static_cast<std::int64_t>(decoded->adverts.size())}});
  adverts = std::move(decoded).value();
  return Ok();
}

}  // namespace agent
