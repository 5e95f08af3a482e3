#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/loader/load_queue.h"
#include "client/loader/pass.h"
#include "client/plan/plan_state.h"
#include "http/client.h"

namespace agent {

// What a pass takes from the configuration in force, read at its start.
struct LoaderSettings {
  std::string files;  // the media directory
};

// What the cycle learns when it asks for a pass.
struct LoadRequest {
  bool ended = false;               // the pass it asked for ended within the wait
  std::optional<MoveFailure> move;  // the first failed move of the passes that ended since the last request
};

struct LoaderOptions {
  // What every pass works with. Each pass takes a copy, with the media
  // directory of the moment (settings) and the download window; the loader
  // sets cancel and progress itself.
  PassOptions pass;
  // Read at the start of each pass, on the loader's thread.
  std::function<LoaderSettings()> settings = nullptr;
  // Called on the loader's thread when a pass ends; may be empty.
  std::function<void(const PassReport&)> pass_ended = nullptr;
};

// The media loader: a thread of its own that owns the load queue and runs
// loading passes over it (RunPass), so that downloads go on while the main
// cycle asks for the plan, writes subplan files and pauses. The main cycle
// queues a new plan's media with Fill and asks for a pass each cycle with
// RequestPass; a pass that takes long goes on behind the cycle. A new plan
// ends the pass under way after its current item (the download under way
// goes on to its end), and a new pass starts at once in the new plan's
// order. Every method is for the main cycle's thread; the queue is touched
// under the loader's lock only.
class Loader {
 public:
  explicit Loader(LoaderOptions options);
  // Stops the loader (Stop).
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Starts the thread. False when it cannot be started; RequestPass then
  // runs each pass on the caller's thread.
  bool Start();

  // Queues the plan's media (LoadQueueFill) and orders the queue by it.
  void Fill(const PlanState& state);

  // Asks for a pass over the queue, and waits until a pass that started
  // after this call has ended, or wait has passed on the clock. Reports the
  // first failed move of the passes that ended since the previous call.
  LoadRequest RequestPass(std::chrono::nanoseconds wait);

  // Whether media bodies may be downloaded (the download window). Turning
  // it off pauses the download under way within about a second, keeping its
  // staging file, and holds every download back until it is on again.
  void SetDownloadsAllowed(bool allowed);

  // Ends the download under way within about a second (its staging file is
  // kept for a resume), ends the pass and the thread, and waits for them.
  // Further passes do nothing.
  void Stop();

  std::size_t QueueLength();
  // The items held back from downloading at the end of the last pass.
  std::uint64_t Waiting() const { return waiting_.load(); }

  // True when a pass is under way and has made no progress (no body bytes,
  // no file hashed or filed) for longer than limit: the loader is stuck.
  bool Stalled(std::chrono::nanoseconds limit);

  // For tests: a copy of the queue as it stands, and a queue put in place
  // of the loader's own.
  LoadQueue Snapshot();
  void Replace(LoadQueue queue);

 private:
  class LockedItems;

  void Run();
  // One pass; lock is held on entry and on return, not during the pass.
  void OnePass(std::unique_lock<std::mutex>& lock);
  void MarkProgress() { last_progress_.store(options_.pass.clock.MonotonicNanos()); }

  LoaderOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  LoadQueue queue_;                 // guarded by mu_
  bool requested_ = false;          // a pass is asked for
  bool restart_ = false;            // the pass under way is to end after its current item
  bool stopping_ = false;
  bool running_ = false;            // a pass is under way
  std::uint64_t started_ = 0;       // passes started
  std::uint64_t ended_ = 0;         // the last pass that ended, by its number
  std::optional<MoveFailure> unreported_move_;
  std::atomic<bool> cancel_{false};  // ends the download under way
  std::atomic<bool> downloads_allowed_{true};
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::int64_t> last_progress_{0};
  std::thread thread_;
};

}  // namespace agent
