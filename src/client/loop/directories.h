#pragma once

#include <string>

#include "base/error.h"

namespace agent::loop {

// Makes sure path can be used as a directory at start-up. When its status
// query (following links) succeeds, nothing is done, whatever it names.
// When the path does not exist it is created with every missing parent,
// mode 0777 before the umask. Any other failure of the query, or a failed
// creation, is returned; its text names the path.
Status PrepareDirectory(const std::string& path);

}  // namespace agent::loop
