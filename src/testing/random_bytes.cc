/*
 * Each draw fills up to eight bytes, low byte first; n = 10 takes two draws and uses two bytes of
 * the second.
 */
#include "testing/random_bytes.h"

#include <cstdint>

namespace agent::testing {

std::string RandomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t b = 0; b < 8 && i + b < n; ++b) s[i + b] = static_cast<char>(v >> (8 * b));
  }
  return s;
}

}  // namespace agent::testing
