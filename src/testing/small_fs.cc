/*
 * Sets up a small tmpfs for full-disk tests inside a private mount namespace. It also probes in a
 * forked child whether that is permitted, so the prober keeps its own namespace. The child tries
 * the real mount, sends any error text through a pipe and exits with 1 on failure.
 */
#include "testing/small_fs.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace agent::testing {

// 65536 bytes gives "size=65536,mode=1777".
std::string SmallTmpfsMountOptions(std::size_t bytes) {
  // mode=1777 as /tmp has it; size in bytes, rounded by the kernel to pages.
  return "size=" + std::to_string(bytes) + ",mode=1777";
}

Status MountSmallTmpfs(const std::string& dir, std::size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return SystemError("unshare", "mount namespace", errno);
  // Keep the new mount from propagating back into the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return SystemError("mount", "/ (private)", errno);
  }
  const std::string options = SmallTmpfsMountOptions(bytes);
  // nosuid and nodev keep set-user-ID files and device nodes on the tmpfs without effect.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return SystemError("mount", dir, errno);
  }
  return Ok();
}

bool MountSmallTmpfsAllowed(std::string* why) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    if (why != nullptr) *why = ErrnoText(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (why != nullptr) *why = ErrnoText(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    char tmpl[] = "/tmp/agent-smallfs-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    // Tries the same steps a test would, on a 1 MiB tmpfs over a fresh /tmp directory.
    Status mounted = dir != nullptr ? MountSmallTmpfs(dir, 1 << 20)
                                    : Status(SystemError("mkdtemp", tmpl, errno));
    int rc = 0;
    if (!mounted.ok()) {
      const std::string& text = mounted.error().message();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      rc = 1;
    } else {
      ::umount(dir);
    }
    if (dir != nullptr) ::rmdir(dir);
    ::_exit(rc);
  }
  ::close(pipe_fds[1]);
  // With the write end closed above, read returns 0 once the child has exited.
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A failure with no text from the child, such as death by a signal, gets a generic reason.
  if (!ok && why != nullptr) *why = text.empty() ? "mount check failed" : text;
  return ok;
}

}  // namespace agent::testing
