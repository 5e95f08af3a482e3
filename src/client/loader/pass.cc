#include "client/loader/pass.h"

#include <optional>

#include "client/loader/visit.h"
#include "log/log.h"

namespace agent {

PassReport RunPass(std::size_t item_count, PassItems& source, const PassOptions& options) {
  PassReport result;
  if (item_count == 0) {
    LogDebug("Have no media for load");
    result.summary = true;
    return result;
  }
  MediaLoadCounts& counts = result.counts;
  Pass pass(options, source, counts);
  using End = VisitEnd;
  const auto ended = [&](const QueuedMedia& item, End end) {
    // Only a failed visit waits; its error and the pause asked for are that
    // visit's own.
    std::string error = pass.failures().TakeLast();
    if (end != End::kFailed) error.clear();
    const std::chrono::nanoseconds asked =
        end == End::kFailed ? pass.TakeAskedWait() : std::chrono::nanoseconds(0);
    source.Ended(item, end, pass.clock().MonotonicNanos(), std::move(error), asked);
  };
  // An item whose move has ended well is filed.
  const auto count_filed = [&] {
    if (const std::optional<QueuedMedia> filed = pass.TakeFiled()) {
      ++counts.loaded;
      ended(*filed, End::kDone);
    }
    if (const std::optional<QueuedMedia> unfiled = pass.TakeUnfiled()) {
      ++counts.failed;
      ended(*unfiled, End::kFailed);
    }
  };
  const auto stop = [&] {
    count_filed();
    // What was filed before stays filed; the move's failure is the news.
    (void)pass.FlushFiled();
    result.move = pass.TakeMoveFailure();
    if (result.move) result.status = result.move->error;
    result.interrupted = true;
    pass.failures().Summarise();
    return result;
  };
  while (std::optional<QueuedMedia> item = source.Next()) {
    (void)pass.failures().TakeLast();  // what an earlier visit logged is not this item's
    const Outcome outcome = pass.Visit(*item);
    switch (outcome) {
      case Outcome::kLoaded:
        ++counts.loaded;
        ended(*item, End::kDone);
        break;
      case Outcome::kMoving:
        break;
      case Outcome::kExists:
        ++counts.exists;
        ended(*item, End::kDone);
        break;
      case Outcome::kFailed:
        ++counts.failed;
        ended(*item, End::kFailed);
        break;
      case Outcome::kProgressed:
        ++counts.failed;
        ended(*item, End::kProgressed);
        break;
      case Outcome::kHeld:
        ++counts.waiting;
        ended(*item, End::kHeld);
        break;
      case Outcome::kStop:
        return stop();
    }
    // A failed move is learnt before another item is visited.
    if (!pass.SettleEarlierMove()) return stop();
    count_filed();
    if (pass.Cancelled() || !source.KeepGoing()) {
      result.interrupted = true;
      break;
    }
  }
  if (!pass.SettleMove()) return stop();
  count_filed();
  result.status = pass.FlushFiled();
  pass.failures().Summarise();
  LogDebug("Loading finished", {{"loaded", counts.loaded},
                                {"failed", counts.failed},
                                {"exists", counts.exists},
                                {"waiting", counts.waiting}});
  result.summary = true;
  return result;
}

}  // namespace agent
