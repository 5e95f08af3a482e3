#include "client/loader/resume_record.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/line_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "fs/hash.h"
#include "fs/publish.h"
#include "fs/staging_file.h"

namespace agent {
namespace {

// Version 1 named the URL; its records are not read (the staging file is
// then verified as it is, and started over when it is not the media).
constexpr std::string_view kFirstLine = "media-plan-agent resume record 2\n";
constexpr std::size_t kCheckDigits = 32;

std::string CheckOf(std::string_view body) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_sha512(), nullptr);
  return HashHex(digest).substr(0, kCheckDigits);
}

// The record as text: its lines, then a line checking them.
std::string Serialise(const ResumeRecord& r) {
  std::string body(kFirstLine);
  body.append("hash ").append(r.hash).append("\n");
  switch (r.kind) {
    case ResumeRecord::Validator::kEtag:
      body.append("etag ").append(r.validator).append("\n");
      break;
    case ResumeRecord::Validator::kLastModified:
      body.append("modified ").append(r.validator).append("\n");
      break;
    case ResumeRecord::Validator::kNone:
      body.append("none\n");
      break;
  }
  body.append("total ").append(std::to_string(r.total)).append("\n");
  return body + "check " + CheckOf(body) + "\n";
}

bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Takes the next line (without its line feed) off text; false at the end.
bool NextLine(std::string_view& text, std::string_view& line) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return true;
}

std::optional<ResumeRecord> Parse(std::string_view text) {
  const std::size_t check_at = text.rfind("check ");
  if (check_at == std::string_view::npos || text.substr(0, kFirstLine.size()) != kFirstLine) return std::nullopt;
  const std::string_view body = text.substr(0, check_at);
  if (text.substr(check_at) != "check " + CheckOf(body) + "\n") return std::nullopt;
  std::string_view rest = body.substr(kFirstLine.size());
  std::string_view hash, validator, total;
  if (!NextLine(rest, hash) || !NextLine(rest, validator) || !NextLine(rest, total) || !rest.empty()) {
    return std::nullopt;
  }
  ResumeRecord record;
  if (hash.substr(0, 5) != "hash ") return std::nullopt;
  record.hash = hash.substr(5);
  if (validator.substr(0, 5) == "etag ") {
    record.validator = validator.substr(5);
  } else if (validator.substr(0, 9) == "modified ") {
    record.kind = ResumeRecord::Validator::kLastModified;
    record.validator = validator.substr(9);
  } else if (validator == "none") {
    record.kind = ResumeRecord::Validator::kNone;
  } else {
    return std::nullopt;
  }
  if (total.substr(0, 6) != "total " || !ParseNumber(total.substr(6), record.total)) return std::nullopt;
  if (!FitsLine(record.hash)) return std::nullopt;
  if (record.kind != ResumeRecord::Validator::kNone && !FitsLine(record.validator)) return std::nullopt;
  return record;
}

