#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace agent::testing {

// A child process with its standard output and standard error captured,
// for black-box tests of the real binary. The child starts with default
// signal dispositions and an empty signal mask, whatever the test process
// has. Killed (SIGKILL) and reaped when destroyed if still running.
class Subprocess {
 public:
  // argv[0] is the program's path. env adds to or replaces variables of the
  // test's own environment; a value of "\x01unset" removes the variable.
  Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  int pid() const { return pid_; }
  void Signal(int signo);

  // Waits until standard output holds text (counting from the start), at
  // most bound. True when it appeared.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds bound = std::chrono::minutes(3));
  // Waits until done, given standard output so far, returns true, at most
  // bound. done is called again whenever more output arrives, and once more
  // when the process's output has ended. True when done said so.
  bool WaitUntilStdout(const std::function<bool(std::string_view)>& done,
                       std::chrono::milliseconds bound = std::chrono::minutes(3));
  // Waits for the process to end, at most bound. Returns its exit status, or
  // 128 + the signal that ended it, or -1 when the bound ran out.
  int Wait(std::chrono::milliseconds bound = std::chrono::minutes(3));

  std::string Stdout();
  std::string Stderr();

 private:
  void Pump(int fd, std::string* sink);

  int pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;  // standard output reached its end
  std::thread out_thread_;
  std::thread err_thread_;
};

// Runs body in a forked child of the test process and returns the text it
// returned there: for what must happen in a process of its own (another
// user's rights, a seccomp filter). The child ends with _exit after body;
// "fork failed" or "pipe failed" when it could not start.
std::string RunInChild(const std::function<std::string()>& body);

// The agent binary under test: $AGENT_BUILD_DIR/src/cmd/client/agent.
std::string AgentBinary();

}  // namespace agent::testing
