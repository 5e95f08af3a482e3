/*
 * Aborts the fuzz run, naming the broken property, whenever a check fails.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

namespace agent::fuzz {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace agent::fuzz