bool IsStrongEtag(std::string_view etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// "bytes <first>-<last>/<total>" with a known total; nothing for any other
// form.
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const std::size_t dash = v.find('-');
  const std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange r;
  if (!ParseNumber(v.substr(0, dash), r.first) || !ParseNumber(v.substr(dash + 1, slash - dash - 1), r.last) ||
      !ParseNumber(v.substr(slash + 1), r.total)) {
    return std::nullopt;
  }
  if (r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

}  // namespace

std::string ResumeRecordPath(const std::string& staging_path) { return staging_path + ".resume"; }

std::optional<ResumeRecord> RecordFor(const std::string& hash, const http::ResponseHead& head) {
  if (head.status != 200 || !head.content_encoding.empty() || !head.content_length ||
      *head.content_length < kMinResumableBytes || !FitsLine(hash)) {
    return std::nullopt;
  }
  ResumeRecord record;
  record.hash = hash;
  record.total = *head.content_length;
  // Each value is the rest of its line, after its key and a space.
  if (IsStrongEtag(head.etag) && FitsLine(head.etag)) {
    record.validator = head.etag;
  } else if (FitsLine(head.last_modified)) {
    record.kind = ResumeRecord::Validator::kLastModified;
    record.validator = head.last_modified;
  } else {
    record.kind = ResumeRecord::Validator::kNone;
  }
  if (Serialise(record).size() > kMaxResumeRecordBytes) return std::nullopt;
  return record;
}

Status WriteResumeRecord(const std::string& staging_path, const ResumeRecord& record, RecordFlush flush) {
  const std::string path = ResumeRecordPath(staging_path);
  // The twin has a name of its own, so that one a kill left between its
  // writing and its rename is found again: it is replaced here, and goes
  // with the record (RemoveResumeRecord). Never through a link, and only
  // when it is this user's file.
  const std::string temp = path + ".tmp";
  const auto create = [&] {
    return UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  UniqueFd fd = create();
  struct stat st;
  if (!fd.valid() && errno == EEXIST && ::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid() && ::unlink(temp.c_str()) == 0) {
    fd = create();
  }
  if (!fd.valid()) return SystemError("create", path, errno);
  const auto fail = [&](Status status) {
    ::unlink(temp.c_str());
    return status;
  };
  if (Status written = WriteAll(fd.get(), Serialise(record), temp); !written) return fail(written);
  if (flush == RecordFlush::kNow && ::fsync(fd.get()) != 0) return fail(SystemError("fsync", path, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SystemError("rename", path, errno));
  return flush == RecordFlush::kNow ? FlushDirectory(DirectoryOf(path)) : Ok();
}

Status FlushResumeRecord(const std::string& staging_path) {
  const std::string path = ResumeRecordPath(staging_path);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SystemError("fsync", path, errno);
  return FlushDirectory(DirectoryOf(path));
}

std::optional<ResumeRecord> ReadResumeRecord(const std::string& staging_path) {
  const std::string path = ResumeRecordPath(staging_path);
  Result<UniqueFd> fd = OpenStagingFile(path);
  if (!fd) return std::nullopt;
  std::string text(kMaxResumeRecordBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxResumeRecordBytes) return std::nullopt;
  text.resize(got);
  return Parse(text);
}

void RemoveResumeRecord(const std::string& staging_path) {
  const std::string path = ResumeRecordPath(staging_path);
  ::unlink(path.c_str());
  // A twin a kill left before its rename, when it is this user's file.
  const std::string temp = path + ".tmp";
  struct stat st;
  if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(temp.c_str());
}

std::vector<std::pair<std::string, std::string>> ResumeHeaders(const ResumeRecord& record,
                                                                std::uint64_t offset) {
  std::vector<std::pair<std::string, std::string>> headers{{"Range", "bytes=" + std::to_string(offset) + "-"}};
  if (record.kind != ResumeRecord::Validator::kNone) headers.emplace_back("If-Range", record.validator);
  headers.emplace_back("Accept-Encoding", "identity");
  return headers;
}

bool ContinuesAt(const http::ResponseHead& head, const ResumeRecord& record, std::uint64_t offset) {
  if (head.status != 206 || !head.content_encoding.empty()) return false;
  const std::optional<ContentRange> range = ParseContentRange(head.content_range);
  if (!range || range->first != offset || range->total != record.total || range->last + 1 != record.total) {
    return false;
  }
  if (head.content_length && *head.content_length != record.total - offset) return false;
  switch (record.kind) {
    case ResumeRecord::Validator::kEtag:
      return head.etag.empty() || head.etag == record.validator;
    case ResumeRecord::Validator::kLastModified:
      return head.last_modified.empty() || head.last_modified == record.validator;
    case ResumeRecord::Validator::kNone:
      return true;
  }
  return false;
}

ResumeAnswer DecideResume(const http::ResponseHead& head, const ResumeRecord& record, std::uint64_t offset) {
  if (ContinuesAt(head, record, offset)) return ResumeAnswer::kAppend;
  return head.status == 200 ? ResumeAnswer::kStartOver : ResumeAnswer::kAskAgain;
}

}  // namespace agent
