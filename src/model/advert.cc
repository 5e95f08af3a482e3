#include "model/advert.h"

#include "model/decode_fields.h"

namespace agent::model {
namespace {

constexpr std::string_view kMediaKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "name", "hash", "url"};
constexpr std::string_view kAdvertKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "campaign", "media", "hash", "url"};
constexpr std::string_view kListKeys[] = {"adverts"};

bool DecodeMedia(decode::Context& ctx, Media* media) {
  *media = Media{};
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    const int which = decode::MatchKey(ctx, key, kMediaKeys);
    if (which < 0) return ctx.reader.SkipValue();
    if (which < decode::kHeaderKeyCount) return decode::HeaderMember(ctx, which, media);
    switch (which) {
      case 4: return decode::Text(ctx, kMediaKeys[4], &media->name);
      // The media's "hash" stands for a digest handle that no document can
      // fill, so only null is taken there.
      case 5: return decode::NullOnly(ctx, "media.hash");
      default: return decode::Text(ctx, kMediaKeys[6], &media->url);
    }
  });
}

bool DecodeMediaMember(decode::Context& ctx, Media* media) {
  json::Reader& r = ctx.reader;
  switch (r.Peek()) {
    case json::Kind::kNull: *media = Media{}; return r.ReadNull();
    case json::Kind::kObject: return DecodeMedia(ctx, media);
    case json::Kind::kInvalid: return false;
    default: return decode::Mismatch(ctx, kAdvertKeys[5], "an object or null");
  }
}

bool DecodeAdvert(decode::Context& ctx, Advert* advert) {
  *advert = Advert{};
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    const int which = decode::MatchKey(ctx, key, kAdvertKeys);
    if (which < 0) return ctx.reader.SkipValue();
    if (which < decode::kHeaderKeyCount) return decode::HeaderMember(ctx, which, advert);
    switch (which) {
      case 4: return decode::Int(ctx, kAdvertKeys[4], &advert->campaign);
      case 5: return DecodeMediaMember(ctx, &advert->media);
      case 6: return decode::Text(ctx, kAdvertKeys[6], &advert->hash);
      default: return decode::Text(ctx, kAdvertKeys[7], &advert->url);
    }
  });
}

bool DecodeList(decode::Context& ctx, Adverts* list) {
  return ctx.reader.ForEachMember([&](const json::Key& key) {
    if (decode::MatchKey(ctx, key, kListKeys) < 0) return ctx.reader.SkipValue();
    return decode::RecordList(ctx, kListKeys[0], &list->adverts, DecodeAdvert);
  });
}

}  // namespace

Result<Adverts> DecodeAdverts(std::string_view body) {
  return decode::Document<Adverts>(body, DecodeList);
}

}  // namespace agent::model
