#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/timestamp.h"

namespace agent {

// The validators of a document the agent accepted, sent back with the next
// request of the same URL (If-None-Match, If-Modified-Since) so that an
// unchanged document costs a 304 and no body. In memory only.
struct DocumentValidators {
  std::string url;            // the request URL the document answered
  std::string etag;           // its "ETag" as sent; "" when none
  std::string last_modified;  // its "Last-Modified" as sent; "" when none

  bool empty() const { return etag.empty() && last_modified.empty(); }
};

// What the plan service requests remember between calls for their
// conditions. Owned by the caller with the plan and advert list in force;
// starts empty, so the first requests after a start carry no condition.
struct PlanValidators {
  // Of the plan document last accepted, with that plan's ID and Created:
  // the condition goes out only while that plan is the one in force.
  DocumentValidators mediaplan;
  std::uint64_t mediaplan_id = 0;
  model::Timestamp mediaplan_created;
  // Of the advert list in force.
  DocumentValidators adverts;
  // Monotonic time (Clock::MonotonicNanos) at which a plan request without
  // a condition was last answered with a plan; none yet.
  std::optional<std::int64_t> unconditional_plan_nanos;
};

}  // namespace agent
