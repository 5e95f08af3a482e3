#include "http/http_date.h"

#include <time.h>

#include <string>

namespace agent::http {

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // strptime runs in the C locale the agent never leaves, so day and month
  // names are English.
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  const std::string value(text);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(value.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace agent::http
