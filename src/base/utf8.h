#pragma once

#include <cstddef>
#include <string_view>

namespace agent::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence starting at s[pos]. Sets *len to the number of
// bytes taken (1 for an invalid or truncated sequence, which yields
// kRuneError). Overlong forms, surrogates and values above U+10FFFF are
// invalid. pos must be < s.size().
char32_t Decode(std::string_view s, std::size_t pos, std::size_t* len);

// Appends the UTF-8 form of r.
void Append(std::string& out, char32_t r);

// Unicode White_Space: the ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Other spaces and control or format characters are not.
bool IsPrint(char32_t r);

}  // namespace agent::utf8
