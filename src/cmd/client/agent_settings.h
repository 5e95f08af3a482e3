#pragma once

#include <cstdint>
#include <string>

#include "client/config/config.h"
#include "http/proxy_env.h"

namespace agent {

// What the agent's environment adds to its configuration: the variables the
// HTTPS client and the staging files follow, and the trusted roots the TLS
// library uses when no variable names any.
struct SettingsEnvironment {
  http::ProxyEnv proxy;
  std::string tmpdir;         // TMPDIR; empty when unset
  std::string ssl_cert_file;  // SSL_CERT_FILE; empty when unset
  std::string ssl_cert_dir;   // SSL_CERT_DIR; empty when unset
  // The TLS library's built-in CA bundle ("/etc/ssl/certs/ca-certificates.crt"
  // on Debian), or empty when it has none.
  std::string default_roots;

  // Reads the variables of this process and asks libcurl for its bundle.
  static SettingsEnvironment FromProcess();
};

// The line after "Starting agent": what the agent will talk to and where
// its files go, so an operator sees at once a wrong address, proxy, CA or
// directory. Secrets in the api and proxy URLs are hidden.
struct AgentSettings {
  std::string api;      // "https://" + api, userinfo secrets hidden
  std::string plans;    // the plans directory
  std::string files;    // the media directory
  std::string staging;  // TMPDIR, or /tmp
  // The proxy the plan service requests go through, secrets hidden;
  // "none" for a direct connection, "unknown" when api is no URL at all.
  std::string proxy;
  // Where the trusted roots come from: "SSL_CERT_FILE=<file>",
  // "SSL_CERT_DIR=<dirs>", both separated by a space, or
  // "system <bundle>" ("system" alone when the bundle is unknown).
  std::string roots;
  std::uint64_t maxrate = 0;  // bytes per second; 0 for no cap
  std::string window;         // "HH:MM-HH:MM", or "always"
};

AgentSettings DescribeSettings(const config::AppConfig& config, const SettingsEnvironment& env);

// Logs "Agent settings" at INFO with api, plans, files, staging, proxy,
// roots, maxrate and window, in that order.
void LogAgentSettings(const AgentSettings& settings);

}  // namespace agent
