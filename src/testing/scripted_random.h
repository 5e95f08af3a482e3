#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/random.h"

namespace agent::testing {

// Hands out the given numbers in order, then repeats the last one for ever
// (0.5, the middle, when none were given). Counts the draws.
class ScriptedRandom final : public Random {
 public:
  explicit ScriptedRandom(std::vector<double> values = {}) : values_(std::move(values)) {}
  double Uniform() override {
    ++draws_;
    if (values_.empty()) return 0.5;
    const double v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return v;
  }
  std::size_t draws() const { return draws_; }

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
  std::size_t draws_ = 0;
};

}  // namespace agent::testing
