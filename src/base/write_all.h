#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

// Writes all of data at fd's current position, retrying short and
// interrupted writes. Fails with "write <path>: ..."; path only names the
// file in that error.
Status WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace agent
