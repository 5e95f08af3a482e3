#include "ini/space.h"

#include <cstddef>

#include "base/utf8.h"

namespace agent::ini {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character that ends s and its length in bytes; a byte that does not
// end a valid sequence counts as one invalid character.
char32_t LastRune(std::string_view s, std::size_t* len) {
  std::size_t start = s.size() - 1;
  const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && IsContinuation(s[start])) --start;
  std::size_t n = 0;
  const char32_t r = utf8::Decode(s, start, &n);
  if (start + n != s.size()) {
    *len = 1;
    return utf8::kRuneError;
  }
  *len = n;
  return r;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t n = 0;
    if (!utf8::IsSpace(utf8::Decode(s, pos, &n))) break;
    pos += n;
  }
  return s.substr(pos);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = 0;
    if (!utf8::IsSpace(LastRune(s, &n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

}  // namespace agent::ini
