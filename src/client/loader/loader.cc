#include "client/loader/loader.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "log/log.h"

namespace agent {

// The loader's queue as the items of one pass, in the order taken at its
// start. Each look at the queue takes the loader's lock, never held while
// an item is visited; a pass ends early when a new plan or a stop asks it
// to.
class Loader::LockedItems final : public PassItems {
 public:
  LockedItems(Loader& loader, std::vector<std::uint64_t> order) : loader_(loader), order_(std::move(order)) {}

  std::optional<QueuedMedia> Next() override {
    std::lock_guard lock(loader_.mu_);
    if (loader_.restart_ || loader_.stopping_) return std::nullopt;
    while (next_ < order_.size()) {
      const auto it = loader_.queue_.find(order_[next_++]);
      if (it != loader_.queue_.end()) return it->second;
    }
    return std::nullopt;
  }

  void Ended(const QueuedMedia& visited, VisitEnd end, std::int64_t now, std::string error,
             std::chrono::nanoseconds asked_wait) override {
    std::lock_guard lock(loader_.mu_);
    ApplyVisitEnd(loader_.queue_, visited, end, now, std::move(error), asked_wait);
  }

  bool KeepGoing() override {
    std::lock_guard lock(loader_.mu_);
    return !loader_.restart_ && !loader_.stopping_;
  }

  bool Queued(std::uint64_t id) override {
    std::lock_guard lock(loader_.mu_);
    return loader_.queue_.contains(id);
  }

 private:
  Loader& loader_;
  std::vector<std::uint64_t> order_;
  std::size_t next_ = 0;
};

namespace {

// One INFO line for a pass that did something: loaded, failed or found
// media filed. A pass that found every item already filed (after a
// restart, typically) says so.
void LogPass(const PassReport& r, std::chrono::nanoseconds took) {
  const MediaLoadCounts& c = r.counts;
  if (!r.summary || c.loaded + c.failed + c.exists == 0) return;
  const bool all_filed = c.loaded == 0 && c.failed == 0 && c.waiting == 0 && r.queued == 0;
  LogInfo(all_filed ? "Media already filed" : "Media loading pass",
          {{"loaded", c.loaded},
           {"failed", c.failed},
           {"exists", c.exists},
           {"waiting", c.waiting},
           {"queued", static_cast<std::uint64_t>(r.queued)},
           {"bytes", c.bytes},
           {"took", took}});
}

}  // namespace

Loader::Loader(LoaderOptions options) : options_(std::move(options)) {
  options_.pass.cancel = &cancel_;
  options_.pass.progress = [this] { MarkProgress(); };
}

Loader::~Loader() { Stop(); }

bool Loader::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return thread_.joinable();
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Loader::Fill(const PlanState& state) {
  {
    std::lock_guard lock(mu_);
    LoadQueueFill(state, queue_);
    // The pass under way visits in the old plan's order: it makes way for
    // one in the new order after its current item.
    if (running_) restart_ = true;
  }
  cv_.notify_all();
}

LoadRequest Loader::RequestPass(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  LoadRequest request;
  if (stopping_) return request;
  if (!thread_.joinable()) {
    // No thread: the pass runs here, to its end.
    if (!stopping_) OnePass(lock);
    request.ended = true;
    request.move = std::exchange(unreported_move_, std::nullopt);
    return request;
  }
  requested_ = true;
  // The pass that starts next is the one that covers this request.
  const std::uint64_t target = started_ + 1;
  cv_.notify_all();
  // The agent's stop request wakes no one here: the wait looks at it every
  // kStopLookInterval, so a stop never waits for the whole of it.
  Clock& clock = options_.pass.clock;
  const auto done = [&] { return ended_ >= target || stopping_ || options_.file_work.Stopped(); };
  const std::int64_t deadline = clock.MonotonicNanos() + wait.count();
  for (std::int64_t left = wait.count(); !done() && left > 0; left = deadline - clock.MonotonicNanos()) {
    clock.WaitFor(cv_, lock, std::min(std::chrono::nanoseconds(left), kStopLookInterval), done);
  }
  request.ended = ended_ >= target && !stopping_;
  request.move = std::exchange(unreported_move_, std::nullopt);
  return request;
}

void Loader::SetKeep(std::shared_ptr<const storage::KeepSet> keep) {
  std::lock_guard lock(mu_);
  keep_ = std::move(keep);
}

void Loader::SetDownloadsAllowed(bool allowed) {
  const bool was = downloads_allowed_.exchange(allowed);
  if (was == allowed) return;
  std::lock_guard lock(mu_);
  if (!stopping_) cancel_.store(!allowed);
}

void Loader::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cancel_.store(true);
    stop_files_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t Loader::QueueLength() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool Loader::Stalled(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
  }
  return options_.pass.clock.MonotonicNanos() - last_progress_.load() > limit.count();
}

std::vector<QueuedItemState> Loader::QueuedItems() {
  std::vector<QueuedItemState> items;
  {
    std::lock_guard lock(mu_);
    items.reserve(queue_.size());
    for (const auto& [id, item] : queue_) items.push_back({id, item.failures, item.retry_at, item.last_error});
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return items;
}

LoadQueue Loader::Snapshot() {
  std::lock_guard lock(mu_);
  return queue_;
}

void Loader::Replace(LoadQueue queue) {
  std::lock_guard lock(mu_);
  queue_ = std::move(queue);
}

void Loader::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    OnePass(lock);
  }
}

void Loader::OnePass(std::unique_lock<std::mutex>& lock) {
  requested_ = false;
  restart_ = false;
  running_ = true;
  // A pause of the download window ended the download it found; this pass
  // holds its downloads back by downloads_allowed_ instead.
  cancel_.store(stopping_);
  const std::uint64_t number = ++started_;
  std::vector<std::uint64_t> order = VisitingOrder(queue_);
  const std::shared_ptr<const storage::KeepSet> keep = keep_;
  const std::size_t count = order.size();
  lock.unlock();

  MarkProgress();
  PassOptions pass = options_.pass;
  if (keep) pass.keep_media = [keep](std::string_view name) { return keep->Contains(name); };
  if (options_.settings) pass.files = options_.settings().files;
  pass.downloads_allowed = downloads_allowed_.load();
  pass.file_work.progress = [this] {
    MarkProgress();
    options_.file_work.Progress();
  };
  pass.file_work.stop = [this] { return stop_files_.load() || options_.file_work.Stopped(); };
  LockedItems items(*this, std::move(order));
  const std::int64_t began = options_.pass.clock.MonotonicNanos();
  PassReport report = RunPass(count, items, pass);
  const std::chrono::nanoseconds took(options_.pass.clock.MonotonicNanos() - began);

  lock.lock();
  report.queued = queue_.size();
  waiting_.store(report.counts.waiting);
  lock.unlock();
  // Reported before the pass counts as ended, so that whoever waited for
  // it finds its lines and figures in place.
  LogPass(report, took);
  if (options_.pass_ended) options_.pass_ended(report);
  lock.lock();
  running_ = false;
  ended_ = number;
  if (report.move && !unreported_move_) unreported_move_ = report.move;
  // A pass cut short by a new plan is followed at once by one in its order.
  if (restart_ && !stopping_) requested_ = true;
  cv_.notify_all();
}

}  // namespace agent
