/*
 * Makes the text of stopped work, "<op> <path>: stopped", and recognises it by that ending alone.
 */
#include "fs/file_work.h"

#include <string>

namespace agent {

Error StoppedError(std::string_view op, std::string_view path) {
  std::string text(op);
  return Error(text.append(" ").append(path).append(": stopped"));
}

bool IsStopped(const Error& error) { return error.message().ends_with(": stopped"); }

}  // namespace agent
