#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reading back what the log line format and the "%q" error texts write,
// from their rules alone, so the checks do not trust the writer's code.
namespace agent::fuzz {

// Whether s is well-formed UTF-8: no stray continuation bytes, truncated
// or overlong sequences, surrogates or code points above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// Reads a quoted text starting at s[*pos] (a double quote) and decodes its
// escapes into *out: \" \\ \a \b \f \n \r \t \v, \xHH (one byte), \uHHHH
// and \UHHHHHHHH (a code point, appended as UTF-8). On success *pos is just
// past the closing quote. Fails on a missing closing quote, an unknown or
// short escape, or a raw byte that the quoting must have escaped (below
// 0x20, 0x7F, or one that is not part of valid UTF-8).
bool ReadQuoted(std::string_view s, std::size_t* pos, std::string* out);

}  // namespace agent::fuzz
