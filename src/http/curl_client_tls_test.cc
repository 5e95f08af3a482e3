// CurlClient and the trusted roots: where they come from, that they follow
// the environment between requests, and certificate failures that name them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/clock.h"
#include "http/curl_client_test.h"
#include "testing/https_servers.h"

namespace agent::http {
namespace {

using agent::testing::ScopedEnv;

TEST_F(CurlClientTest, CertificateFailuresNameTheTrustedRoots) {
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "stranger-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string dirs = MakeDir(*dir_, "stranger-roots") + ":/nonexistent";
  struct Case {
    std::optional<std::string> file, dir;
    std::string names;  // what the text says of the roots
  };
  const Case cases[] = {
      {other->ca_file, std::nullopt, "file " + other->ca_file + " (from SSL_CERT_FILE) and directory "},
      {std::nullopt, dirs, " (system default) and directories " + dirs + " (from SSL_CERT_DIR)"},
      {std::nullopt, std::nullopt, " (system default) and directory "},
      {"/nonexistent/ca.pem", std::nullopt, "file /nonexistent/ca.pem (from SSL_CERT_FILE)"},
  };
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, scripted().Url("/ok", "localhost"));
    ASSERT_FALSE(f.result.ok()) << c.names;
    const std::string& msg = f.result.error().message();
    EXPECT_TRUE(Contains(msg, "; trusted roots: ")) << msg;
    EXPECT_TRUE(Contains(msg, c.names)) << msg;
    EXPECT_FALSE(Contains(msg, "\n")) << msg;
  }
}

TEST_F(CurlClientTest, TrustedRootsComeFromSslCertFileAndSslCertDir) {
  // A second, unrelated CA and a directory holding the test CA under a name
  // that is not a hash.
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "other-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string roots = MakeDir(*dir_, "roots");
  const std::string empty = MakeDir(*dir_, "empty-roots");
  agent::testing::WriteFile(roots + "/README", "not a certificate\n");
  agent::testing::WriteFile(roots + "/test-ca.crt", agent::testing::ReadFile(pki_->ca_file));
  struct Case {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    bool trusted;
  };
  const Case cases[] = {
      {"file", pki_->ca_file, std::nullopt, true},
      {"other ca file", other->ca_file, std::nullopt, false},
      {"system roots only", std::nullopt, std::nullopt, false},
      {"dir", std::nullopt, roots, true},
      {"dir list", std::nullopt, "/nonexistent:" + empty + ":" + roots, true},
      {"empty dir", std::nullopt, empty, false},
      {"other file, dir", other->ca_file, roots, true},
  };
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, scripted().Url("/ok", "localhost"));
    EXPECT_EQ(f.result.ok(), c.trusted)
        << c.name << ": " << (f.result.ok() ? "trusted" : f.result.error().message());
  }
}

TEST_F(CurlClientTest, TrustedRootsFollowTheEnvironmentBetweenRequests) {
  // The client keeps its trust settings on the handle between requests; a
  // changed SSL_CERT_FILE must still reach the next connection.
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "later-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  CurlClient client(RealClock(), Scaled());
  ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
  {
    ScopedEnv file("SSL_CERT_FILE", other->ca_file);
    Fetched untrusted = Fetch(client, scripted().Url("/ok"));
    ASSERT_FALSE(untrusted.result.ok());
    EXPECT_TRUE(Contains(untrusted.result.error().message(), "SSL peer certificate"))
        << untrusted.result.error().message();
  }
  Fetched again = Fetch(client, scripted().Url("/ok"));
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(again.body, "hello\n");
}

}  // namespace
}  // namespace agent::http
