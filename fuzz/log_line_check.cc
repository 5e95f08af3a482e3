// Builds one log event from a fuzz input, formats its line and reads the
// line back by the format's own rules: fields "time=", "level=", "msg=" and
// one "key=value" per attribute, joined by single spaces and ended by one
// line feed; texts bare or double-quoted with escapes; integers in decimal;
// durations in their h/m/s, ms, µs and ns form.
//
// Input layout: bytes 0-7 the event's time (little-endian nanoseconds since
// the epoch), 8-11 the zone offset (seconds, folded into +-26 hours), 12 the
// level; the rest is split at each 0xFE byte (never part of UTF-8) into the
// message and then key and value fields. A value field that starts with
// 0x01, 0x02 or 0x03 is a signed integer, an unsigned integer or a
// duration, from its next (up to) eight bytes; any other value is text.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/checks.h"
#include "fuzz/quoted_text.h"
#include "log/log.h"

namespace agent::fuzz {
namespace {

constexpr std::size_t kHeaderSize = 13;
constexpr char kSeparator = '\xFE';
// FormatLine takes its attributes as a braced list; events of the agent
// carry at most five.
constexpr std::size_t kMaxAttrs = 6;
constexpr std::int32_t kMaxOffset = 26 * 3600;

std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < count && at + k < bytes.size(); ++k) {
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
  }
  return v;
}

struct Field {
  enum class Kind { kText, kInt, kUint, kDuration } kind = Kind::kText;
  std::string_view text;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
};

Field MakeValue(std::string_view raw) {
  Field f;
  f.text = raw;
  if (raw.empty() || raw[0] < 1 || raw[0] > 3) return f;
  const std::uint64_t bits = LittleEndian(raw, 1, 8);
  f.kind = raw[0] == 1 ? Field::Kind::kInt : raw[0] == 2 ? Field::Kind::kUint : Field::Kind::kDuration;
  f.uint_value = bits;
  f.int_value = static_cast<std::int64_t>(bits);
  return f;
}

log::Value ToValue(const Field& f) {
  switch (f.kind) {
    case Field::Kind::kInt: return log::Value(f.int_value);
    case Field::Kind::kUint: return log::Value(f.uint_value);
    case Field::Kind::kDuration: return log::Value(std::chrono::nanoseconds(f.int_value));
    case Field::Kind::kText: break;
  }
  return log::Value(f.text);
}

