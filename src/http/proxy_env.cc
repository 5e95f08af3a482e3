#include "http/proxy_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace agent::http {
namespace {

std::string Getenv(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP address in network byte order, IPv4 as 4 bytes, IPv6 as 16.
struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatches(const Ip& net, int prefix_bits, const Ip& ip) {
  if (net.family != ip.family || prefix_bits < 0 || prefix_bits > net.bits()) return false;
  int full = prefix_bits / 8, rest = prefix_bits % 8;
  if (std::memcmp(net.bytes, ip.bytes, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

// Splits "name:port" (or "[v6]:port"); port is 0 when none is given. A bare
// IPv6 address has no port.
std::pair<std::string_view, int> SplitPort(std::string_view entry) {
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, 0};
  bool bracketed = entry.front() == '[';
  if (!bracketed && entry.find(':') != colon) return {entry, 0};
  if (bracketed && (colon == 0 || entry[colon - 1] != ']')) return {entry, 0};
  int port = 0;
  auto digits = entry.substr(colon + 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size()) return {entry, 0};
  return {entry.substr(0, colon), port};
}

bool EntryMatches(std::string_view entry, const std::string& host, const std::optional<Ip>& ip,
                  int port) {
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ParseIp(entry.substr(0, slash));
    int bits = -1;
    auto digits = entry.substr(slash + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    return net && ip && PrefixMatches(*net, bits, *ip);
  }
  auto [name, entry_port] = SplitPort(entry);
  if (entry_port != 0 && entry_port != port) return false;
  if (auto entry_ip = ParseIp(name)) {
    return ip && PrefixMatches(*entry_ip, entry_ip->bits(), *ip);
  }
  std::string pattern = Lower(name);
  if (pattern.starts_with("*.")) pattern.erase(0, 1);
  if (pattern.starts_with(".")) {
    return host.size() > pattern.size() && host.ends_with(pattern);
  }
  if (host == pattern) return true;
  return host.size() > pattern.size() && host.ends_with(pattern) &&
         host[host.size() - pattern.size() - 1] == '.';
}

bool Bypassed(std::string_view no_proxy, const std::string& host, int port) {
  auto ip = ParseIp(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    auto entry = Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, host, ip, port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{Getenv("HTTPS_PROXY", "https_proxy"), Getenv("HTTP_PROXY", "http_proxy"),
                  Getenv("NO_PROXY", "no_proxy")};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost") return true;
  auto ip = ParseIp(h);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->bytes, kMapped, 12) == 0) return ip->bytes[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(ip->bytes));
}

std::string ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        int port) {
  std::string proxy = Lower(scheme) == "https" ? env.https_proxy : env.http_proxy;
  proxy = std::string(Trim(proxy));
  if (proxy.empty() || IsLoopbackHost(host)) return "";
  std::string h = Lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (Bypassed(env.no_proxy, h, port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace agent::http
