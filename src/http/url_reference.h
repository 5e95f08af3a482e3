#pragma once

#include <string>
#include <string_view>

namespace agent::http {

// True when name is a URL scheme as written before its ":" (RFC 3986,
// section 3.1): a letter, then letters, digits, "+", "-" or ".".
bool IsSchemeName(std::string_view name);

// The URL that a redirect's Location value names, taken relative to the URL
// of the request that got the redirect (base, an absolute http or https
// URL). The reference resolution of URLs (RFC 3986, section 5.2) except
// that dot segments are kept as written: the plan service and the media
// servers see "/./" and "/../" in a path exactly as the Location wrote
// them, as they do in a configured URL. A fragment is dropped: it is never
// sent.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace agent::http
