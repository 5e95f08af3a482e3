/*
 * Starts test servers as child processes and talks to them through files. Spawn forks and execs
 * each program with its stdio redirected. Readiness comes either from a TCP connect to the chosen
 * port (nginx) or from a first "key=port" line on the child's stdout pipe (the Python servers).
 * Each server object owns a ChildProcess that kills and reaps its child when destroyed, also on a
 * failed start. Tests then read what the servers record in their work directory and steer the
 * scripted server through files replaced by a single rename.
 */
#include "testing/https_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"

namespace agent::testing {
namespace {

// Bounds server startup, the ready line and how long AccessLog waits for lines.
constexpr auto kStartBound = std::chrono::seconds(30);
const std::string kServersDir = std::string(AGENT_SOURCE_DIR) + "/tests/servers";

// Debian's interpreter when present: version managers put slow wrapper
// scripts ahead of it in PATH.
std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A missing or unreadable file yields an empty string, which the counter readers below turn into
// 0.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts argv[0] (searched in PATH) with stdout on a pipe (returned through
// stdout_fd when not null, else /dev/null) and stderr appended to
// stderr_path.
Result<ChildProcess> Spawn(const std::vector<std::string>& args, const std::string& stderr_path,
                           UniqueFd* stdout_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe out of other children; dup2 gives the child descriptors without that
  // flag, so its stdout survives exec.
  if (stdout_fd && pipe2(pipe_fds, O_CLOEXEC) != 0) return SystemError("pipe", args[0], errno);
  // When stdout_fd is null both ends stay -1. The parent's write end closes when Spawn returns, so
  // the reader sees end of file once the child exits.
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  UniqueFd err(open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!err.valid()) return SystemError("open", stderr_path, errno);
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_t pid = fork();
  if (pid < 0) return SystemError("fork", args[0], errno);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(null_fd.get(), 0);
    dup2(stdout_fd ? write_end.get() : null_fd.get(), 1);
    dup2(err.get(), 2);
    // _exit keeps a child whose exec failed from running the parent's atexit handlers or flushing
    // its stdio buffers.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (stdout_fd) *stdout_fd = std::move(read_end);
  return ChildProcess(pid);
}

// Reads the first line the child prints, waiting at most kStartBound.
Result<std::string> ReadReadyLine(int fd, const std::string& what, const std::string& stderr_path) {
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // The time left is recomputed on each pass, so interrupted or empty polls never stretch the
    // overall bound.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(what + " did not report ready in time");
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("poll", what, errno);
    if (n == 0) continue;
    char buf[256];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed stdout, normally by exiting, so its stderr goes into the
    // error.
    if (got <= 0) return Error(what + " exited before ready: " + ReadAll(stderr_path));
    line.append(buf, static_cast<size_t>(got));
  }
  // Bytes after the first newline are dropped.
  return line.substr(0, line.find('\n'));
}

// The number after "<key>=" in a ready line, or 0.
int PortField(const std::string& line, const std::string& key) {
  auto pos = line.find(key + "=");
  if (pos == std::string::npos) return 0;
  // Example: in "https=4443 http=4080", key "http" does not match inside "https=", because 's'
  // follows there. atoi gives 4080, or 0 when no digits follow.
  return std::atoi(line.c_str() + pos + key.size() + 1);
}

bool CanConnect(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A port free on both 127.0.0.1 and ::1 at the time of the call.
Result<int> FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd v4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a4;
    // Port 0 lets the kernel choose a free IPv4 port, and getsockname reads back which one.
    if (bind(v4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        getsockname(v4.get(), reinterpret_cast<sockaddr*>(&a4), &len) != 0) {
      return SystemError("bind", "127.0.0.1", errno);
    }
    UniqueFd v6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // IPV6_V6ONLY limits this socket to IPv6, so the bind only tests whether ::1 has the same port
    // free.
    setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = a4.sin_port;
    // If ::1 already has it, another port is tried, up to 50 times. Both sockets close on return,
    // so the port is reported free but not held.
    if (bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
      return static_cast<int>(ntohs(a4.sin_port));
    }
  }
  return Error("no port free on both 127.0.0.1 and ::1");
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // Moving past the inserted text stops a replacement that contains from from being matched again:
  // "@" to "@@" in "a@b" gives "a@@b".
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

bool IEquals(std::string_view a, std::string_view b) {
  // Checking the sizes first lets strncasecmp compare exactly that many bytes without needing
  // terminators.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<TestPki> MakeTestPki(const std::string& dir) {
  const std::string log = dir + "/make_certs.log";
  auto child = Spawn({"sh", kServersDir + "/make_certs.sh", dir, kTestHostName}, log, nullptr);
  if (!child.ok()) return child.error();
  int status = child->Wait();
  // A death by signal and a nonzero exit both count as failure, with the script's log in the
  // message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("make_certs.sh failed: " + ReadAll(log));
  }
  return TestPki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, because getenv's pointer need not survive the change.
  if (const char* old = getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void ClearProxyEnvironment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Any child held before is killed and reaped first, so it is not left behind.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(); }

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // Retries only on EINTR. pid_ is cleared whatever waitpid returned, so the destructor never
  // signals a reaped pid that may have been reused.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  // WNOHANG returns 0 while the child runs; any result other than its pid counts as still running.
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught, so the blocking waitpid returns promptly and leaves no zombie.
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Result<std::unique_ptr<NginxServer>> NginxServer::Start(const TestPki& pki, const std::string& root,
                                                        const std::string& work_dir) {
  std::string conf_template = ReadAll(kServersDir + "/nginx.conf.in");
  if (conf_template.empty()) return Error("cannot read " + kServersDir + "/nginx.conf.in");
  // Another process may take the chosen port before nginx binds it; then
  // nginx exits and a new port is tried.
  std::string last_error;
  // Up to five ports are tried. A failure of the port search or of Spawn ends the loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePortPair();
    if (!port.ok()) return port.error();
    std::string conf = conf_template;
    ReplaceAll(conf, "@PORT@", std::to_string(*port));
    ReplaceAll(conf, "@ROOT@", root);
    ReplaceAll(conf, "@WORK@", work_dir);
    ReplaceAll(conf, "@CERT@", pki.cert_file);
    ReplaceAll(conf, "@KEY@", pki.key_file);
    const std::string conf_path = work_dir + "/nginx.conf";
    std::ofstream(conf_path, std::ios::trunc) << conf;
    const std::string err_path = work_dir + "/stderr.log";
    auto child =
        Spawn({"/usr/sbin/nginx", "-p", work_dir, "-c", conf_path, "-e", work_dir + "/error.log"},
              err_path, nullptr);
    if (!child.ok()) return child.error();
    // The object owns the child from here, so a retry or an early return destroys it and kills
    // that nginx.
    std::unique_ptr<NginxServer> server(new NginxServer());
    server->process_ = std::move(*child);
    server->port_ = *port;
    server->work_dir_ = work_dir;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CanConnect(*port)) return server;
      // An nginx that exits before accepting, for example after losing the port, leads to another
      // attempt. One still running at the deadline ends Start with an error.
      if (!server->process_.Running()) {
        exited = true;
        break;
      }
      poll(nullptr, 0, 20);  // between connection attempts
    }
    last_error = ReadAll(err_path) + ReadAll(work_dir + "/error.log");
    if (!exited) return Error("nginx did not accept connections in time: " + last_error);
  }
  return Error("nginx did not start: " + last_error);
}

