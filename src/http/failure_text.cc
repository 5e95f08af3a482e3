#include "http/failure_text.h"

#include <curl/curl.h>

#include <ctime>

#include "http/client.h"

namespace agent::http {
namespace {

bool IsCertificateFailure(int code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR;
}

// OpenSSL's words for a certificate outside its validity period.
bool IsCertificateTimeFailure(std::string_view text) {
  return text.find("certificate has expired") != std::string_view::npos ||
         text.find("certificate is not yet valid") != std::string_view::npos;
}

// A wall time as UTC to the second: "2023-11-14T22:13:20Z".
std::string UtcText(std::int64_t wall_nanos) {
  const std::time_t seconds = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm utc{};
  char text[32] = "";
  if (gmtime_r(&seconds, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return std::to_string(seconds) + " s since the epoch";
  }
  return text;
}

// Failures to reach the first host of the connection: with a proxy, that
// host is the proxy.
bool IsReachFailure(const FailureFacts& f) {
  return f.connect_bound || f.curl_code == CURLE_COULDNT_RESOLVE_PROXY ||
         f.curl_code == CURLE_COULDNT_CONNECT || f.curl_code == CURLE_OPERATION_TIMEDOUT;
}

std::string Origin(bool from_env, const char* variable) {
  return from_env ? std::string("from ") + variable : "system default";
}

std::string RootsText(const TrustedRoots& r) {
  std::string text;
  if (!r.file.empty()) text += "file " + r.file + " (" + Origin(r.file_from_env, "SSL_CERT_FILE") + ")";
  if (!r.dirs.empty()) {
    if (!text.empty()) text += " and ";
    text += (r.dirs.find(':') == std::string::npos ? "directory " : "directories ") + r.dirs + " (" +
            Origin(r.dirs_from_env, "SSL_CERT_DIR") + ")";
  }
  return text.empty() ? "none (SSL_CERT_FILE and SSL_CERT_DIR are unset)" : text;
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool blank = u < 0x20 || u == 0x7f || c == ' ';
    if (!blank) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ExplainFailure(std::string_view text, const FailureFacts& facts) {
  std::string out = OneLine(text);
  if (IsCertificateFailure(facts.curl_code) && facts.roots != nullptr) {
    out += "; trusted roots: " + RootsText(*facts.roots);
  }
  if (IsCertificateFailure(facts.curl_code) && facts.device_wall_nanos != 0 && IsCertificateTimeFailure(out)) {
    out += "; device clock: " + UtcText(facts.device_wall_nanos);
  }
  if (!facts.proxy.empty() && !facts.proxy_answered && IsReachFailure(facts)) {
    out = "proxy " + OneLine(RedactUrl(facts.proxy)) + " unreachable: " + out;
  }
  return out;
}

}  // namespace agent::http
