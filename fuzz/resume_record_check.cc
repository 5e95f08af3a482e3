// Reads fuzz inputs as resume record files, from a real file through the
// loader's own reader, beside a reading by the record format's rules; and
// writes records made from the input and reads them back.
//
// Each input is used three ways:
// - as the record file's text, as it is;
// - as the lines of a record, followed by the check line that the rules
//   give for them, so that the fields are read and not only the check;
// - as the fields of a record to write: byte 0 holds flags (bit 0: a
//   Last-Modified validator, else an ETag; bit 5: no validator at all;
//   bit 1: stretch the validator so the text is kMaxResumeRecordBytes-2 to
//   +2 bytes long, by bits 2 to 4), bytes 1 to 8 the total
//   (little-endian), and the rest the hash and the validator, split at the
//   first 0xFE byte.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/loader/resume_record.h"
#include "fuzz/checks.h"
#include "fuzz/resume_text.h"
#include "http/client.h"

namespace agent::fuzz {
namespace {

// A directory of its own for the record of one input, on tmpfs where there
// is one (the writer flushes the record and its directory). Made afresh
// for each input and removed after it, as libFuzzer ends without running
// destructors; removing it also checks that the writer left nothing but
// the record behind.
class RecordDirectory {
 public:
  RecordDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmpdir ? tmpdir : "/tmp";
    std::string dir = base + "/agent-resume-fuzz.XXXXXX";
    Require(::mkdtemp(dir.data()) != nullptr, "mkdtemp failed");
    dir_ = dir;
    staging_ = dir + "/staging";
  }
  ~RecordDirectory() {
    ::unlink(ResumeRecordPath(staging_).c_str());
    Require(::rmdir(dir_.c_str()) == 0, "the record's directory holds more than the record");
  }
  RecordDirectory(const RecordDirectory&) = delete;
  RecordDirectory& operator=(const RecordDirectory&) = delete;

  // The staging file's path; its record is what the checks write and read.
  const std::string& staging() const { return staging_; }

  // Puts text in the record's place, as a plain file of this user.
  void Put(std::string_view text) const {
    const int fd = ::open(ResumeRecordPath(staging_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0, "cannot create the record file");
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      Require(n > 0 || errno == EINTR, "cannot write the record file");
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  // The bytes in the record's place.
  std::string Get() const {
    const int fd = ::open(ResumeRecordPath(staging_).c_str(), O_RDONLY | O_CLOEXEC);
    Require(fd >= 0, "cannot open the record file");
    std::string text;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      Require(n >= 0 || errno == EINTR, "cannot read the record file");
      if (n == 0) break;
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }

 private:
  std::string dir_;
  std::string staging_;
};

bool Same(const std::optional<ResumeRecord>& a, const std::optional<ResumeRecord>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->hash == b->hash && a->kind == b->kind && a->validator == b->validator && a->total == b->total);
}

// The loader reads text as the format's rules read it.
void CheckRead(const RecordDirectory& dir, std::string_view text) {
  dir.Put(text);
  const std::optional<ResumeRecord> want = ReadRecordText(text);
  const std::optional<ResumeRecord> got = ReadResumeRecord(dir.staging());
  Require(Same(got, want), "the record read is not what its text holds by the format's rules");
}

std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < count && at + k < bytes.size(); ++k) {
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
  }
  return v;
}

ResumeRecord RecordFrom(std::string_view input) {
  const unsigned flags = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  ResumeRecord r;
  r.kind = (flags & 1) != 0 ? ResumeRecord::Validator::kLastModified : ResumeRecord::Validator::kEtag;
  r.total = LittleEndian(input, 1, 8);
  const std::string_view fields = input.size() > 9 ? input.substr(9) : std::string_view();
  const std::size_t split = fields.find('\xFE');
  r.hash = fields.substr(0, split);
  r.validator = split == std::string_view::npos ? std::string_view() : fields.substr(split + 1);
  if ((flags & 32) != 0) {
    r.kind = ResumeRecord::Validator::kNone;
    r.validator.clear();
  } else if ((flags & 2) != 0) {
    // Up to the bound and a little past it: the validator repeated (or
    // "v") to the length that makes the text that long.
    const std::size_t target = kMaxResumeRecordBytes - 2 + ((flags >> 2) & 7) % 5;
    const std::string unit = r.validator.empty() ? "v" : r.validator;
    const std::size_t fixed = RecordText(r).size() - r.validator.size();
    std::string validator;
    while (validator.size() + fixed < target) validator += unit;
    validator.resize(target - fixed);
    r.validator = std::move(validator);
  }
  return r;
}

