#pragma once

#include <string>

#include "model/record_header.h"

namespace agent::model {

// A media description inside an advert. Carried, not used. Its "hash" key
// stands for a digest handle that a document can never fill: only null (or
// no key) is accepted there, so the record has no member for it.
struct Media : RecordHeader {
  std::string name;  // "name"
  std::string url;   // "url"

  friend bool operator==(const Media&, const Media&) = default;
};

}  // namespace agent::model
