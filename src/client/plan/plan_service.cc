#include "client/plan/plan_service.h"

#include <atomic>

#include <new>
#include <utility>

#include "log/log.h"
#include "model/limits.h"

namespace agent {
namespace {

// The answer to one plan service request as far as it arrived. A body over
// the size bound is rejected as malformed without being held whole.
struct Fetched {
  std::string body;
  http::ResponseHead head;
  bool whole = false;  // the body arrived complete
};

// A value that can go back to the server in a header field: no control
// character but tab, as a field value allows. The client refuses to send
// CR, LF or NUL and a server may refuse the others; a validator holding
// one would fail every later request, so it is not kept.
bool Sendable(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// What a 200 answer that arrived whole says about its document; nothing
// for any other answer.
DocumentValidators ValidatorsOf(const std::string& url, const Fetched& fetched) {
  if (fetched.head.status != 200 || !fetched.whole) return {};
  DocumentValidators v;
  v.url = url;
  if (Sendable(fetched.head.etag)) v.etag = fetched.head.etag;
  if (Sendable(fetched.head.last_modified)) v.last_modified = fetched.head.last_modified;
  return v;
}

// A 304 may repeat the validators with new values; they then replace ours.
void Refresh(DocumentValidators& v, const http::ResponseHead& head) {
  if (!head.etag.empty() && Sendable(head.etag)) v.etag = head.etag;
  if (!head.last_modified.empty() && Sendable(head.last_modified)) v.last_modified = head.last_modified;
}

// Sends the request, with the conditions of validators when conditional.
// A body past the size bound is malformed: the validators go with it.
Result<Fetched> Fetch(const std::string& url, http::Client& client, DocumentValidators& validators,
                      bool conditional, const std::atomic<bool>* stop) {
  http::Request request;
  request.url = url;
  request.cancel = stop;
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", std::string(kContentType)}};
  if (conditional && !validators.etag.empty()) {
    request.headers.emplace_back("If-None-Match", validators.etag);
  }
  if (conditional && !validators.last_modified.empty()) {
    request.headers.emplace_back("If-Modified-Since", validators.last_modified);
  }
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
  // A request that a stop ended is no failure of the plan service: nothing
  // of it is logged or decoded, and the validators stay.
  if (stop != nullptr && stop->load() && (!response.ok() || !response->body.ok())) {
    return response.ok() ? response->body.error() : response.error();
  }
  if (!response.ok() || out_of_memory) {
    LogError("HTTP request failed", {{"method", "GET"}, {"URL", logged_url}});
    return response.ok() ? response->body.error() : response.error();
  }
  if (too_large) {
    validators = {};
    LogError("Malformed response", {{"method", "GET"}, {"URL", logged_url}});
    return response->body.error();
  }
  fetched.head = response->head;
  fetched.head.status = response->status;
  fetched.whole = response->body.ok();
  // A body that broke off is decoded as far as it arrived.
  return fetched;
}

// Whether the plan request may carry the validators: they describe the plan
// in force, came from this URL, and the plan service was last asked without
// them less than kUnconditionalPlanInterval ago.
bool PlanConditionHolds(const PlanValidators& v, const model::Mediaplan& current,
                        const std::string& url, std::int64_t now) {
  constexpr std::int64_t kInterval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kUnconditionalPlanInterval).count();
  return !v.mediaplan.empty() && v.mediaplan.url == url && v.mediaplan_id == current.id &&
         v.mediaplan_created == current.created && v.unconditional_plan_nanos.has_value() &&
         now - *v.unconditional_plan_nanos < kInterval;
}

}  // namespace

model::MediaplanAnswer MediaplanGetGET(const model::Mediaplan& current, const std::string& api,
                                http::Client& client, PlanValidators& validators, Clock& clock, const std::atomic<bool>* stop) {
  const std::string url = "https://" + api + "/mediaplan";
  const std::int64_t now = clock.MonotonicNanos();
  const bool conditional = PlanConditionHolds(validators, current, url, now);
  model::MediaplanAnswer answer;
  Result<Fetched> fetched = Fetch(url, client, validators.mediaplan, conditional, stop);
  if (!fetched.ok()) {
    answer.error = fetched.error();
    return answer;
  }
  if (conditional && fetched->head.status == 304) {
    Refresh(validators.mediaplan, fetched->head);
    LogInfo("Mediaplan not changed", {{"ID", current.id}, {"TS", current.created.Format()}});
    answer.kind = model::MediaplanAnswer::Kind::kUnchanged;
    return answer;
  }
  Result<model::Mediaplan> plan = model::DecodeMediaplan(fetched->body);
  if (!plan.ok()) {
    validators.mediaplan = {};
    LogError("Malformed response", {{"method", "GET"}, {"URL", http::RedactUrl(url)}});
    answer.error = plan.error();
    answer.status = fetched->head.status;
    answer.retry_after = fetched->head.retry_after;
    return answer;
  }
  validators.mediaplan = ValidatorsOf(url, *fetched);
  validators.mediaplan_id = plan->id;
  validators.mediaplan_created = plan->created;
  if (!conditional) validators.unconditional_plan_nanos = now;
  if (plan->created == current.created && plan->id == current.id) {
    LogInfo("Mediaplan not changed", {{"ID", current.id}, {"TS", current.created.Format()}});
    answer.kind = model::MediaplanAnswer::Kind::kUnchanged;
    return answer;
  }
  LogInfo("Request result",
          {{"method", "GET"}, {"URL", http::RedactUrl(url)}, {"mpTS", plan->created.Format()}});
  answer.kind = model::MediaplanAnswer::Kind::kNew;
  answer.plan = std::move(plan).value();
  return answer;
}

Status AdvertsGetGET(model::Adverts& adverts, const std::string& api, http::Client& client,
                     DocumentValidators& validators, const std::atomic<bool>* stop, bool unconditional) {
  const std::string url = "https://" + api + "/adverts";
  const bool conditional = !unconditional && !validators.empty() && validators.url == url;
  Result<Fetched> fetched = Fetch(url, client, validators, conditional, stop);
  if (!fetched.ok()) return fetched.error();
  if (conditional && fetched->head.status == 304) {
    Refresh(validators, fetched->head);
    LogInfo("Request result", {{"method", "GET"},
                               {"URL", http::RedactUrl(url)},
                               {"count", static_cast<std::int64_t>(adverts.adverts.size())}});
    return Ok();
  }
  Result<model::Adverts> decoded = model::DecodeAdverts(fetched->body);
  if (!decoded.ok()) {
    validators = {};
    LogError("Malformed response", {{"method", "GET"}, {"URL", http::RedactUrl(url)}});
    return decoded.error();
  }
  LogInfo("Request result", {{"method", "GET"},
                             {"URL", http::RedactUrl(url)},
                             {"count", static_cast<std::int64_t>(decoded->adverts.size())}});
  adverts = std::move(decoded).value();
  validators = ValidatorsOf(url, *fetched);
  return Ok();
}

}  // namespace agent
