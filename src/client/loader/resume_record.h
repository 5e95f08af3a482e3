#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/client.h"

namespace agent {

// Downloads smaller than this get no resume record: starting them over
// costs less than the flushes a record takes.
inline constexpr std::uint64_t kMinResumableBytes = std::uint64_t{1} << 20;

// The longest resume record read or written; a URL that makes it longer
// gives no record (its download starts over when it breaks).
inline constexpr std::size_t kMaxResumeRecordBytes = std::size_t{64} << 10;

// What a broken media download needs to go on after a restart: the URL the
// bytes came from, the validator of the response that began the file, and
// the whole body's size. Kept in a small file beside the staging file.
struct ResumeRecord {
  enum class Validator { kEtag, kLastModified };

  std::string url;
  Validator kind = Validator::kEtag;
  std::string validator;  // the strong ETag as sent (quotes kept), or the Last-Modified text
  std::uint64_t total = 0;
};

// The record's path: the staging file's path and ".resume".
std::string ResumeRecordPath(const std::string& staging_path);

// The record that the answer to a plain GET of url allows: a 200 whose body
// is sent as it is (no content encoding), whose length is known and at
// least kMinResumableBytes, and that carries a strong ETag or else a
// Last-Modified. Nothing otherwise: such a download starts over when it
// breaks.
std::optional<ResumeRecord> RecordFor(const std::string& url, const http::ResponseHead& head);

// Writes the record of the staging file at staging_path so that it
// survives a power cut before this returns: a new file of a name nobody can
// guess is written, flushed and renamed onto the record's path, and the
// directory is flushed. Fails with the step's file system error.
Status WriteResumeRecord(const std::string& staging_path, const ResumeRecord& record);

// The record beside the staging file at staging_path, when one is there
// that is whole, the agent's own (a regular file of this user with no other
// name, not reached through a link) and for url. Nothing otherwise, for
// whatever reason: the staging file is then handled as one without record.
std::optional<ResumeRecord> ReadResumeRecord(const std::string& staging_path, const std::string& url);

// Removes the record beside staging_path, if any; a failure changes nothing
// that matters (a stale record is never used for another URL, and the next
// download of the same URL replaces it).
void RemoveResumeRecord(const std::string& staging_path);

// The request header fields that ask for the rest of a file that holds
// offset bytes: "Range: bytes=<offset>-" and "If-Range: <validator>", and
// the body sent as it is.
std::vector<std::pair<std::string, std::string>> ResumeHeaders(const ResumeRecord& record,
                                                                std::uint64_t offset);

// True when head answers a resumed request with the rest of the same file:
// a 206 without content encoding whose Content-Range starts at offset, ends
// at the last byte and carries the record's total, and whose validator, if
// it sends the same kind, is the record's.
bool ContinuesAt(const http::ResponseHead& head, const ResumeRecord& record, std::uint64_t offset);

// What to do with the answer to a request for the rest of a file that
// holds offset bytes: append it (it continues the file: ContinuesAt), start
// the file over with it (a 200: the whole body), or keep nothing of it and
// ask for the whole file again (anything else).
enum class ResumeAnswer { kAppend, kStartOver, kAskAgain };
ResumeAnswer DecideResume(const http::ResponseHead& head, const ResumeRecord& record, std::uint64_t offset);

}  // namespace agent
