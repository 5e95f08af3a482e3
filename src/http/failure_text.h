#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::http {

// The trusted roots a connection is checked against, and where each came
// from.
struct TrustedRoots {
  std::string file;            // the roots file; "" when there is none
  bool file_from_env = false;  // SSL_CERT_FILE named it; else the built-in default
  std::string dirs;            // the roots directories, ':'-separated; "" when none
  bool dirs_from_env = false;  // SSL_CERT_DIR named them; else the built-in default
};

// What is known of a failed transfer beyond the words describing it.
struct FailureFacts {
  int curl_code = 0;                // libcurl's result code (a CURLcode)
  bool connect_bound = false;       // the client's own connect bound ended it
  std::string proxy;                // the hop's proxy URL; "" for a direct connection
  bool proxy_answered = false;      // the proxy answered the tunnel request
  const TrustedRoots* roots = nullptr;  // in use for the hop; may be null
  // The device's wall clock when the transfer failed (nanoseconds since the
  // Unix epoch); 0: not known.
  std::int64_t device_wall_nanos = 0;
};

// text (libcurl's description of the failure, or the client's own) on one
// line, with what an operator needs to act on it: a certificate failure
// names the trusted roots and where they came from, and one for a
// certificate that has expired or is not yet valid also the device's clock
// (UTC), which is the usual cause; a connection that
// never reached its proxy names the proxy, credentials hidden.
std::string ExplainFailure(std::string_view text, const FailureFacts& facts);

// text with every line break and other control character replaced by a
// space, runs of blanks squeezed to one and the blanks at either end
// removed, so that an error text stays on one line.
std::string OneLine(std::string_view text);

}  // namespace agent::http
