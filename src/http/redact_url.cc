#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/url_reference.h"

namespace agent::http {
namespace {

constexpr std::string_view kHidden = "xxxxx";

// True when the URL parser the client uses accepts url. Bytes the client
// refuses before parsing (blanks, controls) make it fail here as well.
bool ParserAccepts(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return false;
  const std::string text(url);
  return curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
         CURLUE_OK;
}

// A URL the parser accepts: its authority ends at the first "/", "?" or "#",
// and its userinfo at the authority's last "@". A password becomes kHidden;
// a user name alone (often a token) does too.
std::string RedactParsed(std::string_view url, size_t start) {
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  const size_t keep = colon == std::string_view::npos ? start : start + colon + 1;
  std::string out(url.substr(0, keep));
  out += kHidden;
  out += url.substr(start + at);
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  // Only a URL with an authority ("scheme://...") has a userinfo, and only a
  // userinfo holds an "@".
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t start = slashes + 2;
  const size_t last_at = url.rfind('@');
  if (last_at == std::string_view::npos || last_at < start) return std::string(url);

  const size_t sep = url.find("://");
  const bool scheme_ok = sep == slashes - 1 && IsSchemeName(url.substr(0, sep));
  if (scheme_ok && ParserAccepts(url)) return RedactParsed(url, start);

  // A URL the parser rejects may hold a password with a raw "/", "?" or "#",
  // so where its authority ends is unknown: everything up to the last "@"
  // goes. This may hide part of a path too, never a secret.
  std::string out(url.substr(0, start));
  out += kHidden;
  out += url.substr(last_at);
  return out;
}

}  // namespace agent::http
