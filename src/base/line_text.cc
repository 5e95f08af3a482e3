/*
 * Decides byte by byte whether a value can be a line's value, and adds the no-space rule for a
 * field.
 */
#include "base/line_text.h"

namespace agent {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool FitsLine(std::string_view value) {
  if (value.empty()) return false;
  // Bytes from 0x80 up pass unchecked, so this does not validate UTF-8.
  for (const unsigned char c : value) {
    if (IsControl(c)) return false;
  }
  return true;
}

bool FitsField(std::string_view value) {
  return FitsLine(value) && value.find(' ') == std::string_view::npos;
}

}  // namespace agent
