#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "notify/notify.h"

namespace agent::testing {

// A bound AF_UNIX datagram socket standing in for the service manager.
class NotifyListener {
 public:
  // name: a path, or "@name" for the abstract namespace.
  explicit NotifyListener(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  bool bound() const { return bound_; }

  // The next datagram, or "<none>" when nothing comes within a generous bound.
  std::string Next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return "<none>";
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }

  // Every datagram up to a closing marker sent through notifier, which
  // arrives after all that was sent before it.
  std::vector<std::string> Drain(notify::Notifier& notifier) {
    EXPECT_TRUE(notifier.Send("MARK=1").ok());
    std::vector<std::string> got;
    for (std::string m = Next(); m != "MARK=1" && m != "<none>"; m = Next()) got.push_back(m);
    return got;
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace agent::testing
