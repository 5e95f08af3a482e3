#pragma once

namespace agent {

// Uniformly distributed numbers behind one seam, so that tests can script
// what the agent draws instead of depending on chance.
class Random {
 public:
  virtual ~Random() = default;
  // A number in [0, 1).
  virtual double Uniform() = 0;
};

// The process's own source: a generator seeded once from the system's
// entropy, so that devices started together draw differently. Safe from any
// thread.
Random& ProcessRandom();

}  // namespace agent
