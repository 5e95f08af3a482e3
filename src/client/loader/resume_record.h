#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/client.h"

namespace agent {

// Downloads smaller than this get no resume record: starting them over
// costs less than the flushes a record takes.
inline constexpr std::uint64_t kMinResumableBytes = std::uint64_t{1} << 20;

// The longest resume record read or written; a validator that makes it
// longer gives no record (its download starts over when it breaks).
inline constexpr std::size_t kMaxResumeRecordBytes = std::size_t{64} << 10;

// A new download's resume record is written before its first body byte
// but made durable (flushed, with its directory) only once the download has
// run this long: a download that ends sooner (any on a fast link) costs no
// flush, and a power cut before the flush costs at most that download's
// start over (the hash decides whether a joined file is the media).
inline constexpr std::chrono::nanoseconds kResumeRecordDelay = std::chrono::seconds(1);

// What a broken media download needs to go on after a restart: the media
// the bytes are of (the advert's hash: a new URL for the same media goes on
// with them), the validator of the response that began the file, if it
// sent one, and the whole body's size. Kept in a small file beside the
// staging file. Without a validator the rest is asked for with Range
// alone; the hash check at the end decides whether the joined file is the
// media, and a mismatch starts the file over.
struct ResumeRecord {
  enum class Validator { kEtag, kLastModified, kNone };

  std::string hash;
  Validator kind = Validator::kEtag;
  std::string validator;  // the strong ETag as sent (quotes kept), or the Last-Modified text; "" for kNone
  std::uint64_t total = 0;
};

// The record's path: the staging file's path and ".resume".
std::string ResumeRecordPath(const std::string& staging_path);

// The record that the answer to a plain GET of the media with this hash
// allows: a 200 whose body is sent as it is (no content encoding), whose
// length is known and at least kMinResumableBytes. Its validator is the
// strong ETag, else the Last-Modified, else none. Nothing otherwise: such a
// download starts over when it breaks.
std::optional<ResumeRecord> RecordFor(const std::string& hash, const http::ResponseHead& head);

// When a record is flushed to stable storage.
enum class RecordFlush {
  kNow,    // before WriteResumeRecord returns: it survives a power cut
  kLater,  // by FlushResumeRecord, if ever; until then a power cut may lose it
};

// Writes the record of the staging file at staging_path: its twin,
// "<record>.tmp" (created afresh, never through a link; a twin of this
// user's that a kill left is replaced), is written (and with kNow flushed)
// and renamed onto the record's path (with kNow the directory is flushed
// too). A reader never finds a partial record. Fails with the step's file
// system error.
Status WriteResumeRecord(const std::string& staging_path, const ResumeRecord& record,
                         RecordFlush flush = RecordFlush::kNow);

// Makes the record beside staging_path, written with kLater, survive a
// power cut: the record and its directory are flushed.
Status FlushResumeRecord(const std::string& staging_path);

// The record beside the staging file at staging_path, when one is there
// that is whole and the agent's own (a regular file of this user with no
// other name, not reached through a link). Nothing otherwise, for whatever
// reason: the staging file is then handled as one without record. The
// caller compares its hash with the media it is after.
std::optional<ResumeRecord> ReadResumeRecord(const std::string& staging_path);

// Removes the record beside staging_path, and a twin of it that a kill
// left, if any; a failure changes nothing
// that matters (a stale record is never used for other media, and the next
// download of the same media replaces it).
void RemoveResumeRecord(const std::string& staging_path);

// The request header fields that ask for the rest of a file that holds
// offset bytes: "Range: bytes=<offset>-", "If-Range: <validator>" when the
// record has one, and the body sent as it is.
std::vector<std::pair<std::string, std::string>> ResumeHeaders(const ResumeRecord& record,
                                                                std::uint64_t offset);

// True when head answers a resumed request with the rest of the same file:
// a 206 without content encoding whose Content-Range starts at offset, ends
// at the last byte and carries the record's total, and whose validator, if
// it sends the same kind, is the record's (any, for a record without one).
bool ContinuesAt(const http::ResponseHead& head, const ResumeRecord& record, std::uint64_t offset);

// What to do with the answer to a request for the rest of a file that
// holds offset bytes: append it (it continues the file: ContinuesAt), start
// the file over with it (a 200: the whole body), or keep nothing of it and
// ask for the whole file again (anything else).
enum class ResumeAnswer { kAppend, kStartOver, kAskAgain };
ResumeAnswer DecideResume(const http::ResponseHead& head, const ResumeRecord& record, std::uint64_t offset);

}  // namespace agent
