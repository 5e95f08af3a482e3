/*
 * Builds and writes one text line per event: time, level and msg, then key=value attributes. Write
 * reads the clock, or a test time source, and formats into a per-thread buffer. Only then does it
 * take a process-wide mutex for the write itself, so threads format in parallel while their lines
 * never interleave. Text is written bare unless NeedsQuoting finds a reason to quote it, in which
 * case AppendQuoted escapes it. PlainPrint either forwards into Log once Install has run, or
 * writes a date-prefixed line to its own descriptor. Settings are atomics, so any thread may
 * change them.
 */
#include "log/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/decimal.h"
#include "base/utc_offset.h"
#include "base/utf8.h"

namespace agent::log {
namespace {

// The Level is stored as its int value so it fits in an atomic. Relaxed loads suffice because only
// the value itself is read.
std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};
std::atomic<int> g_out_fd{STDOUT_FILENO};
std::atomic<int> g_plain_fd{STDERR_FILENO};
std::atomic<bool> g_installed{false};
// The real clock is used when this is null. It is atomic so a test can swap it while other threads
// log.
std::atomic<std::int64_t (*)()> g_time_source{nullptr};
// Guards only the write call; formatting happens before the lock is taken.
std::mutex g_write_mu;

constexpr char kHex[] = "0123456789abcdef";

// Returns nanoseconds since the epoch in a signed 64-bit count.
std::int64_t NowNanos() {
  if (auto* source = g_time_source.load(std::memory_order_relaxed)) return source();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Rounds toward negative infinity, whereas C++ '/' truncates toward zero. FloorDiv(-1, 1000000000)
// is -1, not 0, so an instant just before the epoch lands in 1969.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The local zone's offset from UTC, in seconds, at the given instant.
int LocalOffset(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  // If the conversion fails, the offset falls back to 0 and the time is shown as UTC with Z.
  // tm_gmtoff holds seconds east of UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// Proleptic Gregorian calendar date of a day count since 1970-01-01.
Civil CivilFromSeconds(std::int64_t seconds) {
  // Splits the count into whole days and seconds into the day. Flooring keeps rem in 0..86399 for
  // negative inputs too.
  const std::int64_t days = FloorDiv(seconds, 86400);
  const std::int64_t rem = seconds - days * 86400;
  // Counts days from 0000-03-01 instead, so each year starts in March and a leap day falls at the
  // end of its year.
  const std::int64_t z = days + 719468;
  // era counts whole 400-year cycles of 146097 days, and doe is the day within the cycle,
  // 0..146096.
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // yoe is the year within the cycle, 0..399. The correction terms take out the leap days before
  // doe, so a plain division by 365 gives the year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month counted from March, 0..11. (153 * mp + 2) / 5 is the day of the year on which
  // that month starts.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February come at the end of the March-based year, so they belong to the next civil
  // year, hence the +1.
  return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day,
               static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

// v in decimal, zero-padded to width digits.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  // Negates in unsigned arithmetic, so the magnitude of INT64_MIN, which does not fit in int64,
  // still prints.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = ~u + 1;
  }
  // Digits are stored least significant first, padded to width, then pushed in reverse. For
  // example, 7 at width 2 gives "07".
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

// "YYYY<sep>MM<sep>DD<between>hh:mm:ss".
void AppendCivil(std::string& out, const Civil& c, char date_sep, char between) {
  AppendDigits(out, c.year, 4);
  out.push_back(date_sep);
  AppendDigits(out, c.month, 2);
  out.push_back(date_sep);
  AppendDigits(out, c.day, 2);
  out.push_back(between);
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
}

// offset is added to the seconds before the calendar split. The fields therefore show local clock
// time, while the suffix states the offset.
void AppendTime(std::string& out, std::int64_t wall_nanos, int offset) {
  const std::int64_t secs = FloorDiv(wall_nanos, 1'000'000'000);
  // The nanoseconds into the second, taken as a remainder: secs * 10^9
  // overflows for times before 1677.
  std::int64_t into_second = wall_nanos % 1'000'000'000;
  // C++ % keeps the sign of the dividend. Adding 10^9 brings a negative remainder into range, so
  // -1 ns reads as .999 of the previous second.
  if (into_second < 0) into_second += 1'000'000'000;
  // Truncated, never rounded: 999.9 ms stays .999, and the second never rolls over.
  const std::int64_t millis = into_second / 1'000'000;
  AppendCivil(out, CivilFromSeconds(secs + offset), '-', 'T');
  out.push_back('.');
  AppendDigits(out, millis, 3);
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Any nonzero offset, even one under a minute, gets a signed suffix rather than Z.
  AppendUtcOffset(out, offset, true);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an arbitrary int.
  return "INFO";
}

// Empty text is quoted so a value is still visible after the '='. ASCII is checked byte by byte;
// other bytes are decoded as UTF-8. A decoding error, a space rune or an unprintable rune forces
// quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Backslash and DEL are not listed here, so on their own they stay bare.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t r = utf8::Decode(s, i, &len);
    if (r == utf8::kRuneError || utf8::IsSpace(r) || !utf8::IsPrint(r)) return true;
    i += len;
  }
  return false;
}

// Writes all of line to fd; a failure is dropped, as nobody could be told.
void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Names for signals 0..64 are built once, on first use, from strsignal and lower-cased. A null
// result becomes "signal N".
const std::array<std::string, 65>& SignalNames() {
  static const std::array<std::string, 65> names = [] {
    std::array<std::string, 65> all;
    for (int i = 0; i < 65; ++i) {
      const char* text = strsignal(i);
      std::string name = text ? text : "signal " + std::to_string(i);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      all[static_cast<std::size_t>(i)] = std::move(name);
    }
    return all;
  }();
  return names;
}

// Each thread reuses its own buffer, cleared on every call, so formatting takes no lock and keeps
// its allocated storage between events.
std::string& LineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

Value::Value(Signal signal) : kind_(Kind::kText) {
  // Numbers outside 0..64 become "unknown signal" instead of indexing past the table. text_ views
  // a table entry that lives for the whole program.
  if (signal.number >= 0 && signal.number < 65) {
    text_ = SignalNames()[static_cast<std::size_t>(signal.number)];
  } else {
    text_ = "unknown signal";
  }
}

void SetThreshold(Level level) {
  g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level Threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out.append("\\\""); continue;
        case '\\': out.append("\\\\"); continue;
        case '\a': out.append("\\a"); continue;
        case '\b': out.append("\\b"); continue;
        case '\f': out.append("\\f"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\v': out.append("\\v"); continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7F) {
        out.append("\\x");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    std::size_t len = 0;
    const char32_t r = utf8::Decode(s, i, &len);
    // A length of 1 marks a single undecodable byte. A rune error with a longer length is a
    // genuine U+FFFD, which prints and is kept as is.
    if (r == utf8::kRuneError && len == 1) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (utf8::IsPrint(r)) {
      out.append(s.substr(i, len));
    } else if (r <= 0xFFFF) {
      out.append("\\u");
      // The shifts take four hex digits, most significant first.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
    i += len;
  }
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Below one second the unit is ns, µs or ms. From one second on, hours appear only when nonzero,
// and minutes appear whenever hours do, which gives 1h0m0s.
void AppendDuration(std::string& out, std::int64_t nanos) {
  if (nanos == 0) {
    out.append("0s");
    return;
  }
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN becomes 9223372036854775808
  // without overflow.
  std::uint64_t u = nanos < 0 ? ~static_cast<std::uint64_t>(nanos) + 1 : static_cast<std::uint64_t>(nanos);
  if (nanos < 0) out.push_back('-');
  // Integer part, then a fraction of `digits` digits with trailing zeros
  // (and then the point) dropped.
  auto append_frac = [&out](std::uint64_t v, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    AppendDecimalUint(out, v / scale);
    std::uint64_t frac = v % scale;
    if (frac == 0) return;
    char buf[16];
    int n = digits;
    // Trailing zeros are stripped first, shrinking n. For 2500000 ns with 6 digits: the integer
    // part is 2, frac is 500000, then 5 with n = 1, giving "2.5".
    while (frac % 10 == 0) {
      frac /= 10;
      --n;
    }
    for (int i = n - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.push_back('.');
    out.append(buf, static_cast<std::size_t>(n));
  };
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      AppendDecimalUint(out, u);
      out.append("ns");
    } else if (u < 1'000'000) {
      append_frac(u, 3);
      out.append("\xC2\xB5s");
    } else {
      append_frac(u, 6);
      out.append("ms");
    }
    return;
  }
  // Hours are not folded into days, so large durations show many hours.
  const std::uint64_t total_secs = u / 1'000'000'000;
  const std::uint64_t hours = total_secs / 3600;
  const std::uint64_t minutes = total_secs / 60 % 60;
  if (hours > 0) {
    AppendDecimalUint(out, hours);
    out.push_back('h');
  }
  if (hours > 0 || minutes > 0) {
    AppendDecimalUint(out, minutes);
    out.push_back('m');
  }
  // The seconds field keeps only what is below a minute, with nine fraction digits. For
  // 3661000000001 ns this leaves 1000000001, written as 1.000000001.
  append_frac(u % 60'000'000'000, 9);
  out.push_back('s');
}

void FormatLine(std::string& out, std::int64_t wall_nanos, int utc_offset_seconds, Level level,
                std::string_view msg, Attrs attrs) {
  out.append("time=");
  AppendTime(out, wall_nanos, utc_offset_seconds);
  out.append(" level=");
  out.append(LevelName(level));
  out.append(" msg=");
  AppendText(out, msg);
  for (const Attr& attr : attrs) {
    out.push_back(' ');
    AppendText(out, attr.key);
    out.push_back('=');
    const Value& v = attr.value;
    // Each kind selects how the value is written; only text can be quoted.
    switch (v.kind()) {
      case Value::Kind::kText: AppendText(out, v.text()); break;
      case Value::Kind::kInt: AppendDecimalInt(out, v.int_value()); break;
      case Value::Kind::kUint: AppendDecimalUint(out, v.uint_value()); break;
      case Value::Kind::kDuration: AppendDuration(out, v.int_value()); break;
    }
  }
  out.push_back('\n');
}

void Write(Level level, std::string_view msg, Attrs attrs) {
  const std::int64_t now = NowNanos();
  std::string& line = LineBuffer();
  // The offset is looked up for the event's own second, so it is the one in force at that instant.
  FormatLine(line, now, LocalOffset(FloorDiv(now, 1'000'000'000)), level, msg, attrs);
  // The lock covers only the write, after formatting is done.
  std::lock_guard<std::mutex> lock(g_write_mu);
  WriteAll(g_out_fd.load(std::memory_order_relaxed), line);
}

void Install() { g_installed.store(true); }
bool Installed() { return g_installed.load(); }
void UninstallForTest() { g_installed.store(false); }

void SetOutputFd(int fd) { g_out_fd.store(fd); }
void SetPlainFd(int fd) { g_plain_fd.store(fd); }
void SetTimeSourceForTest(std::int64_t (*now)()) { g_time_source.store(now); }

// After Install, the message goes through Log, so the threshold applies and one trailing line feed
// is removed. Before Install, a local "YYYY/MM/DD hh:mm:ss" prefix goes with the message to the
// plain descriptor.
void PlainPrint(std::string_view msg) {
  if (Installed()) {
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    Log(Level::kInfo, msg);
    return;
  }
  const std::int64_t now = NowNanos();
  const std::int64_t secs = FloorDiv(now, 1'000'000'000);
  std::string& line = LineBuffer();
  AppendCivil(line, CivilFromSeconds(secs + LocalOffset(secs)), '/', ' ');
  line.push_back(' ');
  line.append(msg);
  // A line feed is added only when missing, so a message that already ends in one is not doubled.
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_write_mu);
  WriteAll(g_plain_fd.load(std::memory_order_relaxed), line);
}

// Formats twice. The first vsnprintf, with a null buffer, measures the length; the string is then
// sized and filled. va_copy is needed because that first pass uses up its argument list.
void PlainPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string msg;
  if (n > 0) {
    msg.resize(static_cast<std::size_t>(n));
    // size() + 1 lets the terminating NUL land in the slot std::string keeps after its data. A
    // zero or negative length leaves msg empty.
    std::vsnprintf(msg.data(), msg.size() + 1, format, args);
  }
  va_end(args);
  PlainPrint(msg);
}

}  // namespace agent::log
