/*
 * Checks UTF-8 well-formedness and decodes double-quoted texts by the format's rules, without the
 * writer's code. SequenceLength validates one sequence at a time. IsValidUtf8 walks a whole string
 * with it. ReadQuoted copies raw bytes through the same check and decodes escapes, using ReadHex
 * for their digits and AppendUtf8 for code points.
 */
#include "fuzz/quoted_text.h"

#include <cstdint>

namespace agent::fuzz {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text fails here rather than reading past it. Callers only
  // pass i < s.size().
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // Rejects overlong forms. For example, C0 80 decodes to 0, which is below the two-byte minimum
  // 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads `digits` lowercase hexadecimal digits at s[at].
bool ReadHex(std::string_view s, std::size_t at, int digits, std::uint32_t* value) {
  // Too few bytes left fails instead of reading beyond the text.
  if (s.size() - at < static_cast<std::size_t>(digits)) return false;
  *value = 0;
  for (int k = 0; k < digits; ++k) {
    const char c = s[at + static_cast<std::size_t>(k)];
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      // Only lowercase digits are accepted, so "\x4F" fails.
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    *value = *value << 4 | d;
  }
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool ReadQuoted(std::string_view s, std::size_t* pos, std::string* out) {
  std::size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out->clear();
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') {
      *pos = i + 1;
      return true;
    }
    // Raw control bytes and DEL are never valid inside the quotes. The writer must have escaped
    // them.
    if (b < 0x20 || b == 0x7F) return false;
    if (b != '\\') {
      const std::size_t n = SequenceLength(s, i);
      if (n == 0) return false;
      out->append(s.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    std::uint32_t v = 0;
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case 'x':
        if (!ReadHex(s, i, 2, &v)) return false;
        // One raw byte, which may be no valid UTF-8 on its own. For example, "\xff" appends the
        // byte 0xFF.
        out->push_back(static_cast<char>(v));
        i += 2;
        break;
      case 'u':
        if (!ReadHex(s, i, 4, &v)) return false;
        AppendUtf8(out, v);
        i += 4;
        break;
      case 'U':
        // Values above U+10FFFF are refused because they are not code points.
        if (!ReadHex(s, i, 8, &v) || v > 0x10FFFF) return false;
        AppendUtf8(out, v);
        i += 8;
        break;
      default: return false;
    }
  }
  // The text ended before a closing quote.
  return false;
}

}  // namespace agent::fuzz
