/*
 * Indexes an advert list by ID as an array of (ID, pointer) slots sorted once at construction.
 * Find answers lookups by binary search and returns a span into that array. Position maps a slot
 * from such a span back to its index.
 */
#include "model/adverts_by_id.h"

#include <algorithm>

namespace agent::model {

AdvertsById::AdvertsById(const Adverts& adverts) : AdvertsById(adverts, nullptr) {}

AdvertsById::AdvertsById(const Adverts& adverts, bool (*keep)(const Advert&)) {
  sorted_.reserve(adverts.adverts.size());
  for (const Advert& ad : adverts.adverts) {
    if (keep == nullptr || keep(ad)) sorted_.push_back({ad.id, &ad});
  }
  // A stable sort keeps list order among equal IDs, which Find's list-order promise relies on.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const Slot& a, const Slot& b) { return a.id < b.id; });
}

std::size_t AdvertsById::Position(const Slot& slot) const {
  return static_cast<std::size_t>(&slot - sorted_.data());
}

std::span<const AdvertsById::Slot> AdvertsById::Find(std::int64_t media_id) const {
  // The signed ID is read as unsigned, so -1 matches a slot ID of 18446744073709551615.
  const auto id = static_cast<std::uint64_t>(media_id);
  const auto [first, last] =
      std::equal_range(sorted_.begin(), sorted_.end(), Slot{id, nullptr},
                       [](const Slot& a, const Slot& b) { return a.id < b.id; });
  return {first, last};
}

}  // namespace agent::model
