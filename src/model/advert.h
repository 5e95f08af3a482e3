#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/record_header.h"

namespace agent::model {

// One advert of the advert list; its ID is the media ID that plan entries
// list. Its "media" object (a media description with the header members,
// "name", "hash" and "url") is decoded and checked but not kept, as nothing
// reads it.
struct Advert : RecordHeader {
  std::int64_t campaign = 0;  // "campaign"
  std::string hash;           // "hash": expected SHA-512 as lowercase hex
  std::string url;            // "url": where the media file is downloaded from

  friend bool operator==(const Advert&, const Advert&) = default;
};

// The advert list document.
struct Adverts {
  std::vector<Advert> adverts;  // "adverts"

  friend bool operator==(const Adverts&, const Adverts&) = default;
};

// Decodes a whole advert list document under the acceptance rules and the
// bounds of model/limits.h. Never throws: running out of memory is an error.
Result<Adverts> DecodeAdverts(std::string_view body);

}  // namespace agent::model
