#pragma once

#include <string_view>

namespace agent {

// The agent's own text files (subplan files, resume records) are read line
// by line, split at line feeds. These say whether a value can be written
// into such a file and read back as it was.

// A value that can stand as the rest of a line after its key: not empty,
// and no control byte (line feed and tab included) and no DEL. Spaces are
// allowed, as an HTTP date needs them ("Wed, 21 Oct 2015 07:28:00 GMT").
bool FitsLine(std::string_view value);

// A value that can stand as one field of a line whose fields are separated
// by single spaces: what FitsLine allows, without spaces.
bool FitsField(std::string_view value);

}  // namespace agent
