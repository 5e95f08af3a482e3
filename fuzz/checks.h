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

// A resume record file's text, read from a real file as the loader reads
// it: what it reads is what the text holds by the record format's rules
// (nothing for a text past them, or for another URL). A record made from
// the input and written reads back as it was when it fits the format (at
// and past the size bound), its file is the format's text, and the answer
// to the request that resumes it is taken (see resume_record_check.cc for
// the layout).
void CheckResumeRecord(std::string_view input);

// Response header lines, read one by one into the head the client keeps:
// each field is its last line's trimmed value (Content-Length and
// Accept-Ranges by their rules), and the record a whole answer gives and
// the partial answers taken as a resume's follow their rules, Content-Range
// by its grammar (see header_fields_check.cc for the layout).
void CheckHeaderFields(std::string_view input);

// The "window" value: parsed as its rules read it or refused with the
// rules' error text; a window formats as HH:MM-HH:MM, reads back from that,
// and holds exactly the minutes from its start up to its end.
void CheckDownloadWindow(std::string_view text);

}  // namespace agent::fuzz
