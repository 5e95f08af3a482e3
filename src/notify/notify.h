#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace agent::notify {

// The shortest time between two WATCHDOG=1 messages; calls in between are
// dropped, so callers may ping as often as they like.
inline constexpr std::int64_t kWatchdogIntervalNanos = 1'000'000'000;

// Sends the service manager's readiness and liveness messages: one datagram
// per message on the AF_UNIX socket named by NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Without a socket name every
// call does nothing, so the agent behaves the same outside a service.
// Failures to send are dropped: a missed message must not disturb the agent.
// Thread-safe.
class Notifier {
 public:
  // socket_name empty: disabled. A name that is neither an absolute path
  // nor "@name", or too long for a socket address, also disables it.
  // clock paces the watchdog messages; it must outlive the notifier.
  Notifier(std::string_view socket_name, Clock& clock);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool enabled() const { return addr_len_ != 0; }

  // Sends state as one datagram, e.g. "READY=1". Returns the send error.
  Status Send(std::string_view state);

  void Ready() { (void)Send("READY=1"); }
  void Stopping() { (void)Send("STOPPING=1"); }
  // "STATUS=<text>"; line breaks in text become spaces, since each line of
  // a message is a separate assignment.
  void SetStatus(std::string_view text);
  // "WATCHDOG=1", at most once per kWatchdogIntervalNanos.
  void Watchdog();

 private:
  Clock& clock_;
  std::mutex send_mutex_;  // guards socket_
  UniqueFd socket_;        // opened at the first send
  std::string name_;        // the socket as named, for error texts
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;  // bytes of addr_ in use; 0 when disabled
  // Monotonic time of the last watchdog message; kNever before the first.
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int64_t> last_watchdog_{kNever};
};

}  // namespace agent::notify
