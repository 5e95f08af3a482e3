#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/record_header.h"
#include "model/timestamp.h"

namespace agent::model {

// One slot of a plan: when it starts and the media IDs it schedules.
struct Entry {
  Timestamp start;                    // "start"
  std::vector<std::int64_t> entries;  // "entries"

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The media plan document.
struct Mediaplan : RecordHeader {
  Timestamp created;           // "created"
  std::vector<Entry> entries;  // "entries"

  friend bool operator==(const Mediaplan&, const Mediaplan&) = default;
};

// Decodes a whole plan document under the acceptance rules and the bounds
// of model/limits.h; a document that breaks any of them is rejected whole
// with the reader's error text. Never throws: running out of memory is an
// error.
Result<Mediaplan> DecodeMediaplan(std::string_view body);

}  // namespace agent::model
