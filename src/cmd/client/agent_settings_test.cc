#include "cmd/client/agent_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace agent {
namespace {

config::AppConfig Configured(const std::string& api) {
  config::AppConfig c;
  c.global.api = api;
  c.media.plans = "/srv/plans";
  c.media.files = "/srv/files";
  return c;
}

TEST(AgentSettingsTest, ApiAndProxyWithTheirSecretsHidden) {
  struct Case {
    std::string api;
    http::ProxyEnv proxy;
    std::string want_api, want_proxy;
  } cases[] = {
      {"plans.example.com/v1", {}, "https://plans.example.com/v1", "none"},
      {"user:s3cret@plans.example.com:8443/v1", {}, "https://user:xxxxx@plans.example.com:8443/v1", "none"},
      {"plans.example.com", {"http://proxy.example.net:3128", "", ""}, "https://plans.example.com",
       "http://proxy.example.net:3128"},
      {"plans.example.com", {"http://bob:s3cret@proxy.example.net:3128", "", ""}, "https://plans.example.com",
       "http://bob:xxxxx@proxy.example.net:3128"},
      // Without a scheme a proxy is taken as http.
      {"plans.example.com", {"proxy.example.net:3128", "", ""}, "https://plans.example.com",
       "http://proxy.example.net:3128"},
      // HTTP_PROXY is for plain http only; NO_PROXY and loopback go direct.
      {"plans.example.com", {"", "http://proxy.example.net:3128", ""}, "https://plans.example.com", "none"},
      {"plans.example.com", {"http://proxy.example.net:3128", "", ".example.com"}, "https://plans.example.com",
       "none"},
      {"127.0.0.1:8443", {"http://proxy.example.net:3128", "", ""}, "https://127.0.0.1:8443", "none"},
      {"[::1]:8443/v1", {"http://proxy.example.net:3128", "", ""}, "https://[::1]:8443/v1", "none"},
      // NO_PROXY with a port: the api's default port counts.
      {"plans.example.com", {"http://p:1", "", "plans.example.com:443"}, "https://plans.example.com", "none"},
      {"plans.example.com:8443", {"http://p:1", "", "plans.example.com:443"}, "https://plans.example.com:8443",
       "http://p:1"},
      // No URL at all: whether a proxy applies cannot be told.
      {"", {"http://p:1", "", ""}, "https://", "unknown"},
      {"bad host/v1", {"http://p:1", "", ""}, "https://bad host/v1", "unknown"},
  };
  for (const Case& c : cases) {
    SettingsEnvironment env;
    env.proxy = c.proxy;
    const AgentSettings s = DescribeSettings(Configured(c.api), env);
    EXPECT_EQ(s.api, c.want_api) << c.api;
    EXPECT_EQ(s.proxy, c.want_proxy) << c.api << " via " << c.proxy.https_proxy;
  }
}

TEST(AgentSettingsTest, StagingDirectoryAndTrustedRoots) {
  struct Case {
    std::string tmpdir, cert_file, cert_dir, default_roots;
    std::string want_staging, want_roots;
  } cases[] = {
      {"", "", "", "/etc/ssl/certs/ca-certificates.crt", "/tmp", "system /etc/ssl/certs/ca-certificates.crt"},
      {"", "", "", "", "/tmp", "system"},
      {"/var/lib/agent/tmp/", "/etc/agent/ca.pem", "", "/b.crt", "/var/lib/agent/tmp", "SSL_CERT_FILE=/etc/agent/ca.pem"},
      {"/t", "", "/etc/agent/certs:/etc/more", "/b.crt", "/t", "SSL_CERT_DIR=/etc/agent/certs:/etc/more"},
      {"/t", "/ca.pem", "/certs", "/b.crt", "/t", "SSL_CERT_FILE=/ca.pem SSL_CERT_DIR=/certs"},
  };
  for (const Case& c : cases) {
    SettingsEnvironment env;
    env.tmpdir = c.tmpdir;
    env.ssl_cert_file = c.cert_file;
    env.ssl_cert_dir = c.cert_dir;
    env.default_roots = c.default_roots;
    const AgentSettings s = DescribeSettings(Configured("a.example"), env);
    EXPECT_EQ(s.staging, c.want_staging) << c.tmpdir;
    EXPECT_EQ(s.roots, c.want_roots);
  }
}

TEST(AgentSettingsTest, LoggedAsOneLine) {
  config::AppConfig c = Configured("user:s3cret@plans.example.com/v1");
  c.media.maxrate = 1048576;
  c.media.window = config::DownloadWindow{22 * 60, 6 * 60};
  SettingsEnvironment env;
  env.proxy.https_proxy = "http://bob:pw@proxy:3128";
  env.tmpdir = "/var/lib/agent/tmp";
  env.default_roots = "/etc/ssl/certs/ca-certificates.crt";
  testing::LogCapture log(log::Level::kInfo);
  LogAgentSettings(DescribeSettings(c, env));
  LogAgentSettings(DescribeSettings(Configured("a.example"), SettingsEnvironment{}));
  EXPECT_EQ(log.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=INFO msg=\"Agent settings\" api=https://user:xxxxx@plans.example.com/v1 plans=/srv/plans "
                "files=/srv/files staging=/var/lib/agent/tmp proxy=http://bob:xxxxx@proxy:3128 "
                "roots=\"system /etc/ssl/certs/ca-certificates.crt\" maxrate=1048576 window=22:00-06:00",
                "level=INFO msg=\"Agent settings\" api=https://a.example plans=/srv/plans files=/srv/files "
                "staging=/tmp proxy=none roots=system maxrate=0 window=always",
            }));
}

}  // namespace
}  // namespace agent
