#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "client/plan/document_validators.h"
#include "http/client.h"
#include "model/advert.h"
#include "model/mediaplan.h"

namespace agent {

// Header fields of both plan service requests, on every hop.
inline constexpr std::string_view kUserAgent = "ostrel-planner/1.0.2";
inline constexpr std::string_view kContentType = "application/json";

// What MediaplanGetGET found.
struct MediaplanAnswer {
  enum class Kind { kFailed, kUnchanged, kNew };
  Kind kind = Kind::kFailed;
  Error error{std::string()};  // when kFailed
  model::Mediaplan plan;       // when kNew
  // When kFailed on an answer that did not decode: its HTTP status and its
  // Retry-After value as sent (""). 0 and "" when no answer came.
  long status = 0;
  std::string retry_after;
};

// The plan is asked for without a condition at least this often, so that a
// plan service whose validators are wrong delays a change by this much at
// most.
inline constexpr std::chrono::hours kUnconditionalPlanInterval{1};

// GET "https://" + api + "/mediaplan", decoded. The plan is new when its
// Created or ID differs from current's; nothing else is compared. Never
// changes current: adopting a new plan is the caller's step.
//
// The request carries the validators of the plan document last accepted
// (If-None-Match, If-Modified-Since) while current is that plan, the URL is
// the same and a request without them was answered less than
// kUnconditionalPlanInterval ago by clock's monotonic time. A 304 to such a
// request means no change. A plan that decodes from a whole 200 answer
// leaves its validators for the next request; one that fails to decode
// leaves none.
//
// While stop points at true the request ends within about a second; such
// an ending is returned as the error, without "HTTP request failed" or
// "Malformed response" (nothing failed but the wait). nullptr: never.
MediaplanAnswer MediaplanGetGET(const model::Mediaplan& current, const std::string& api,
                                http::Client& client, PlanValidators& validators, Clock& clock,
                                const std::atomic<bool>* stop = nullptr);

// GET "https://" + api + "/adverts", decoded; on success replaces adverts
// as a whole, on failure leaves it as it was. The request carries the
// validators of the list in force when it came from the same URL; a 304 to
// it keeps the list in force and counts as success. validators follows the
// list: those of a whole 200 answer that decodes, none after one that does
// not.
// A stop ends it as it ends MediaplanGetGET.
Status AdvertsGetGET(model::Adverts& adverts, const std::string& api, http::Client& client,
                     DocumentValidators& validators, const std::atomic<bool>* stop = nullptr);

}  // namespace agent
