#pragma once

#include <string>

#include "base/error.h"
#include "model/mediaplan.h"

namespace agent::model {

// What a request for the plan gave: the plan service client returns it and
// the main cycle acts on it.
struct MediaplanAnswer {
  enum class Kind { kFailed, kUnchanged, kNew };
  Kind kind = Kind::kFailed;
  Error error{std::string()};  // when kFailed
  Mediaplan plan;              // when kNew
  // When kFailed on an answer that did not decode: its HTTP status and its
  // Retry-After value as sent (""). 0 and "" when no answer came.
  long status = 0;
  std::string retry_after;
};

}  // namespace agent::model
