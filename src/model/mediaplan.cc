#include "model/mediaplan.h"

#include "model/decode_fields.h"

namespace agent::model {
namespace {

constexpr std::string_view kEntryKeys[] = {"start", "entries"};
constexpr std::string_view kPlanKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "created", "entries"};

bool DecodeEntry(decode::Context& ctx, Entry* entry) {
  *entry = Entry{};
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    switch (decode::MatchKey(ctx, key, kEntryKeys)) {
      case 0: return decode::Time(ctx, kEntryKeys[0], &entry->start);
      case 1: return decode::IntList(ctx, kEntryKeys[1], &entry->entries);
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
    return decode::RecordList(ctx, kPlanKeys[5], &plan->entries, DecodeEntry);
  });
}

}  // namespace

Result<Mediaplan> DecodeMediaplan(std::string_view body) {
  return decode::Document<Mediaplan>(body, DecodePlan);
}

}  // namespace agent::model
