#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "client/loader/staging_writer.h"
#include "client/loader/visit.h"
#include "fs/file_work.h"
#include "fs/hash.h"
#include "http/retry_after.h"
#include "log/log.h"

// The download step of a visit: one request (or two, when the answer to a
// resumed one cannot be used) streamed into the staging file.

namespace agent {

// Feeds the first size bytes of the staging file to the hasher, so that the
// digest of a resumed download covers the whole file.
bool Pass::ReadBack(int fd, std::uint64_t size, const std::string& staging) {
  const Status read = hasher_.UpdateFromFile(fd, size, staging, options_.file_work);
  if (!read && !IsStopped(read.error())) {
    failures_.Log(log::Level::kError, "Hashing failed", {{"MID", visiting_->id}, {"error", read.error()}});
  }
  return read.ok();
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
  const std::int64_t started = options_.clock.MonotonicNanos();
  last_report_ = last_window_check_ = started;
  last_report_bytes_ = offset;
  window_closed_ = false;
  no_room_.reset();

  StagingWriter writer(fd.get(), staging, ad.url, offset, options_.staging_reserve_bytes);
  if (record) writer.Expect(record->total);
  bool streaming = hasher_.Begin();
  bool resuming = offset > 0 && record.has_value();
  // The record on disk describes the file (a resumed download's, or a new
  // one's from its first byte), and a power cut keeps it (once the download
  // has run for kResumeRecordDelay).
  bool recorded = resuming;
  bool durable = resuming;
  bool ask_again = false;            // the answer to a resumed request cannot be used
  std::optional<long> bad_status;    // the answer is no media body at all
  if (resuming) {
    if (streaming && !ReadBack(fd.get(), offset, staging)) {
      return Downloaded{std::nullopt, Cancelled() ? Outcome::kHeld : Outcome::kFailed};
    }
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      failures_.Log(log::Level::kError, "Coping failed",
                    {{"MID", ad.id}, {"CID", ad.campaign}, {"error", SystemError("seek", staging, errno)}});
      return Downloaded{};
    }
  }

