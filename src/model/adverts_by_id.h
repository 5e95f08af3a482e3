#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/advert.h"

namespace agent::model {

// Finds the adverts of a list by ID, in list order, without scanning the
// whole list per lookup. Holds pointers into the list it was built from,
// which must outlive it and stay unchanged.
class AdvertsById {
 public:
  struct Slot {
    std::uint64_t id;
    const Advert* advert;
  };

  explicit AdvertsById(const Adverts& adverts);
  // Indexes only the adverts for which keep(advert) is true.
  AdvertsById(const Adverts& adverts, bool (*keep)(const Advert&));
  // Every advert whose ID has the same 64-bit value as the listed media ID,
  // in list order.
  std::span<const Slot> Find(std::int64_t media_id) const;
  // The number of adverts indexed, and the place of a slot that Find gave
  // among them (below size()), for per-advert flags kept beside the index.
  std::size_t size() const { return sorted_.size(); }
  std::size_t Position(const Slot& slot) const;

 private:
  std::vector<Slot> sorted_;  // by ID; list order among equal IDs
};

}  // namespace agent::model
