#pragma once

#include "client/plan/document_validators.h"
#include "model/advert.h"
#include "model/mediaplan.h"

namespace agent {

// The plan in force and the advert list in force. Owned and touched by the
// main cycle's thread only; each member is replaced only as a whole.
struct PlanState {
  model::Mediaplan mediaplan;  // the current plan; defaults until one is adopted
  model::Adverts adverts;      // the last advert list accepted
  PlanValidators validators;   // of the documents in force, for conditional requests
};

}  // namespace agent
