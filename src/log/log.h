#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::log {

// Severity levels; a higher value is more severe.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// A signal number, written as its lower-case name ("interrupt", "hangup").
struct Signal {
  int number;
};

// One attribute value. Text values are views: they must outlive the logging
// call only, never longer, so building a Value never allocates.
class Value {
 public:
  enum class Kind { kText, kInt, kUint, kDuration };

  Value(std::string_view text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Value(const std::string& text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Value(const char* text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Value(const agent::Error& error) : kind_(Kind::kText), text_(error.message()) {}  // NOLINT
  Value(Signal signal);  // NOLINT
  Value(std::chrono::nanoseconds d) : kind_(Kind::kDuration), int_(d.count()) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// The threshold ("logLevel"): events below it are dropped before any
// formatting. Read atomically for every event; settable from any thread.
void SetThreshold(Level level);
Level Threshold();
inline bool Enabled(Level level) {
  return static_cast<int>(level) >= static_cast<int>(Threshold());
}

// Writes one event as one line to the text logger's output. Callable from
// any thread; never fails towards the caller (a failed write is ignored).
void Write(Level level, std::string_view msg, Attrs attrs);

inline void Log(Level level, std::string_view msg, Attrs attrs = {}) {
  if (Enabled(level)) Write(level, msg, attrs);
}

// Makes the text logger the process-wide default: from now on the plain
// logger's messages become INFO events of the text logger.
void Install();
bool Installed();

// Plain logger. Before Install: "YYYY/MM/DD hh:mm:ss <msg>" on standard
// error, a line feed added unless msg ends with one. After Install: an INFO
// event whose message is msg less one trailing line feed.
void PlainPrint(std::string_view msg);
[[gnu::format(printf, 1, 2)]] void PlainPrintf(const char* format, ...);

// Where lines go; standard output unless a test redirects them.
void SetOutputFd(int fd);
// Where the plain logger writes before Install; standard error by default.
void SetPlainFd(int fd);

// Test hooks: a fixed source of wall time (nanoseconds since the epoch),
// or nullptr for the real clock; and undoing Install.
void SetTimeSourceForTest(std::int64_t (*now)());
void UninstallForTest();

// Line building, exposed for tests and benchmarks. Appends the line of one
// event, line feed included, given the event's time and the local zone's
// offset from UTC in seconds at that time.
void FormatLine(std::string& out, std::int64_t wall_nanos, int utc_offset_seconds,
                Level level, std::string_view msg, Attrs attrs);
// The text rule: appends s bare or quoted.
void AppendText(std::string& out, std::string_view s);
// The duration form: 0s, 750ns, 2.5ms, 1m30s, 1h0m0s, -1.5s.
void AppendDuration(std::string& out, std::int64_t nanos);
// %q: s in double quotes with Go-style escapes.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace agent::log

namespace agent {

inline void LogDebug(std::string_view msg, log::Attrs attrs = {}) {
  log::Log(log::Level::kDebug, msg, attrs);
}
inline void LogInfo(std::string_view msg, log::Attrs attrs = {}) {
  log::Log(log::Level::kInfo, msg, attrs);
}
inline void LogWarn(std::string_view msg, log::Attrs attrs = {}) {
  log::Log(log::Level::kWarn, msg, attrs);
}
inline void LogError(std::string_view msg, log::Attrs attrs = {}) {
  log::Log(log::Level::kError, msg, attrs);
}

}  // namespace agent
