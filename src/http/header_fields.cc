#include "http/header_fields.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/decimal.h"

namespace agent::http {
namespace {

// A decimal number of at most 19 digits, nothing else.
std::optional<std::uint64_t> ParseLength(std::string_view v) {
  std::uint64_t n = 0;
  if (v.size() > 19 || !ParseDecimalUint(v, &n)) return std::nullopt;
  return n;
}

// True when the comma-separated list holds the token "bytes".
bool ListsBytes(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    std::string_view item = TrimField(list.substr(0, comma));
    if (item.size() == 5 && StartsWithNoCase(item, "bytes")) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

}  // namespace

std::string_view TrimField(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // Not strchr: it finds a NUL byte too, as its string's terminator.
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

void TakeField(std::string_view line, ResponseHead& head) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimField(line.substr(colon + 1));
  auto is = [&](std::string_view want) {
    return name.size() == want.size() && StartsWithNoCase(name, want);
  };
  if (is("etag")) {
    head.etag = value;
  } else if (is("last-modified")) {
    head.last_modified = value;
  } else if (is("content-range")) {
    head.content_range = value;
  } else if (is("content-encoding")) {
    head.content_encoding = value;
  } else if (is("content-length")) {
    head.content_length = ParseLength(value);
  } else if (is("accept-ranges")) {
    head.accept_ranges = ListsBytes(value);
  } else if (is("date")) {
    head.date = value;
  } else if (is("retry-after")) {
    head.retry_after = value;
  }
}

}  // namespace agent::http
