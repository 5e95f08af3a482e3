#pragma once

#include <string>

#include "base/error.h"

namespace agent {

// A file that could not be moved into its directory: where it was to go,
// and why it did not.
struct MoveFailure {
  std::string path;
  Error error{std::string()};
};

}  // namespace agent
