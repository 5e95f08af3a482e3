#pragma once

#include <string_view>

namespace agent::ini {

// Trimming of Unicode white space (decoded as UTF-8) at either end of a
// text. Bytes that are not valid UTF-8 are never white space. The results
// view the argument.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace agent::ini
