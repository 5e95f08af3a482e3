#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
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
};

// GET "https://" + api + "/mediaplan", decoded. The plan is new when its
// Created or ID differs from current's; nothing else is compared. Never
// changes current: adopting a new plan is the caller's step.
MediaplanAnswer MediaplanGetGET(const model::Mediaplan& current, const std::string& api,
                                http::Client& client);

// GET "https://" + api + "/adverts", decoded; on success replaces adverts
// as a whole, on failure leaves it as it was.
Status AdvertsGetGET(model::Adverts& adverts, const std::string& api, http::Client& client);

}  // namespace agent
