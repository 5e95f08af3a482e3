/*
 * Sends service manager notifications as datagrams. The constructor builds the sockaddr_un once.
 * Send opens the socket at first use under a mutex and retries on EINTR. Watchdog limits its own
 * rate with a compare-and-swap on the last send time.
 */
#include "notify/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace agent::notify {

Notifier::Notifier(std::string_view socket_name, Clock& clock) : clock_(clock) {
  const bool abstract = !socket_name.empty() && socket_name.front() == '@';
  const bool path = !socket_name.empty() && socket_name.front() == '/';
  // An abstract name has no terminating NUL; a path needs room for one.
  const std::size_t room = sizeof(addr_.sun_path) - (path ? 1 : 0);
  // A lone "@" or "/" fails the size check, since it names nothing.
  if ((!abstract && !path) || socket_name.size() > room || socket_name.size() < 2) return;
  name_ = socket_name;
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, socket_name.data(), socket_name.size());
  // The leading "@" becomes NUL, which marks an abstract address; addr_len_ then counts just the
  // name bytes, with no terminator.
  if (abstract) addr_.sun_path[0] = '\0';
  addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size() +
                                     (path ? 1 : 0));
}

Status Notifier::Send(std::string_view state) {
  if (!enabled()) return Ok();
  std::lock_guard lock(send_mutex_);
  if (!socket_.valid()) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) return SystemError("socket", name_, errno);
  }
  ssize_t sent;
  do {
    sent = ::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
  } while (sent < 0 && errno == EINTR);
  // The error names the socket as given, with its "@", not the NUL-led address.
  if (sent < 0) return SystemError("send", name_, errno);
  return Ok();
}

void Notifier::SetStatus(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text);
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  (void)Send(message);
}

void Notifier::Watchdog() {
  if (!enabled()) return;
  const std::int64_t now = clock_.MonotonicNanos();
  std::int64_t last = last_watchdog_.load(std::memory_order_relaxed);
  // Claiming the slot first keeps two threads from both sending.
  do {
    // A failed exchange reloads last, so the interval is checked again against the time another
    // thread just stored.
    if (last != kNever && now - last < kWatchdogIntervalNanos) return;
  } while (!last_watchdog_.compare_exchange_weak(last, now, std::memory_order_relaxed));
  (void)Send("WATCHDOG=1");
}

}  // namespace agent::notify
