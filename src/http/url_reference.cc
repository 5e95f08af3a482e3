#include "http/url_reference.h"

#include <algorithm>

namespace agent::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when ref begins with a scheme and its ":".
bool HasScheme(std::string_view ref) {
  const size_t colon = ref.find(':');
  return colon != std::string_view::npos && IsSchemeName(ref.substr(0, colon));
}

std::string_view DropFragment(std::string_view s) { return s.substr(0, s.find('#')); }

}  // namespace

bool IsSchemeName(std::string_view name) {
  if (name.empty() || !IsAlpha(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  ref = DropFragment(ref);
  base = DropFragment(base);
  if (HasScheme(ref)) return std::string(ref);
  const size_t colon = base.find(':');
  const std::string_view scheme = base.substr(0, colon + 1);  // "https:"
  if (ref.starts_with("//")) return std::string(scheme) + std::string(ref);
  // base = scheme "//" authority path [ "?" query ]
  const size_t authority_start = colon + 3;
  const size_t path_start = std::min(base.find_first_of("/?", authority_start), base.size());
  const size_t query_start = std::min(base.find('?', path_start), base.size());
  const std::string_view origin = base.substr(0, path_start);
  const std::string_view path = base.substr(path_start, query_start - path_start);
  std::string out(origin);
  if (ref.empty()) {
    out += base.substr(path_start);
  } else if (ref.front() == '/') {
    out += ref;
  } else if (ref.front() == '?') {
    out += path;
    out += ref;
  } else {
    // Merge: the base path up to its last "/" (or "/" for an empty path),
    // then the reference as written.
    const size_t slash = path.rfind('/');
    out += slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
    out += ref;
  }
  return out;
}

}  // namespace agent::http
