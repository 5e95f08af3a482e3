#pragma once

#include <string_view>

#include "http/client.h"

// Reading the header lines of a response into the fields the client keeps.
namespace agent::http {

// A header field's value without the blanks (spaces, tabs) before it and
// the blanks and line end (CR, LF) after it.
std::string_view TrimField(std::string_view v);

// Whether text begins with prefix, ASCII letters compared without case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Takes one header line, as received ("Name: value" and its line end), into
// head when its name (without case) is one of the fields head keeps; a later
// line of the same name replaces the earlier value. The name is what comes
// before the first colon, exactly: "ETag :" names no kept field. Other
// lines, and lines without a colon, leave head as it was. Content-Length
// becomes nothing unless it is 1 to 19 decimal digits; Accept-Ranges is
// true when its comma-separated list holds the token "bytes".
void TakeField(std::string_view line, ResponseHead& head);

}  // namespace agent::http