// What the loader asks for to go on at offset, and the answer of a server
// that does just that: the answer must be taken, and one that changes the
// validator or starts elsewhere must not.
void CheckAskAndAnswer(const ResumeRecord& r, std::uint64_t offset) {
  std::optional<std::string> range, if_range, encoding;
  for (const auto& [name, value] : ResumeHeaders(r, offset)) {
    if (name == "Range") range = value;
    if (name == "If-Range") if_range = value;
    if (name == "Accept-Encoding") encoding = value;
  }
  Require(range == "bytes=" + std::to_string(offset) + "-", "Range does not ask from the offset to the end");
  const bool validated = r.kind != ResumeRecord::Validator::kNone;
  Require(validated ? if_range == r.validator : !if_range, "If-Range is not the record's validator");
  Require(encoding == "identity", "the body is not asked for as it is");

  http::ResponseHead head;
  head.status = 206;
  head.content_range =
      "bytes " + std::to_string(offset) + "-" + std::to_string(r.total - 1) + "/" + std::to_string(r.total);
  head.content_length = r.total - offset;
  std::string& validator = r.kind == ResumeRecord::Validator::kLastModified ? head.last_modified : head.etag;
  validator = r.validator;
  Require(ContinuesAt(head, r, offset), "the answer to what was asked is not taken");
  validator += "x";
  // Without a validator of its own the record takes any: the hash decides.
  Require(ContinuesAt(head, r, offset) == !validated, "an answer with another validator is taken");
  validator = r.validator;
  if (offset + 1 < r.total) {
    Require(!ContinuesAt(head, r, offset + 1), "an answer that starts elsewhere is taken");
  }
  head.content_encoding = "gzip";
  Require(!ContinuesAt(head, r, offset), "an encoded answer is taken");
}

// A whole answer for r's media with r's length and validator gives r, when
// r's validator is usable (an ETag only when strong) and r fits its format
// (the size bound included) and is large enough; an unusable validator
// gives a record without one; else no record.
void CheckRecordFor(const ResumeRecord& r) {
  http::ResponseHead whole;
  whole.status = 200;
  whole.content_length = r.total;
  if (r.kind == ResumeRecord::Validator::kEtag) whole.etag = r.validator;
  if (r.kind == ResumeRecord::Validator::kLastModified) whole.last_modified = r.validator;
  const bool strong = r.validator.size() >= 2 && r.validator.front() == '"' && r.validator.back() == '"';
  const bool usable = FitsRecordLine(r.validator) && (r.kind != ResumeRecord::Validator::kEtag || strong);
  ResumeRecord expected = r;
  if (!usable) {
    expected.kind = ResumeRecord::Validator::kNone;
    expected.validator.clear();
  }
  const bool wanted = FitsRecordLine(r.hash) && RecordText(expected).size() <= kMaxResumeRecordBytes &&
                      r.total >= kMinResumableBytes;
  const std::optional<ResumeRecord> given = RecordFor(r.hash, whole);
  Require(Same(given, wanted ? std::optional<ResumeRecord>(expected) : std::nullopt),
          "a whole answer gives another record than its own, or one past the rules");
}

// A record written is read back as it was when it fits its format, and
// its file is the format's text.
void CheckWriteRead(const RecordDirectory& dir, std::string_view input) {
  const ResumeRecord r = RecordFrom(input);
  const std::string text = RecordText(r);
  Require(WriteResumeRecord(dir.staging(), r).ok(), "a record could not be written");
  Require(dir.Get() == text, "the file written is not the record's text");
  const bool fits = FitsRecordLine(r.hash) &&
                    (r.kind == ResumeRecord::Validator::kNone || FitsRecordLine(r.validator)) &&
                    text.size() <= kMaxResumeRecordBytes;
  const std::optional<ResumeRecord> back = ReadResumeRecord(dir.staging());
  Require(Same(back, fits ? std::optional<ResumeRecord>(r) : std::nullopt),
          "a record written is not read back as it was, or one past the rules is");
  CheckRecordFor(r);
  if (fits && r.total > 0) CheckAskAndAnswer(r, LittleEndian(input, 9, 8) % r.total);
}

}  // namespace

void CheckResumeRecord(std::string_view input) {
  const RecordDirectory dir;
  CheckRead(dir, input);
  const std::string lines(input);
  CheckRead(dir, lines + "check " + RecordCheck(lines) + "\n");
  CheckWriteRead(dir, input);
}

}  // namespace agent::fuzz