  // Starts the staging file over from its first byte.
  const auto start_over = [&]() -> Status {
    RemoveResumeRecord(staging);
    recorded = durable = false;
    if (Status emptied = writer.StartOver(); !emptied) return emptied;
    resuming = false;
    record.reset();
    streaming = hasher_.Begin();
    return Ok();
  };
  const auto head = [&](const http::ResponseHead& h) -> Status {
    // Only a body, or the rest of one, is written; an error page is not,
    // nor is a refused range, which is asked for whole below.
    if (h.status != 200 && h.status != 206 && !(resuming && h.status == 416)) {
      bad_status = h.status;
      return Error("get " + http::RedactUrl(ad.url) + ": status " + std::to_string(h.status));
    }
    if (resuming) {
      switch (DecideResume(h, *record, offset)) {
        case ResumeAnswer::kAppend:
          if (!Room(fd.get(), record->total - offset)) return Error("no room");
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
    // A body of known size gets its room before its first byte.
    if (writer.total() && !Room(fd.get(), *writer.total())) return Error("no room");
    record = may_keep ? RecordFor(ad.hash, h) : std::nullopt;
    // Without its record the bytes are only good for this attempt.
    if (record) recorded = WriteResumeRecord(staging, *record, RecordFlush::kLater).ok();
    if (!recorded) record.reset();
    return Ok();
  };
  const http::BodySink sink = [&](std::string_view chunk) -> Status {
    counts_.bytes += chunk.size();
    if (options_.bytes_received != nullptr) options_.bytes_received->fetch_add(chunk.size());
    if (WindowClosed()) return Error("get " + http::RedactUrl(ad.url) + ": outside the download window");
    Status appended = writer.Append(chunk, streaming ? &hasher_ : nullptr);
    if (!appended && IsOutOfSpace(appended.error())) {
      // The disk filled up under the download (others write there too):
      // room for the rest, and the piece once more.
      const std::uint64_t rest =
          writer.total() && *writer.total() > writer.written() ? *writer.total() - writer.written() : chunk.size();
      if (!Room(fd.get(), rest)) return appended;
      appended = writer.Append(chunk, streaming ? &hasher_ : nullptr);
      if (!appended && IsOutOfSpace(appended.error())) no_room_ = NoRoom{rest, FreeBytes(fd.get()).value_or(0)};
    }
    if (!appended) return appended;
    if (recorded && !durable && options_.clock.MonotonicNanos() - started >= options_.resume_record_delay.count()) {
      // A failed flush changes nothing now: the record is there, and a power
      // cut would cost the start over it costs anyway.
      durable = true;
      (void)FlushResumeRecord(staging);
    }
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
  if (ask_again && !Paused()) {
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
  const bool resumable = record.has_value() && recorded && !writer.overlong();
  // Only a file that ends longer than it began is progress: an attempt that
  // started over and broke off sooner is a failure, and waits as one.
  const bool progressed = writer.written() > offset;
  if (!response) {
    if (Paused()) return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
    failures_.Log(log::Level::kError, "Loading failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"URL", http::RedactUrl(ad.url)}, {"error", response.error()}});
    KeepOrDrop(ad, fd.get(), staging, resumable, progressed);
    return Downloaded{};
  }
  // A server that asks for a pause (429, 503 with Retry-After) gets it for
  // this item.
  asked_wait_ = std::chrono::nanoseconds(0);
  if (http::AsksForPause(response->status) && !response->head.retry_after.empty()) {
    const auto asked = http::ParseRetryAfter(response->head.retry_after, options_.clock.WallNanos() / 1'000'000'000);
    if (asked) asked_wait_ = asked->wait;
  }
  if (no_room_) {
    // What does not fit goes whole, record and all, so the disk is not
    // left full; the item waits as failed items do, and the items after it
    // still get their turn.
    failures_.Log(log::Level::kError, "No room for media",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"needed", no_room_->needed}, {"free", no_room_->free}});
    DropStaging(ad, fd.get(), staging);
    return Downloaded{};
  }
  if (bad_status) {
    failures_.Log(log::Level::kError, "Loading failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"URL", http::RedactUrl(ad.url)}, {"error", response->body.error()}});
    return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, false)};
  }
  if (!response->body) {
    if (Paused() && !writer.overlong()) {
      LogDebug("Loading paused", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", writer.written()}});
      return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
    }
    failures_.Log(log::Level::kError, "Coping failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"error", response->body.error()}});
    return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
  }
  LogDebug("Loading finished", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", writer.written()}});

  const Result<Digest> digest = streaming ? hasher_.Finish(staging) : HashFd(fd.get(), staging, options_.file_work);
  if (!digest) {
    if (IsStopped(digest.error())) return Downloaded{std::nullopt, Outcome::kHeld};
    failures_.Log(log::Level::kError, "Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
    return Downloaded{};
  }
  Progress();
  return Downloaded{Staged{std::move(fd), *digest}, Outcome::kLoaded};
}

// Whether the download window has closed since the download under way
// began; looked at once a second at most, as bytes arrive.
bool Pass::WindowClosed() {
  if (window_closed_) return true;
  if (!options_.window_open) return false;
  const std::int64_t now = options_.clock.MonotonicNanos();
  if (now - last_window_check_ < kWindowCheckInterval.count()) return false;
  last_window_check_ = now;
  window_closed_ = !options_.window_open();
  return window_closed_;
}

// After a download that did not complete: a staging file that a resume
// record describes is kept for the next attempt; any other is emptied and
// removed. The visit's outcome: held when the download was paused, having
// made progress when it added to a kept file, else failed.
Outcome Pass::KeepOrDrop(const model::Advert& ad, int fd, const std::string& staging, bool resumable,
                         bool progressed) {
  if (!resumable) DropStaging(ad, fd, staging);
  if (Paused()) return Outcome::kHeld;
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
