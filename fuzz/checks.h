#pragma once

#include <string_view>

// The properties the fuzzers check, one function per fuzzer, shared with the
// corpus replay so every build (not only the clang fuzzing one) checks the
// inputs the fuzzers found. Each takes one raw input; a broken property
// prints what broke and aborts, which libFuzzer records as a crash.
namespace agent::fuzz {

// Prints "property broken: <what>" and aborts when condition is false.
void Require(bool condition, const char* what);

// Plan and advert list decoders: they never crash, never accept a body that
// is not well-formed JSON, and report a body's syntax error ahead of any
// member rule.
void CheckMediaplan(std::string_view body);
void CheckAdverts(std::string_view body);

// Configuration file text, read as the agent reads its file and mapped onto
// a record: it never crashes, every error text is one of the INI dialect's
// and names a line of the input, and the mapping keeps what it must keep.
void CheckIniConfig(std::string_view text);

// A log event built from the input (time, zone offset, level, message and
// attribute values; see log_line_check.cc for the layout): its line is one
// physical line of valid UTF-8 that parses back, by the line format's
// quoting and escape rules, to the same time, level, message and values.
void CheckLogLine(std::string_view input);

}  // namespace agent::fuzz
