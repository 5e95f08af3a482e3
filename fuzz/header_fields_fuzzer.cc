/*
 * libFuzzer entry point: each raw input, viewed as text, goes to CheckHeaderFields.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  agent::fuzz::CheckHeaderFields(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