std::string NginxServer::Url(std::string_view path, std::string_view host) const {
  // host is inserted as given, so an IPv6 address needs its brackets, as in "[::1]".
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> NginxServer::AccessLog(size_t at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  for (;;) {
    auto lines = ReadLines(work_dir_ + "/access.log");
    // Rereads the whole file every 5 ms. at_least 0 returns at once.
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return lines;
    poll(nullptr, 0, 5);  // between looks at the file
  }
}

int RecordedRequest::Count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += IEquals(k, name) ? 1 : 0;
  return n;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(const TestPki& pki,
                                                              const std::string& work_dir) {
  const std::string err_path = work_dir + "/scripted_server.stderr";
  UniqueFd out;
  auto child = Spawn({Python(), kServersDir + "/scripted_server.py", "--cert", pki.cert_file,
                      "--key", pki.key_file, "--state-dir", work_dir},
                     err_path, &out);
  if (!child.ok()) return child.error();
  std::unique_ptr<ScriptedServer> server(new ScriptedServer());
  server->process_ = std::move(*child);
  server->work_dir_ = work_dir;
  auto line = ReadReadyLine(out.get(), "scripted server", err_path);
  // If the ready line fails, the server object is destroyed here, which kills the child.
  if (!line.ok()) return line.error();
  server->https_port_ = PortField(*line, "https");
  server->http_port_ = PortField(*line, "http");
  server->mute_port_ = PortField(*line, "mute");
  server->blackhole_port_ = PortField(*line, "blackhole");
  // Only the https and blackhole ports are required; a missing http or mute field leaves that port
  // 0.
  if (server->https_port_ == 0 || server->blackhole_port_ == 0) {
    return Error("scripted server printed an unexpected ready line: " + *line);
  }
  return server;
}

std::string ScriptedServer::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(https_port_) + std::string(path);
}

