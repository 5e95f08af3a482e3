#include "base/random.h"

#include <cmath>
#include <mutex>
#include <random>

namespace agent {
namespace {

class ProcessSource final : public Random {
 public:
  ProcessSource() : engine_(std::random_device{}()) {}
  double Uniform() override {
    std::lock_guard<std::mutex> lock(mu_);
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
    // The distribution may round up to its upper end; the contract excludes it.
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace

Random& ProcessRandom() {
  static ProcessSource* const source = new ProcessSource;  // lives as long as the process
  return *source;
}

}  // namespace agent
