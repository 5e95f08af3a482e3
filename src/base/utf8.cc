/*
 * Decodes and encodes UTF-8 and classifies code points. Decode checks the lead byte's range, the
 * continuation bytes and the decoded value, and any failure yields kRuneError with a length of 1.
 * Append writes the one- to four-byte form chosen by size. IsSpace matches a fixed list, and
 * IsPrint takes ASCII directly or searches kPrintable, which upper_bound needs sorted by lo.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace agent::utf8 {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "base/unicode_print_table.inc"
};

// Continuation bytes have the form 10xxxxxx.
bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

char32_t Decode(std::string_view s, std::size_t pos, std::size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  *len = 1;
  if (b0 < 0x80) return b0;
  const std::size_t left = s.size() - pos;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which are
  // overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !IsCont(at(1))) return kRuneError;
    *len = 2;
    return (char32_t{b0} & 0x1F) << 6 | (at(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !IsCont(at(1)) || !IsCont(at(2))) return kRuneError;
    const char32_t r = (char32_t{b0} & 0x0F) << 12 | char32_t{at(1) & 0x3Fu} << 6 | (at(2) & 0x3F);
    // E0 80 80 decodes to 0 and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    *len = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !IsCont(at(1)) || !IsCont(at(2)) || !IsCont(at(3))) return kRuneError;
    const char32_t r = (char32_t{b0} & 0x07) << 18 | char32_t{at(1) & 0x3Fu} << 12 |
                       char32_t{at(2) & 0x3Fu} << 6 | (at(3) & 0x3F);
    // F4 90 80 80 decodes to 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    *len = 4;
    return r;
  }
  return kRuneError;
}

// The byte count follows r's size: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // This covers U+2000 through U+200A; U+200B lies just outside.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range whose lo exceeds r, so only the range before it can contain
  // r.
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](char32_t v, const Range& g) { return v < g.lo; });
  // A value below the first range's lo leaves the result at the beginning, and so it is not
  // printable.
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

}  // namespace agent::utf8
