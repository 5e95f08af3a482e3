#include "model/advert.h"

#include "model/decode_fields.h"

namespace agent::model {
namespace {

constexpr std::string_view kMediaKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "name", "hash", "url"};
constexpr std::string_view kAdvertKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "campaign", "media", "hash", "url"};
constexpr std::string_view kListKeys[] = {"adverts"};

// The media description: every member checked under its rule, none kept.
bool CheckMedia(decode::Context& ctx) {
  RecordHeader header;
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    const int which = decode::MatchKey(ctx, key, kMediaKeys);
    if (which < 0) return ctx.reader.SkipValue();
    if (which < decode::kHeaderKeyCount) return decode::HeaderMember(ctx, which, &header);
    switch (which) {
      case 4: return decode::CheckedText(ctx, kMediaKeys[4]);
      // The media's "hash" stands for a digest handle that no document can
      // fill, so only null is taken there.
      case 5: return decode::NullOnly(ctx, "media.hash");
      default: return decode::CheckedText(ctx, kMediaKeys[6]);
    }
  });
}

bool CheckMediaMember(decode::Context& ctx) {
  json::Reader& r = ctx.reader;
  switch (r.Peek()) {
    case json::Kind::kNull: return r.ReadNull();
    case json::Kind::kObject: return CheckMedia(ctx);
    case json::Kind::kInvalid: return false;
    default: return decode::Mismatch(ctx, kAdvertKeys[5], "an object or null");
  }
}

// An advert's "hash" or "url", counted against the list's text bound. A
// repeated key replaces the text, and its count with it.
bool KeptText(decode::Context& ctx, std::string_view name, std::string* out) {
  const std::size_t at = ctx.reader.offset();
  ctx.kept_text -= out->size();
  if (!decode::Text(ctx, name, out)) return false;
  ctx.kept_text += out->size();
  if (ctx.kept_text > kMaxAdvertTextBytes) {
    return decode::OverLimit(ctx, at, "the adverts' hash and url texts take", kMaxAdvertTextBytes,
                             "bytes");
  }
  return true;
}

bool DecodeAdvert(decode::Context& ctx, Advert* advert) {
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    const int which = decode::MatchKey(ctx, key, kAdvertKeys);
    if (which < 0) return ctx.reader.SkipValue();
    if (which < decode::kHeaderKeyCount) return decode::HeaderMember(ctx, which, advert);
    switch (which) {
      case 4: return decode::Int(ctx, kAdvertKeys[4], &advert->campaign);
      case 5: return CheckMediaMember(ctx);
      case 6: return KeptText(ctx, kAdvertKeys[6], &advert->hash);
      default: return KeptText(ctx, kAdvertKeys[7], &advert->url);
    }
  });
}

bool DecodeList(decode::Context& ctx, Adverts* list) {
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    if (decode::MatchKey(ctx, key, kListKeys) < 0) return ctx.reader.SkipValue();
    // A repeated "adverts" key replaces the whole list.
    ctx.kept_text = 0;
    return decode::RecordList(ctx, kListKeys[0], kMaxAdverts, &list->adverts, DecodeAdvert);
  });
}

}  // namespace

Result<Adverts> DecodeAdverts(std::string_view body) {
  return decode::Document<Adverts>(body, DecodeList);
}

}  // namespace agent::model
