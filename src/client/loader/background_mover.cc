/*
 * Moves one open file to its destination on a worker thread started by Ready. Start hands a job to
 * Run through job_ under mu_. Run does the move without the lock, posts the Status in result_, and
 * Wait blocks on done_cv_ until it arrives. Ready must have returned true before Start, or nothing
 * runs the job and Wait never returns.
 */
#include "client/loader/background_mover.h"

#include <system_error>
#include <utility>

#include "fs/file_helpers.h"

namespace agent {

BackgroundMover::~BackgroundMover() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  // The thread finishes a move it has taken before it looks at stop_, so
  // no file is left half-published by the destruction.
  if (thread_.joinable()) thread_.join();
}

bool BackgroundMover::Ready() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void BackgroundMover::Start(UniqueFd src_fd, std::string src_path, std::string dst) {
  destination_ = dst;
  // busy_ lets Wait return Ok at once when no move was started.
  busy_ = true;
  {
    std::lock_guard lock(mu_);
    job_ = Job{std::move(src_fd), std::move(src_path), std::move(dst)};
  }
  work_cv_.notify_one();
}

Status BackgroundMover::Wait() {
  if (!busy_) return Ok();
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [this] { return result_.has_value(); });
  Status status = std::move(*result_);
  result_.reset();
  busy_ = false;
  destination_.clear();
  return status;
}

void BackgroundMover::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return job_.has_value() || stop_; });
    if (!job_) return;
    Job job = std::move(*job_);
    job_.reset();
    lock.unlock();
    Status status = MoveOpenFile(job.fd.get(), job.src_path, job.dst, DirectoryFlush::kDeferred);
    // The source fd is closed before the result is posted, so it is already closed by the time
    // Wait returns.
    job.fd.reset();
    lock.lock();
    result_ = std::move(status);
    done_cv_.notify_one();
  }
}

}  // namespace agent
