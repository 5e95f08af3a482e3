#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "client/loader/staging_writer.h"
#include "client/loader/visit.h"
#include "http/retry_after.h"
#include "log/log.h"

// The download step of a visit: one request (or two, when the answer to a
// resumed one cannot be used) streamed into the staging file.

namespace agent {

// Feeds the first size bytes of the staging file to the hasher, so that the
// digest of a resumed download covers the whole file.
bool Pass::ReadBack(int fd, std::uint64_t size, const std::string& staging) {
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadBackBytes);
  std::uint64_t at = 0;
  while (at < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBackBytes, size - at));
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failures_.Log(log::Level::kError, "Hashing failed",
                    {{"MID", visiting_->id}, {"error", SystemError("read", staging, n < 0 ? errno : EIO)}});
      return false;
    }
    hasher_.Update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

void Pass::ReportProgress(const model::Advert& ad, std::uint64_t written, std::optional<std::uint64_t> total) {
  const std::int64_t now = options_.clock.MonotonicNanos();
  if (now - last_report_ < kProgressInterval.count()) return;
  const double seconds = static_cast<double>(now - last_report_) / 1e9;
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(written - last_report_bytes_) / seconds);
  if (total) {
    LogInfo("Loading progress",
            {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}, {"total", *total}, {"rate", rate}});
  } else {
    LogInfo("Loading progress", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}, {"rate", rate}});
  }
  last_report_ = now;
  last_report_bytes_ = written;
}

