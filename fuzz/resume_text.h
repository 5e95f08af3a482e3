#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/loader/resume_record.h"

// The resume record's text as its format is written down, built and read
// here from those rules alone, so the checks do not trust the record's own
// code: the line "media-plan-agent resume record 2", then "hash <hash>",
// "etag <validator>", "modified <validator>" or "none", "total <decimal>", each
// ended by a line feed, and last "check " with the first 32 lowercase
// hexadecimal digits of the SHA-512 of all the lines before it, and a line
// feed.
namespace agent::fuzz {

// Whether v may stand on a line of the record: not empty, and no control
// byte (below 0x20, or 0x7F).
bool FitsRecordLine(std::string_view v);

// The check line's digits for the lines before it.
std::string RecordCheck(std::string_view lines);

// The whole text of record.
std::string RecordText(const ResumeRecord& record);

// The record that text holds, by the rules above: every line present and
// in its place, the total in decimal digits (one or more, leading zeros
// allowed) up to 2^64-1, the check right, hash and validator fitting a line,
// nothing after the check line, and the whole no longer than
// kMaxResumeRecordBytes. Nothing otherwise.
std::optional<ResumeRecord> ReadRecordText(std::string_view text);

}  // namespace agent::fuzz
