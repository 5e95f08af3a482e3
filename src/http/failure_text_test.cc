#include "http/failure_text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(FailureTextTest, CertificateAndProxyFailuresExplainThemselves) {
  const TrustedRoots system{"/etc/ssl/certs/ca-certificates.crt", false, "/etc/ssl/certs", false};
  const TrustedRoots from_file{"/etc/agent/ca.pem", true, "/etc/ssl/certs", false};
  const TrustedRoots from_dirs{"/etc/ssl/certs/ca-certificates.crt", false, "/a:/b", true};
  const TrustedRoots one_dir{"", false, "/etc/agent/roots", true};
  const TrustedRoots nothing{};
  const std::string untrusted =
      "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get "
      "local issuer certificate";
  const std::string refused =
      "couldn't connect to server: failed to connect to 127.0.0.1 port 8889 after 0 ms: "
      "Couldn't connect to server";
  struct Case {
    const char* name;
    std::string text;
    FailureFacts facts;
    std::string want;
  };
  const Case cases[] = {
      {"untrusted, system roots", untrusted, {CURLE_PEER_FAILED_VERIFICATION, false, "", false, &system},
       untrusted + "; trusted roots: file /etc/ssl/certs/ca-certificates.crt (system default) and "
                   "directory /etc/ssl/certs (system default)"},
      {"untrusted, SSL_CERT_FILE", untrusted, {CURLE_PEER_FAILED_VERIFICATION, false, "", false, &from_file},
       untrusted + "; trusted roots: file /etc/agent/ca.pem (from SSL_CERT_FILE) and directory "
                   "/etc/ssl/certs (system default)"},
      {"untrusted, SSL_CERT_DIR list", untrusted, {CURLE_PEER_FAILED_VERIFICATION, false, "", false, &from_dirs},
       untrusted + "; trusted roots: file /etc/ssl/certs/ca-certificates.crt (system default) and "
                   "directories /a:/b (from SSL_CERT_DIR)"},
      {"unreadable roots file", "problem with the SSL CA cert (path? access rights?)",
       {CURLE_SSL_CACERT_BADFILE, false, "", false, &one_dir},
       "problem with the SSL CA cert (path? access rights?); trusted roots: directory "
       "/etc/agent/roots (from SSL_CERT_DIR)"},
      {"no roots at all", untrusted, {CURLE_PEER_FAILED_VERIFICATION, false, "", false, &nothing},
       untrusted + "; trusted roots: none (SSL_CERT_FILE and SSL_CERT_DIR are unset)"},
      {"a refused connection without a proxy is told as it is", refused,
       {CURLE_COULDNT_CONNECT, false, "", false, &system}, refused},
      {"the proxy refused the connection", refused,
       {CURLE_COULDNT_CONNECT, false, "http://agent:s3cret@127.0.0.1:8889", false, &system},
       "proxy http://agent:xxxxx@127.0.0.1:8889 unreachable: " + refused},
      {"the proxy's name does not resolve", "couldn't resolve proxy name: could not resolve proxy: p.example",
       {CURLE_COULDNT_RESOLVE_PROXY, false, "http://p.example:3128", false, &system},
       "proxy http://p.example:3128 unreachable: couldn't resolve proxy name: could not resolve "
       "proxy: p.example"},
      {"the client's connect bound, through a proxy", "connect timed out after 30s",
       {CURLE_OK, true, "http://token@10.0.0.1:3128", false, &system},
       "proxy http://xxxxx@10.0.0.1:3128 unreachable: connect timed out after 30s"},
      {"the proxy answered the tunnel request: it was reached", refused,
       {CURLE_COULDNT_CONNECT, false, "http://127.0.0.1:8889", true, &system}, refused},
      {"a handshake bound through a proxy is not about the proxy", "tls handshake timed out after 10s",
       {CURLE_OK, false, "http://127.0.0.1:8889", false, &system}, "tls handshake timed out after 10s"},
      {"a certificate failure through a proxy names the roots only", untrusted,
       {CURLE_PEER_FAILED_VERIFICATION, false, "http://127.0.0.1:8889", true, &from_file},
       untrusted + "; trusted roots: file /etc/agent/ca.pem (from SSL_CERT_FILE) and directory "
                   "/etc/ssl/certs (system default)"},
      {"line breaks never reach the text", "recv failure:\nconnection reset\r\n",
       {CURLE_RECV_ERROR, false, "", false, &system}, "recv failure: connection reset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExplainFailure(c.text, c.facts), c.want) << c.name;
  }
}

// A certificate outside its validity period is most often a device clock
// that is wrong: such a failure names the clock's time; others do not.
TEST(FailureTextTest, CertificateTimeFailuresNameTheDeviceClock) {
  const TrustedRoots roots{"/etc/ssl/certs/ca-certificates.crt", false, "", false};
  const std::int64_t device = 1'700'000'000'000'000'000;  // 2023-11-14T22:13:20Z
  const std::string prefix = "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: ";
  const std::string roots_text = "; trusted roots: file /etc/ssl/certs/ca-certificates.crt (system default)";
  struct Case {
    std::string text;
    int code;
    std::int64_t device;
    std::string want;
  };
  const Case cases[] = {
      {prefix + "certificate has expired", CURLE_PEER_FAILED_VERIFICATION, device,
       prefix + "certificate has expired" + roots_text + "; device clock: 2023-11-14T22:13:20Z"},
      {prefix + "certificate is not yet valid", CURLE_PEER_FAILED_VERIFICATION, device,
       prefix + "certificate is not yet valid" + roots_text + "; device clock: 2023-11-14T22:13:20Z"},
      {prefix + "certificate has expired", CURLE_PEER_FAILED_VERIFICATION, 0,
       prefix + "certificate has expired" + roots_text},
      {prefix + "unable to get local issuer certificate", CURLE_PEER_FAILED_VERIFICATION, device,
       prefix + "unable to get local issuer certificate" + roots_text},
      {"recv failure: certificate has expired", CURLE_RECV_ERROR, device, "recv failure: certificate has expired"},
  };
  for (const Case& c : cases) {
    FailureFacts facts;
    facts.curl_code = c.code;
    facts.roots = &roots;
    facts.device_wall_nanos = c.device;
    EXPECT_EQ(ExplainFailure(c.text, facts), c.want) << c.text;
  }
}

TEST(FailureTextTest, OneLineReplacesControlCharactersAndSqueezesBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain words", "plain words"},
      {"trailing newline\n", "trailing newline"},
      {"\r\n  both ends \t\n", "both ends"},
      {"a\nb\tc\x01" "d\x7f" "e", "a b c d e"},
      {"many   blanks", "many blanks"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OneLine(in), want) << in;
}

}  // namespace
}  // namespace agent::http
