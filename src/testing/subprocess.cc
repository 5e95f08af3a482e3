/*
 * Starts a child with posix_spawn and has two threads read its output and error through pipes into
 * strings guarded by one mutex. Each pump notifies a condition variable that the stdout waits
 * sleep on. Wait reaps the child, records status_ and joins the pumps so the strings are complete.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace agent::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env) {
  // A map merges the variables, so a name given in env replaces the inherited one and the block
  // comes out sorted by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) {
    if (v == "\x01unset") {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC closes the originals at exec, while the dup2 copies on descriptors 1 and 2 stay open
  // in the child.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argp[0] is used as a path with no PATH search; on failure pid_ is -1 and the pumps just see
  // end of file.
  if (posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed above, so each pump ends once every copy of its write end is
  // closed, normally when the child exits.
  out_thread_ = std::thread(&Subprocess::Pump, this, out[0], &out_);
  err_thread_ = std::thread(&Subprocess::Pump, this, err[0], &err_);
}

Subprocess::~Subprocess() {
  // Only a child not yet reaped is killed; after reaping, its pid may belong to another process.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Subprocess::Pump(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  // Only standard output's end is recorded, for WaitUntilStdout's last check.
  if (sink == &out_) {
    std::lock_guard<std::mutex> lock(mu_);
    out_closed_ = true;
    cv_.notify_all();
  }
}

void Subprocess::Signal(int signo) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, signo);
}

bool Subprocess::WaitForStdout(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // Searches all output from the start, so text that arrived before the call also counts.
  return cv_.wait_for(lock, bound, [&] { return out_.find(text) != std::string::npos; });
}

bool Subprocess::WaitUntilStdout(const std::function<bool(std::string_view)>& done,
                                 std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // Wakes on end of output too, then asks done once more: output that ends without done saying
  // true gives false.
  return cv_.wait_for(lock, bound, [&] { return done(out_) || out_closed_; }) && done(out_);
}

int Subprocess::Wait(std::chrono::milliseconds bound) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  // A pidfd becomes readable when the child exits, giving poll a bound; if pidfd_open fails,
  // waitpid below blocks without one.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    ::close(pidfd);
    if (ready <= 0) return -1;
  }
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) return -1;
  // A signal gives 128 plus its number: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // The pipes close when the child is gone; collect the rest of the output.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return status_;
}

std::string Subprocess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Subprocess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string RunInChild(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "fork failed";
  }
  // The child hands back body's text through the pipe and leaves with _exit, so no exit handlers
  // run there.
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

std::string AgentBinary() {
  const char* dir = std::getenv("AGENT_BUILD_DIR");
  // Without AGENT_BUILD_DIR this is ./src/cmd/client/agent, relative to the working directory.
  return std::string(dir ? dir : ".") + "/src/cmd/client/agent";
}

}  // namespace agent::testing
