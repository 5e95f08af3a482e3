#pragma once

#include <string>

#include "base/error.h"
#include "client/common/plan_state.h"

namespace agent {

// Writes one subplan file per entry of the current plan:
// <plans_dir>/<created>.<start>.mediaplan (Unix seconds, signed decimal),
// each built in full in the staging file <staging_dir>/<created>.<start>
// and then published with MoveOpenFile. Every line is
// "<media ID> <campaign> <URL> <hash>\n", one per advert that carries a
// listed ID, in entry and then list order; an advert whose URL or hash is
// empty or holds a space or control byte gives no line but a WARN
// "Subplan line skipped". Returns the first failure to create, write or
// move a file; files of earlier entries stay and later entries get none.
// Main cycle thread only.
Status MediaplanFill(const PlanState& state, const std::string& plans_dir,
                     const std::string& staging_dir = "/tmp");

}  // namespace agent
