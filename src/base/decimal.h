#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

// Plain decimal digits, at least one, nothing else, at most 2^64-1.
bool ParseDecimalUint(std::string_view text, std::uint64_t* out);

// An optional "+" or "-" and plain decimal digits, within the signed
// 64-bit range ("-0" is 0). *out is untouched on failure.
bool ParseDecimalInt(std::string_view text, std::int64_t* out);

// Room for any 64-bit integer in decimal: the 20 digits of 2^64-1, or "-"
// and the 19 digits of -2^63.
using DecimalBuffer = char[20];

// v in plain decimal digits: no padding, a "-" before a negative value.
// What the parsers above read back. The text lives in buf.
std::string_view FormatDecimalUint(std::uint64_t v, DecimalBuffer& buf);
std::string_view FormatDecimalInt(std::int64_t v, DecimalBuffer& buf);

// Appends the same text to out.
void AppendDecimalUint(std::string& out, std::uint64_t v);
void AppendDecimalInt(std::string& out, std::int64_t v);

}  // namespace agent
