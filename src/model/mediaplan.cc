#include "model/mediaplan.h"

#include "model/decode_fields.h"

namespace agent::model {
namespace {

constexpr std::string_view kEntryKeys[] = {"start", "entries"};
constexpr std::string_view kPlanKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "created", "entries"};

// An entry's media IDs: null or an array of integers, null elements giving
// 0. Every ID counts against the plan's bound; a repeated "entries" key
// replaces the list, and its count with it.
bool MediaIds(decode::Context& ctx, std::vector<std::int64_t>* out) {
  json::Reader& r = ctx.reader;
  ctx.kept_ids -= out->size();
  out->clear();
  switch (r.Peek()) {
    case json::Kind::kNull: return r.ReadNull();
    case json::Kind::kArray: break;
    case json::Kind::kInvalid: return false;
    default: return decode::Mismatch(ctx, kEntryKeys[1], "an array of integers or null");
  }
  return r.ForEachElement([&] {
    if (ctx.kept_ids == kMaxPlanMediaIds) {
      return decode::OverLimit(ctx, r.offset(), "the plan lists", kMaxPlanMediaIds, "media IDs");
    }
    ++ctx.kept_ids;
    return decode::Int(ctx, kEntryKeys[1], &out->emplace_back());
  });
}

bool DecodeEntry(decode::Context& ctx, Entry* entry) {
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    switch (decode::MatchKey(ctx, key, kEntryKeys)) {
      case 0: return decode::Time(ctx, kEntryKeys[0], &entry->start);
      case 1: return MediaIds(ctx, &entry->entries);
      default: return ctx.reader.SkipValue();
    }
  });
}

bool DecodePlan(decode::Context& ctx, Mediaplan* plan) {
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    const int which = decode::MatchKey(ctx, key, kPlanKeys);
    if (which < 0) return ctx.reader.SkipValue();
    if (which < decode::kHeaderKeyCount) return decode::HeaderMember(ctx, which, plan);
    if (which == 4) return decode::Time(ctx, kPlanKeys[4], &plan->created);
    // A repeated "entries" key replaces all entries.
    ctx.kept_ids = 0;
    return decode::RecordList(ctx, kPlanKeys[5], kMaxPlanEntries, &plan->entries, DecodeEntry);
  });
}

}  // namespace

Result<Mediaplan> DecodeMediaplan(std::string_view body) {
  return decode::Document<Mediaplan>(body, DecodePlan);
}

}  // namespace agent::model
