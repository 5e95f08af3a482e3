#pragma once

#include <string>
#include <string_view>

namespace agent::http {

// The proxy settings of the environment, as read once per request hop.
struct ProxyEnv {
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  // Reads the variables of the current process; an empty upper-case
  // variable counts as unset.
  static ProxyEnv FromEnvironment();
};

// The proxy to use for a request to scheme://host:port ("https" or "http",
// host without brackets), or "" for a direct connection. Never a proxy for
// localhost or a loopback address. NO_PROXY is a comma-separated list of
// "*" (no proxy at all), IP addresses, CIDR prefixes ("10.0.0.0/8") and host
// names with an optional ":port"; a name matches itself and its subdomains,
// a name with a leading "." (or "*.") only its subdomains. A proxy value
// without a scheme is taken as "http://<value>".
std::string ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        int port);

// True for "localhost" and for addresses in 127.0.0.0/8, ::1 and the
// IPv4-mapped loopback range.
bool IsLoopbackHost(std::string_view host);

}  // namespace agent::http
