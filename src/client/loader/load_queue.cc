#include "client/loader/load_queue.h"

#include <algorithm>
#include <new>
#include <span>
#include <tuple>
#include <utility>

#include "http/client.h"
#include "log/log.h"
#include "model/adverts_by_id.h"

namespace agent {

void ApplyVisitEnd(LoadQueue& queue, const QueuedMedia& visited, VisitEnd end, std::int64_t now,
                   std::string error, std::chrono::nanoseconds asked_wait) {
  const auto it = queue.find(visited.id);
  if (it == queue.end()) return;
  QueuedMedia& item = it->second;
  if (item.url != visited.url || item.hash != visited.hash || item.campaign != visited.campaign) return;
  switch (end) {
    case VisitEnd::kDone:
      queue.erase(it);
      return;
    case VisitEnd::kFailed:
      ++item.failures;
      // A pause the server asked for counts when it is the longer one.
      item.retry_at = now + std::max(RetryWait(item.failures), asked_wait).count();
      item.last_error = std::move(error);
      return;
    case VisitEnd::kProgressed:
      item.failures = 0;
      item.retry_at = 0;
      item.last_error.clear();
      return;
    case VisitEnd::kHeld:
      return;
  }
}

std::chrono::nanoseconds RetryWait(std::uint32_t failures) {
  std::chrono::nanoseconds wait = kFirstRetryWait;
  for (std::uint32_t i = 1; i < failures && wait < kMaxRetryWait; ++i) wait *= 2;
  return std::min(wait, kMaxRetryWait);
}

void LoadQueueFill(const PlanState& state, LoadQueue& queue) {
  try {
    const model::AdvertsById index(state.adverts);
    // Per advert of the index, for the first advert of each ID: whether the
    // plan names it, its earliest start and its first place in the plan.
    struct Naming {
      bool named = false;
      std::int64_t first_start = 0;
      std::uint64_t plan_order = 0;
    };
    std::vector<Naming> naming(index.size());
    std::vector<bool> done(index.size());
    std::size_t new_items = 0;  // named IDs not queued yet
    std::uint64_t place = 0;
    for (const model::Entry& entry : state.mediaplan.entries) {
      const std::int64_t start = entry.start.Unix();
      for (const std::int64_t media_id : entry.entries) {
        ++place;
        const std::span<const model::AdvertsById::Slot> slots = index.Find(media_id);
        if (slots.empty()) continue;
        Naming& n = naming[index.Position(slots.front())];
        if (!n.named) {
          n = Naming{true, start, place};
          if (!queue.contains(slots.front().id)) ++new_items;
        } else if (start < n.first_start) {
          // Ties go by the listing that plays first.
          n.first_start = start;
          n.plan_order = place;
        }
      }
    }
    const auto naming_of = [&](std::uint64_t id) -> const Naming* {
      const std::span<const model::AdvertsById::Slot> slots = index.Find(static_cast<std::int64_t>(id));
      return slots.empty() ? nullptr : &naming[index.Position(slots.front())];
    };
    if (queue.size() + new_items > kMaxQueuedMedia) {
      const std::size_t dropped = std::erase_if(queue, [&](const auto& item) {
        const Naming* n = naming_of(item.first);
        return n == nullptr || !n->named;
      });
      if (dropped > 0) {
        LogWarn("Media loading dropped",
                {{"count", static_cast<std::uint64_t>(dropped)},
                 {"limit", static_cast<std::uint64_t>(kMaxQueuedMedia)}});
      }
    }
    // Items of earlier plans keep their place behind those this one names.
    for (auto& [id, item] : queue) {
      const Naming* n = naming_of(id);
      item.named = n != nullptr && n->named;
      item.first_start = item.named ? n->first_start : 0;
      item.plan_order = item.named ? n->plan_order : 0;
    }
    for (const model::Entry& entry : state.mediaplan.entries) {
      for (const std::int64_t media_id : entry.entries) {
        const std::span<const model::AdvertsById::Slot> slots = index.Find(media_id);
        if (slots.empty() || done[index.Position(slots.front())]) continue;
        done[index.Position(slots.front())] = true;
        const Naming& n = naming[index.Position(slots.front())];
        for (const model::AdvertsById::Slot& slot : slots) {
          const model::Advert& ad = *slot.advert;
          QueuedMedia item;
          static_cast<model::Advert&>(item) = ad;
          item.named = true;
          item.first_start = n.first_start;
          item.plan_order = n.plan_order;
          // The wait after failures stays with the same media; a changed
          // advert is worth a new try at once.
          if (const auto old = queue.find(ad.id); old != queue.end() && old->second.url == ad.url &&
                                                  old->second.hash == ad.hash) {
            item.failures = old->second.failures;
            item.retry_at = old->second.retry_at;
          }
          queue.insert_or_assign(ad.id, std::move(item));
          // A hash shorter than the shown prefix is shown whole.
          const std::string shown = ad.hash.substr(0, 10) + "...";
          LogInfo("Media loading queued", {{"MID", media_id},
                                           {"CID", ad.campaign},
                                           {"hash", shown},
                                           {"URL", http::RedactUrl(ad.url)}});
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // What was queued stays; the rest waits for the next plan.
    LogError("Media queueing failed", {{"error", "out of memory"}});
  }
}

std::vector<std::uint64_t> VisitingOrder(const LoadQueue& queue) {
  std::vector<const QueuedMedia*> items;
  items.reserve(queue.size());
  for (const auto& [id, item] : queue) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const QueuedMedia* a, const QueuedMedia* b) {
    return std::make_tuple(!a->named, a->first_start, a->plan_order, a->id) <
           std::make_tuple(!b->named, b->first_start, b->plan_order, b->id);
  });
  std::vector<std::uint64_t> order;
  order.reserve(items.size());
  for (const QueuedMedia* item : items) order.push_back(item->id);
  return order;
}

}  // namespace agent