void Format(std::string& line, std::int64_t nanos, int offset, log::Level level,
            std::string_view msg, const std::vector<log::Attr>& a) {
  switch (a.size()) {
    case 0: log::FormatLine(line, nanos, offset, level, msg, {}); break;
    case 1: log::FormatLine(line, nanos, offset, level, msg, {a[0]}); break;
    case 2: log::FormatLine(line, nanos, offset, level, msg, {a[0], a[1]}); break;
    case 3: log::FormatLine(line, nanos, offset, level, msg, {a[0], a[1], a[2]}); break;
    case 4: log::FormatLine(line, nanos, offset, level, msg, {a[0], a[1], a[2], a[3]}); break;
    case 5: log::FormatLine(line, nanos, offset, level, msg, {a[0], a[1], a[2], a[3], a[4]}); break;
    default:
      log::FormatLine(line, nanos, offset, level, msg, {a[0], a[1], a[2], a[3], a[4], a[5]});
      break;
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads `width` decimal digits at s[*pos].
bool Digits(std::string_view s, std::size_t* pos, std::size_t width, std::int64_t* v) {
  if (s.size() - *pos < width) return false;
  *v = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const char c = s[*pos + k];
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + (c - '0');
  }
  *pos += width;
  return true;
}

bool Expect(std::string_view s, std::size_t* pos, std::string_view what) {
  if (s.substr(*pos).substr(0, what.size()) != what) return false;
  *pos += what.size();
  return true;
}

// The time field: the true local clock (instant plus the whole offset)
// truncated to the millisecond, then "Z" for an offset of exactly zero or
// the offset's whole minutes with their sign.
void CheckTime(std::string_view t, std::int64_t nanos, int offset) {
  std::size_t p = 0;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  Require(Digits(t, &p, 4, &year) && Expect(t, &p, "-") && Digits(t, &p, 2, &month) &&
              Expect(t, &p, "-") && Digits(t, &p, 2, &day) && Expect(t, &p, "T") &&
              Digits(t, &p, 2, &hour) && Expect(t, &p, ":") && Digits(t, &p, 2, &minute) &&
              Expect(t, &p, ":") && Digits(t, &p, 2, &second) && Expect(t, &p, ".") &&
              Digits(t, &p, 3, &millis),
          "time field is not YYYY-MM-DDThh:mm:ss.mmm");
  Require(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
              second < 60,
          "time field out of range");
  const std::int64_t into_second = nanos % 1'000'000'000;
  const std::int64_t secs = nanos / 1'000'000'000 - (into_second < 0 ? 1 : 0);
  const std::int64_t want_millis = (into_second < 0 ? into_second + 1'000'000'000 : into_second) / 1'000'000;
  const std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  Require(local == secs + offset, "time field is not the local clock");
  Require(millis == want_millis, "milliseconds not truncated");
  const std::string_view zone = t.substr(p);
  if (offset == 0) {
    Require(zone == "Z", "offset zero not written as Z");
    return;
  }
  const int minutes = offset / 60;
  const int magnitude = minutes < 0 ? -minutes : minutes;
  std::string want(1, minutes < 0 ? '-' : '+');
  want += static_cast<char>('0' + magnitude / 600);
  want += static_cast<char>('0' + magnitude / 60 % 10);
  want += ':';
  want += static_cast<char>('0' + magnitude % 60 / 10);
  want += static_cast<char>('0' + magnitude % 10);
  Require(zone == want, "offset not written as its whole minutes with their sign");
}

// Non-ASCII white space, which forces quoting.
bool IsNonAsciiSpace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes valid UTF-8 (the whole line was checked to be valid).
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Whether a text must be quoted, as far as can be told without a table of
// printable characters: exactly for ASCII texts, and at least these
// reasons for others.
bool MustQuote(std::string_view s, bool* exact) {
  *exact = true;
  if (s.empty()) return true;
  if (!IsValidUtf8(s)) return true;
  for (char32_t c : CodePoints(s)) {
    if (c < 0x20 || c == ' ' || c == '=' || c == '"') return true;
    if (c >= 0x80) {
      if (c == 0xFFFD || IsNonAsciiSpace(c)) return true;
      *exact = false;
    }
  }
  return false;
}

// Reads a key or text value at s[*pos]: quoted, or bare up to the next
// space, "=" or line feed. Checks the choice between the two forms.
std::string ReadText(std::string_view s, std::size_t* pos) {
  std::string text;
  if (*pos < s.size() && s[*pos] == '"') {
    Require(ReadQuoted(s, pos, &text), "malformed quoted text");
    bool exact = false;
    if (!MustQuote(text, &exact)) Require(!exact, "text quoted that needs no quoting");
    return text;
  }
  const std::size_t end = s.find_first_of(" =\n", *pos);
  text.assign(s.substr(*pos, end - *pos));
  *pos = end == std::string_view::npos ? s.size() : end;
  bool exact = false;
  Require(!MustQuote(text, &exact), "bare text that needs quoting");
  return text;
}

// Reads a bare token (time, level, numbers, durations) up to the next
// space or line feed.
std::string_view ReadBare(std::string_view s, std::size_t* pos) {
  const std::size_t end = s.find_first_of(" \n", *pos);
  const std::string_view token = s.substr(*pos, end - *pos);
  *pos = end == std::string_view::npos ? s.size() : end;
  return token;
}

// Digits of a fraction without trailing zeros, scaled to `places` digits.
bool Fraction(std::string_view digits, int places, std::uint64_t* v) {
  if (digits.empty() || digits.size() > static_cast<std::size_t>(places) || digits.back() == '0') {
    return false;
  }
  *v = 0;
  for (int k = 0; k < places; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    const char c = i < digits.size() ? digits[i] : '0';
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Leading decimal digits of *s (no sign, no leading zero unless "0"),
// removed from it.
bool Integer(std::string_view* s, std::uint64_t* v) {
  std::size_t n = 0;
  *v = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') {
    if (*v > (UINT64_MAX - 9) / 10) return false;
    *v = *v * 10 + static_cast<std::uint64_t>((*s)[n] - '0');
    ++n;
  }
  if (n == 0 || (n > 1 && (*s)[0] == '0')) return false;
  s->remove_prefix(n);
  return true;
}

// "<int>[.<frac>]" with `places` fraction digits at most.
bool Decimal(std::string_view s, int places, std::uint64_t* whole, std::uint64_t* frac) {
  if (!Integer(&s, whole)) return false;
  *frac = 0;
  if (s.empty()) return true;
  if (s[0] != '.') return false;
  return Fraction(s.substr(1), places, frac);
}

// The duration form read back to its magnitude in nanoseconds; false when
// the text is not in the one form the value must take.
bool ReadDuration(std::string_view s, bool* negative, std::uint64_t* nanos) {
  *negative = !s.empty() && s[0] == '-';
  if (*negative) s.remove_prefix(1);
  if (s == "0s") {
    *nanos = 0;
    return !*negative;
  }
  std::uint64_t whole = 0, frac = 0;
  struct Unit {
    std::string_view suffix;
    int places;
    std::uint64_t scale;
  };
  static constexpr std::array<Unit, 3> kSmall = {{{"ns", 0, 1}, {"\xC2\xB5s", 3, 1'000}, {"ms", 6, 1'000'000}}};
  for (const Unit& u : kSmall) {
    if (!s.ends_with(u.suffix)) continue;
    if (!Decimal(s.substr(0, s.size() - u.suffix.size()), u.places, &whole, &frac)) return false;
    if (whole < 1 || whole > 999) return false;  // the largest unit with an integer part >= 1
    *nanos = whole * u.scale + frac;
    return true;
  }
  if (!s.ends_with('s')) return false;
  s.remove_suffix(1);
  std::uint64_t hours = 0, minutes = 0;
  const std::size_t h = s.find('h');
  if (h != std::string_view::npos) {
    std::string_view part = s.substr(0, h);
    if (!Integer(&part, &hours) || !part.empty() || hours == 0) return false;
    s.remove_prefix(h + 1);
  }
  const std::size_t m = s.find('m');
  if (m != std::string_view::npos) {
    std::string_view part = s.substr(0, m);
    if (!Integer(&part, &minutes) || !part.empty() || minutes > 59) return false;
    if (hours == 0 && minutes == 0) return false;
    s.remove_prefix(m + 1);
  } else if (hours > 0) {
    return false;  // minutes are written whenever hours are
  }
  if (!Decimal(s, 9, &whole, &frac) || whole > 59) return false;
  if (hours == 0 && minutes == 0 && whole == 0) return false;  // below a second: small units
  *nanos = ((hours * 60 + minutes) * 60 + whole) * 1'000'000'000 + frac;
  return true;
}

std::string_view LevelName(log::Level level) {
  switch (level) {
    case log::Level::kDebug: return "DEBUG";
    case log::Level::kInfo: return "INFO";
    case log::Level::kWarn: return "WARN";
    case log::Level::kError: return "ERROR";
  }
  return "";
}

}  // namespace

void CheckLogLine(std::string_view input) {
  const auto nanos = static_cast<std::int64_t>(LittleEndian(input, 0, 8));
  const int offset = static_cast<int>(static_cast<std::int32_t>(LittleEndian(input, 8, 4)) % (kMaxOffset + 1));
  static constexpr std::array<log::Level, 4> kLevels = {log::Level::kDebug, log::Level::kInfo,
                                                        log::Level::kWarn, log::Level::kError};
  const log::Level level = kLevels[LittleEndian(input, 12, 1) % 4];

  std::vector<std::string_view> parts;
  std::string_view rest = input.size() > kHeaderSize ? input.substr(kHeaderSize) : std::string_view();
  for (;;) {
    const std::size_t sep = rest.find(kSeparator);
    parts.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  const std::string_view msg = parts[0];
  std::vector<std::string_view> keys;
  std::vector<Field> values;
  std::vector<log::Attr> attrs;
  for (std::size_t i = 1; i < parts.size() && keys.size() < kMaxAttrs; i += 2) {
    keys.push_back(parts[i]);
    values.push_back(MakeValue(i + 1 < parts.size() ? parts[i + 1] : std::string_view()));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) attrs.push_back(log::Attr{keys[i], ToValue(values[i])});

  std::string line;
  Format(line, nanos, offset, level, msg, attrs);

  Require(!line.empty() && line.back() == '\n', "line does not end with a line feed");
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    Require(static_cast<unsigned char>(line[i]) >= 0x20, "raw control byte inside the line");
  }
  Require(IsValidUtf8(line), "line is not valid UTF-8");

  const std::string_view s = line;
  std::size_t p = 0;
  Require(Expect(s, &p, "time="), "line does not start with time=");
  CheckTime(ReadBare(s, &p), nanos, offset);
  Require(Expect(s, &p, " level="), "no level field");
  Require(ReadBare(s, &p) == LevelName(level), "wrong level name");
  Require(Expect(s, &p, " msg="), "no msg field");
  Require(ReadText(s, &p) == msg, "message does not read back");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Require(Expect(s, &p, " "), "attribute not preceded by one space");
    Require(ReadText(s, &p) == keys[i], "key does not read back");
    Require(Expect(s, &p, "="), "no = after a key");
    const Field& f = values[i];
    switch (f.kind) {
      case Field::Kind::kText:
        Require(ReadText(s, &p) == f.text, "text value does not read back");
        break;
      case Field::Kind::kInt:
        Require(ReadBare(s, &p) == std::to_string(f.int_value), "signed value does not read back");
        break;
      case Field::Kind::kUint:
        Require(ReadBare(s, &p) == std::to_string(f.uint_value), "unsigned value does not read back");
        break;
      case Field::Kind::kDuration: {
        bool negative = false;
        std::uint64_t magnitude = 0;
        Require(ReadDuration(ReadBare(s, &p), &negative, &magnitude), "duration not in its form");
        const std::uint64_t want = f.int_value < 0 ? ~static_cast<std::uint64_t>(f.int_value) + 1
                                                   : static_cast<std::uint64_t>(f.int_value);
        Require(negative == (f.int_value < 0) && magnitude == want, "duration does not read back");
        break;
      }
    }
  }
  Require(p + 1 == s.size(), "trailing text after the last attribute");
}

}  // namespace agent::fuzz
