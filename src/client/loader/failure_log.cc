/*
 * Logs each failure whole until its message has kFailureLinesPerKind lines, counts later ones per
 * message, and Summarise then warns once for each message that had any left out.
 */
#include "client/loader/failure_log.h"

#include <algorithm>

namespace agent {

void FailureLog::Log(log::Level level, std::string_view msg, log::Attrs attrs) {
  auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.msg == msg; });
  // Kinds are matched by message text alone; a message not seen yet starts with both counts at
  // zero, so its first five failures are logged whole.
  if (it == kinds_.end()) it = kinds_.insert(kinds_.end(), Kind{msg, 0, 0});
  if (it->logged < kFailureLinesPerKind) {
    ++it->logged;
    log::Log(level, msg, attrs);
  } else {
    ++it->left_out;
  }
}

void FailureLog::Summarise() {
  for (const Kind& k : kinds_) {
    if (k.left_out > 0) {
      LogWarn("Similar failures not logged", {{"message", k.msg}, {"count", k.left_out}});
    }
  }
}

}  // namespace agent
