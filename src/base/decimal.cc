/*
 * Parses and formats 64-bit decimal integers. Both parsers go through ParseMagnitude, which reads
 * digits under an upper bound the caller gives. The signed parser strips one sign first and allows
 * one more for negatives. Formatting uses std::to_chars into the caller's DecimalBuffer, and the
 * Append forms copy that text onto a string.
 */
#include "base/decimal.h"

#include <charconv>
#include <limits>

namespace agent {
namespace {

bool ParseMagnitude(std::string_view text, std::uint64_t limit, std::uint64_t* out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit stays within limit exactly when value <= (limit-digit)/10, tested before
    // multiplying. With limit 2^64-1 and value 1844674407370955161, digit 5 passes (bound ...161)
    // and digit 6 fails (bound ...160).
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseDecimalUint(std::string_view text, std::uint64_t* out) {
  return ParseMagnitude(text, std::numeric_limits<std::uint64_t>::max(), out);
}

bool ParseDecimalInt(std::string_view text, std::int64_t* out) {
  bool negative = false;
  // A lone sign leaves empty text, which ParseMagnitude refuses. "+-1" keeps a '-', which is not a
  // digit.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  // A negative bound of 2^63 admits -9223372036854775808, whose magnitude is one above the
  // positive maximum.
  if (!ParseMagnitude(text, negative ? kMax + 1 : kMax, &magnitude)) return false;
  // Negate in unsigned arithmetic so that -2^63 needs no signed overflow.
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

std::string_view FormatDecimalUint(std::uint64_t v, DecimalBuffer& buf) {
  // 20 bytes always hold the text, so to_chars does not fail. The view points into buf and lasts
  // only as long as buf does.
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

std::string_view FormatDecimalInt(std::int64_t v, DecimalBuffer& buf) {
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

void AppendDecimalUint(std::string& out, std::uint64_t v) {
  DecimalBuffer buf;
  out.append(FormatDecimalUint(v, buf));
}

void AppendDecimalInt(std::string& out, std::int64_t v) {
  DecimalBuffer buf;
  out.append(FormatDecimalInt(v, buf));
}

}  // namespace agent
