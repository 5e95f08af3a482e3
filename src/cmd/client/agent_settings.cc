#include "cmd/client/agent_settings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "fs/file_helpers.h"
#include "http/client.h"
#include "log/log.h"

namespace agent {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct HostPort {
  std::string host;  // without brackets
  int port = 0;
};

// Host and port of an https URL, read by libcurl's parser as the client
// reads it; nullopt when it has no host.
std::optional<HostPort> ParseHostPort(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  HostPort out;
  out.host = host;
  curl_free(host);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = std::atoi(port);
    curl_free(port);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::string Roots(const SettingsEnvironment& env) {
  std::string roots;
  if (!env.ssl_cert_file.empty()) roots = "SSL_CERT_FILE=" + env.ssl_cert_file;
  if (!env.ssl_cert_dir.empty()) {
    if (!roots.empty()) roots.push_back(' ');
    roots += "SSL_CERT_DIR=" + env.ssl_cert_dir;
  }
  if (!roots.empty()) return roots;
  return env.default_roots.empty() ? "system" : "system " + env.default_roots;
}

}  // namespace

SettingsEnvironment SettingsEnvironment::FromProcess() {
  SettingsEnvironment env;
  env.proxy = http::ProxyEnv::FromEnvironment();
  env.tmpdir = Getenv("TMPDIR");
  env.ssl_cert_file = Getenv("SSL_CERT_FILE");
  env.ssl_cert_dir = Getenv("SSL_CERT_DIR");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->cainfo != nullptr) env.default_roots = info->cainfo;
  return env;
}

AgentSettings DescribeSettings(const config::AppConfig& config, const SettingsEnvironment& env) {
  AgentSettings s;
  const std::string api_url = "https://" + config.global.api;
  s.api = http::RedactUrl(api_url);
  s.plans = config.media.plans;
  s.files = config.media.files;
  s.staging = StagingDirectory(env.tmpdir.c_str());
  if (const std::optional<HostPort> target = ParseHostPort(api_url)) {
    const std::string proxy = http::ChooseProxy(env.proxy, "https", target->host, target->port);
    s.proxy = proxy.empty() ? "none" : http::RedactUrl(proxy);
  } else {
    s.proxy = "unknown";
  }
  s.roots = Roots(env);
  s.maxrate = config.media.maxrate;
  s.window = config.media.window ? config.media.window->Format() : "always";
  return s;
}

void LogAgentSettings(const AgentSettings& s) {
  LogInfo("Agent settings", {{"api", s.api},
                             {"plans", s.plans},
                             {"files", s.files},
                             {"staging", s.staging},
                             {"proxy", s.proxy},
                             {"roots", s.roots},
                             {"maxrate", s.maxrate},
                             {"window", s.window}});
}

}  // namespace agent
