#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

// Moves one verified file at a time into place (MoveOpenFile, directory
// flush deferred) on a thread of its own. Publishing a file waits for its
// bytes to reach the disk; on this thread that wait overlaps the caller's
// next download instead of following it, which for many small media is
// most of the time a pass takes. One move at a time: each one started is
// collected with Wait before the next starts, so the caller sees the moves
// end in the order it started them. The thread starts with the first move
// and ends when the mover is destroyed; the destructor waits for a move
// under way. For one calling thread.
class BackgroundMover {
 public:
  BackgroundMover() = default;
  ~BackgroundMover();
  BackgroundMover(const BackgroundMover&) = delete;
  BackgroundMover& operator=(const BackgroundMover&) = delete;

  // Starts the thread if it does not run yet. False when it cannot be
  // started (the system is out of threads or memory): the caller then moves
  // the file itself.
  bool Ready();
  // Hands a move to the thread, which must be Ready and have no move that
  // was not collected: src_fd (open on the file found at src_path) is moved
  // to dst as MoveOpenFile(src_fd, src_path, dst, DirectoryFlush::kDeferred)
  // moves it, and closed afterwards.
  void Start(UniqueFd src_fd, std::string src_path, std::string dst);
  // A move was started and not collected yet.
  bool busy() const { return busy_; }
  // The destination of that move; empty when none.
  const std::string& destination() const { return destination_; }
  // Waits for the move under way and returns its result; Ok when there is
  // none.
  Status Wait();

 private:
  struct Job {
    UniqueFd fd;
    std::string src_path;
    std::string dst;
  };

  void Run();

  std::mutex mu_;
  std::condition_variable work_cv_;  // the thread waits for a job or the end
  std::condition_variable done_cv_;  // the caller waits for the result
  std::optional<Job> job_;           // handed over, not yet taken by the thread
  std::optional<Status> result_;     // the thread's result, not yet collected
  bool stop_ = false;                // the mover is being destroyed
  // Caller's side only.
  bool busy_ = false;
  std::string destination_;
  std::thread thread_;
};

}  // namespace agent