std::string ScriptedServer::HttpUrl(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(http_port_) + std::string(path);
}

int ScriptedServer::TlsConnections() const {
  return std::atoi(ReadAll(work_dir_ + "/connections").c_str());
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::vector<RecordedRequest> out;
  bool in_request = false;
  // requests.log holds blocks separated by blank lines: a request line, then one "Name: value"
  // line per field.
  for (const std::string& line : ReadLines(work_dir_ + "/requests.log")) {
    if (line.empty()) {
      in_request = false;
    } else if (!in_request) {
      out.push_back(RecordedRequest{line, {}});
      in_request = true;
    } else {
      auto colon = line.find(": ");
      // A line without ": " becomes a field name with an empty value.
      if (colon == std::string::npos) colon = line.size();
      out.back().headers.emplace_back(line.substr(0, colon),
                                      colon < line.size() ? line.substr(colon + 2) : "");
    }
  }
  return out;
}

// Written whole under a temporary name and renamed, so the server never
// reads a partial file.
static void WriteAtomically(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // The temporary file sits in the same directory, so rename replaces the target in one step.
  std::rename(tmp.c_str(), path.c_str());
}

void ScriptedServer::WriteDocument(const std::string& name, std::string_view content) const {
  WriteAtomically(work_dir_ + "/docs/" + name, content);
}

void ScriptedServer::StallNextHandshakes(int n) const {
  WriteAtomically(work_dir_ + "/stall-handshakes", std::to_string(n) + "\n");
}

std::uint64_t ScriptedServer::BodyBytesSent(const std::string& name) const {
  return std::strtoull(ReadAll(work_dir_ + "/sent/" + name).c_str(), nullptr, 10);
}

std::uint64_t ScriptedServer::BodyBytesSentBy(const std::string& name, double unix_seconds) const {
  std::istringstream log(ReadAll(work_dir_ + "/sent-log/" + name));
  std::uint64_t by = 0;
  double when = 0;
  std::uint64_t total = 0;
  while (log >> when >> total && when <= unix_seconds) by = total;
  return by;
}

void ScriptedServer::AnswerDocumentsWith(int status) const {
  const std::string path = work_dir_ + "/document-status";
  // Status 0 removes the file instead of writing it.
  if (status == 0) {
    ::unlink(path.c_str());
  } else {
    WriteAtomically(path, std::to_string(status) + "\n");
  }
}

Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(const std::string& work_dir) {
  const std::string err_path = work_dir + "/connect_proxy.stderr";
  UniqueFd out;
  auto child =
      Spawn({Python(), kServersDir + "/connect_proxy.py", "--state-dir", work_dir}, err_path, &out);
  if (!child.ok()) return child.error();
  std::unique_ptr<ForwardProxy> proxy(new ForwardProxy());
  proxy->process_ = std::move(*child);
  proxy->work_dir_ = work_dir;
  auto line = ReadReadyLine(out.get(), "forward proxy", err_path);
  if (!line.ok()) return line.error();
  proxy->port_ = PortField(*line, "port");
  // The proxy's ready line must carry a nonzero port field.
  if (proxy->port_ == 0) return Error("forward proxy printed an unexpected ready line: " + *line);
  return proxy;
}

std::string ForwardProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ForwardProxy::Log() const { return ReadLines(work_dir_ + "/proxy.log"); }

}  // namespace agent::testing
