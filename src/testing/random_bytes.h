#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace agent::testing {

// n bytes from rng, eight to each of its numbers: the same seed gives the
// same bytes.
std::string RandomBytes(std::mt19937_64& rng, std::size_t n);

}  // namespace agent::testing
