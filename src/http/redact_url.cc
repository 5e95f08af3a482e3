#include <algorithm>
#include <string>
#include <string_view>

#include "http/client.h"

namespace agent::http {
namespace {

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  // Only a URL with an authority ("scheme://...") has a userinfo.
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return std::string(url);
  }
  const size_t start = sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace agent::http
