/*
 * Parses record header times in strict RFC 3339 form with small cursor helpers. Each helper moves
 * *pos forward only when it matches. ParseHeaderTime chains them, range-checks the fields, then
 * turns the local civil time into Unix seconds by subtracting the offset.
 */
#include "model/record_header.h"

#include "model/civil.h"

namespace agent::model {
namespace {

// Reads exactly `count` digits at text[*pos] into *value.
bool Digits(std::string_view text, std::size_t* pos, std::size_t count, int* value) {
  // Subtracting instead of adding keeps the bound check free of overflow; *pos never passes
  // text.size() because every helper stays inside the text.
  if (text.size() - *pos < count) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += count;
  *value = v;
  return true;
}

bool Literal(std::string_view text, std::size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// The fraction after '.': one or more digits, the first nine kept.
bool Fraction(std::string_view text, std::size_t* pos, std::int32_t* nanos) {
  const std::size_t start = *pos;
  std::int32_t value = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    // Digits past the ninth are consumed but not added, so value stays below 10^9 and fits int32.
    if (*pos - start < 9) value = value * 10 + (text[*pos] - '0');
    ++*pos;
  }
  const std::size_t count = *pos - start;
  if (count == 0) return false;
  // Pads to nanoseconds: ".5" reads 5, then is scaled to 500000000.
  for (std::size_t i = count; i < 9; ++i) value *= 10;
  *nanos = value;
  return true;
}

bool Offset(std::string_view text, std::size_t* pos, std::int32_t* offset) {
  if (Literal(text, pos, 'Z')) {
    *offset = 0;
    return true;
  }
  if (*pos >= text.size() || (text[*pos] != '+' && text[*pos] != '-')) return false;
  const int sign = text[(*pos)++] == '-' ? -1 : 1;
  int hours = 0;
  int minutes = 0;
  // Offsets up to ±23:59 are accepted, and the sign covers both the hours and the minutes.
  if (!Digits(text, pos, 2, &hours) || !Literal(text, pos, ':') || !Digits(text, pos, 2, &minutes) ||
      hours > 23 || minutes > 59) {
    return false;
  }
  *offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

bool ParseHeaderTime(std::string_view text, HeaderTime* out) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, &pos, 4, &year) || !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &month) ||
      !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &day) || !Literal(text, &pos, 'T') ||
      !Digits(text, &pos, 2, &hour) || !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &minute) ||
      !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  std::int32_t nanos = 0;
  // A "." must be followed by at least one digit, so "00:00:00.Z" fails.
  if (Literal(text, &pos, '.') && !Fraction(text, &pos, &nanos)) return false;
  std::int32_t offset = 0;
  if (!Offset(text, &pos, &offset) || pos != text.size()) return false;
  // For 2024-05-17T09:30:15+02:00 the local value is 1715938215; subtracting 7200 gives the UTC
  // instant 1715931015.
  const std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  *out = HeaderTime{local - offset, nanos, offset};
  return true;
}

}  // namespace agent::model