// Streams the body into the staging file fd, which holds offset bytes of
// the file that record describes (none for a new download), hashing the
// bytes on the hasher's thread as they are written. A resumed download asks
// for the rest; only an answer that continues the same file is appended,
// a whole new body starts the file over, anything else is asked for again
// from the start. A new download whose answer allows it gets a resume
// record (unless may_keep is false), made durable before its body is
// written. Returns the open staging file and its digest, or the visit's
// outcome once it has been logged.
Pass::Downloaded Pass::Download(const model::Advert& ad, UniqueFd fd, const std::string& staging,
                                std::uint64_t offset, std::optional<ResumeRecord> record, bool may_keep) {
  if (offset > 0) {
    LogDebug("Loading started", {{"MID", ad.id}, {"CID", ad.campaign}, {"from", offset}});
  } else {
    LogDebug("Loading started", {{"MID", ad.id}, {"CID", ad.campaign}});
  }
  last_report_ = options_.clock.MonotonicNanos();
  last_report_bytes_ = offset;

  StagingWriter writer(fd.get(), staging, ad.url, offset, options_.staging_reserve_bytes);
  if (record) writer.Expect(record->total);
  bool streaming = hasher_.Begin();
  bool resuming = offset > 0 && record.has_value();
  bool ask_again = false;  // the answer to a resumed request cannot be used
  if (resuming) {
    if (streaming && !ReadBack(fd.get(), offset, staging)) return Downloaded{};
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      failures_.Log(log::Level::kError, "Coping failed",
                    {{"MID", ad.id}, {"CID", ad.campaign}, {"error", SystemError("seek", staging, errno)}});
      return Downloaded{};
    }
  }

  // Starts the staging file over from its first byte.
  const auto start_over = [&]() -> Status {
    RemoveResumeRecord(staging);
    if (Status emptied = writer.StartOver(); !emptied) return emptied;
    resuming = false;
    record.reset();
    streaming = hasher_.Begin();
    return Ok();
  };
  const auto head = [&](const http::ResponseHead& h) -> Status {
    if (resuming) {
      switch (DecideResume(h, *record, offset)) {
        case ResumeAnswer::kAppend:
          return Ok();
        case ResumeAnswer::kAskAgain:
          ask_again = true;
          return Error("the answer does not continue the file (status " + std::to_string(h.status) +
                       (h.content_range.empty() ? "" : ", content range " + h.content_range) + ")");
        case ResumeAnswer::kStartOver:
          if (Status over = start_over(); !over) return over;
          break;
      }
    }
    writer.Expect(h.content_encoding.empty() ? h.content_length : std::nullopt);
    record = may_keep ? RecordFor(ad.url, h) : std::nullopt;
    // Without its record the bytes are only good for this attempt.
    if (record && !WriteResumeRecord(staging, *record)) record.reset();
    return Ok();
  };
  const http::BodySink sink = [&](std::string_view chunk) -> Status {
    counts_.bytes += chunk.size();
    if (options_.bytes_received != nullptr) options_.bytes_received->fetch_add(chunk.size());
    if (Status appended = writer.Append(chunk, streaming ? &hasher_ : nullptr); !appended) return appended;
    Progress();
    ReportProgress(ad, writer.written(), writer.total());
    return Ok();
  };

  http::Request request;
  request.url = ad.url;
  // The media server gets no header fields of the agent's own, but those
  // that ask for the rest of a file.
  if (resuming) request.headers = ResumeHeaders(*record, offset);
  request.on_head = head;
  request.cancel = options_.cancel;
  request.max_bytes_per_second = options_.max_bytes_per_second ? options_.max_bytes_per_second() : 0;
  Result<http::Response> response = options_.client.Get(request, sink);
  if (ask_again && !Cancelled()) {
    // Whatever the server sent instead, nothing of it was kept: the file
    // is asked for whole.
    if (Status over = start_over(); !over) {
      failures_.Log(log::Level::kError, "Coping failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", over.error()}});
      return Downloaded{};
    }
    request.headers.clear();
    response = options_.client.Get(request, sink);
  }
  // A server that sends more than it announced may have sent anything: the
  // file starts over.
  const bool resumable = record.has_value() && !writer.overlong();
  const bool progressed = writer.grew();
  if (!response) {
    if (Cancelled()) return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
    failures_.Log(log::Level::kError, "Loading failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"URL", http::RedactUrl(ad.url)}, {"error", response.error()}});
    KeepOrDrop(ad, fd.get(), staging, resumable, progressed);
    return Downloaded{};
  }
  // A server that asks for a pause gets it for this item; otherwise the
  // status is not examined: an error page is caught by the hash check.
  asked_wait_ = std::chrono::nanoseconds(0);
  if (http::AsksForPause(response->status) && !response->head.retry_after.empty()) {
    const auto asked = http::ParseRetryAfter(response->head.retry_after, options_.clock.WallNanos() / 1'000'000'000);
    if (asked) asked_wait_ = asked->wait;
  }
  if (!response->body) {
    if (Cancelled() && !writer.overlong()) {
      LogDebug("Loading paused", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", writer.written()}});
      return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
    }
    failures_.Log(log::Level::kError, "Coping failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"error", response->body.error()}});
    return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
  }
  LogDebug("Loading finished", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", writer.written()}});

  const Result<Digest> digest = streaming ? hasher_.Finish(staging) : HashFd(fd.get(), staging);
  if (!digest) {
    failures_.Log(log::Level::kError, "Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
    return Downloaded{};
  }
  Progress();
  return Downloaded{Staged{std::move(fd), *digest}, Outcome::kLoaded};
}

// After a download that did not complete: a staging file that a resume
// record describes is kept for the next attempt; any other is emptied and
// removed. The visit's outcome: held when the download was paused, having
// made progress when it added to a kept file, else failed.
Outcome Pass::KeepOrDrop(const model::Advert& ad, int fd, const std::string& staging, bool resumable,
                         bool progressed) {
  if (!resumable) DropStaging(ad, fd, staging);
  if (Cancelled()) return Outcome::kHeld;
  return resumable && progressed ? Outcome::kProgressed : Outcome::kFailed;
}

// A download that broke off and cannot be resumed would leave a partial file
// that can only fail its check, yet fills the staging directory (often a
// small tmpfs) until then: it is emptied through the descriptor, which frees
// the space even if the name cannot be removed, and removed.
void Pass::DropStaging(const model::Advert& ad, int fd, const std::string& staging) {
  // A failure here changes nothing: the removal below still goes ahead.
  // (A cast to void does not quiet the unused-result warning that glibc's
  // fortified headers attach to ftruncate.)
  if (::ftruncate(fd, 0) != 0) {
  }
  RemoveStaging(ad, staging);
  RemoveResumeRecord(staging);
}

}  // namespace agent
