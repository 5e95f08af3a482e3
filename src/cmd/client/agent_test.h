#pragma once

// Helpers shared by the black-box tests of the agent binary.

#include <string>

#include "testing/temp_dir.h"

namespace agent::testing {

// A configuration with its three directories in dir (not made) and the
// plan service at api, by default a closed loopback port.
inline std::string Config(const TempDir& dir, const std::string& loglevel, const std::string& api = "127.0.0.1:9") {
  return "[global]\ntype = test\nloglevel = " + loglevel + "\ndatapath = " + dir.Path("data") + "\napi = " + api +
         "\n[media]\nplans = " + dir.Path("plans") + "\nfiles = " + dir.Path("files") + "\n";
}

// How often needle occurs in text, overlaps included.
inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace agent::testing
