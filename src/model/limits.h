#pragma once

#include <cstddef>

// What a plan service document may make the agent hold. A document past any
// of these bounds is rejected whole, like a malformed one, with an error
// text that names the bound; the agent keeps the data it had before.
// Together they keep one decoded document within a few tens of MiB whatever
// a misbehaving server sends, while real plans and advert lists stay far
// below them.
namespace agent::model {

// The largest plan service document the agent takes: 64 MiB. The HTTP body
// reader stops reading beyond it, and the decoders reject a longer body as
// malformed.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;

// Elements of an advert list's "adverts". A list of empty objects within
// the body bound would otherwise hold some 22 million records.
inline constexpr std::size_t kMaxAdverts = 100'000;

// Bytes of the texts an advert list keeps: every advert's "hash" and "url",
// after their escapes are decoded. 100 000 adverts with a 128-character
// hash and a 200-character URL fit.
inline constexpr std::size_t kMaxAdvertTextBytes = std::size_t{32} << 20;

// Elements of a plan's "entries": the plan's slots, one subplan file each.
inline constexpr std::size_t kMaxPlanEntries = 100'000;

// Media IDs that all entries of one plan list together, a null element and
// a repeated ID included.
inline constexpr std::size_t kMaxPlanMediaIds = 1'000'000;

}  // namespace agent::model
