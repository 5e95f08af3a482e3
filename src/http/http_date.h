#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::http {

// The Unix seconds of an HTTP date (the "Date" and "Retry-After" fields) in
// any of the three forms a recipient accepts, all in GMT: the preferred
// "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete "Sunday, 06-Nov-94
// 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". Nothing for any other text
// (another zone, a field out of range, anything after the date).
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace agent::http
