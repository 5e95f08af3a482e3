#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace agent {

// Lines of one kind of failure (one message) that a pass logs whole; the
// rest of that kind are counted into one WARN "Similar failures not logged"
// at the end of the pass. Every failure still counts in the counters.
inline constexpr std::uint64_t kFailureLinesPerKind = 5;

// The failure events of one pass: the first kFailureLinesPerKind of each
// kind are logged whole, the rest counted and reported once by Summarise.
// One thread.
class FailureLog {
 public:
  // msg must be a literal: it is kept for the pass.
  void Log(log::Level level, std::string_view msg, log::Attrs attrs);
  void Summarise();

 private:
  struct Kind {
    std::string_view msg;
    std::uint64_t logged;
    std::uint64_t left_out;
  };
  std::vector<Kind> kinds_;  // a handful at most: one per failure message
};

}  // namespace agent
