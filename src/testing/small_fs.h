#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace agent::testing {

// Mounts a tmpfs of `bytes` bytes over the existing directory `dir`, in a
// mount namespace of the calling process's own, so that tests can fill a
// disk without touching the machine's. The process leaves the machine's
// namespace for good: call this first in a test that runs in a process of
// its own (CTest runs each discovered case so), before any thread starts,
// since threads created earlier stay in the old namespace. Fails with an
// error naming what was refused when the process may not unshare or mount
// (no CAP_SYS_ADMIN, a container that forbids it); callers skip then.
Status MountSmallTmpfs(const std::string& dir, std::size_t bytes);

// The tmpfs mount options MountSmallTmpfs uses ("size=<bytes>,mode=1777"),
// for tests that start a real binary in a namespace of its own:
//   unshare -m sh -c 'mount -t tmpfs -o <options> tmpfs <dir> && exec "$0" "$@"' agent ...
// Check MountSmallTmpfsAllowed() first.
std::string SmallTmpfsMountOptions(std::size_t bytes);

// Whether this process may make a mount namespace and mount a tmpfs in it;
// checked once in a short-lived child, so the caller's namespace is kept.
// On false, *why (when given) says what was refused.
bool MountSmallTmpfsAllowed(std::string* why = nullptr);

}  // namespace agent::testing
