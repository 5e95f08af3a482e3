#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "client/common/plan_state.h"
#include "http/client.h"
#include "model/advert.h"
#include "model/limits.h"

namespace agent {

// The media still to be fetched or verified: media ID -> a copy of its
// advert. Lives as long as the process; an item leaves only when its media
// file is in place and verified. Main cycle thread only.
using LoadQueue = std::unordered_map<std::uint64_t, model::Advert>;

// Finds the adverts of a list by ID, in list order, without scanning the
// whole list per lookup. Holds pointers into the list it was built from,
// which must outlive it and stay unchanged.
class AdvertsById {
 public:
  struct Slot {
    std::uint64_t id;
    const model::Advert* advert;
  };

  explicit AdvertsById(const model::Adverts& adverts);
  // Indexes only the adverts for which keep(advert) is true.
  AdvertsById(const model::Adverts& adverts, bool (*keep)(const model::Advert&));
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

// The most items the load queue holds. Items outlive the plan that queued
// them, so a plan service that sends a new plan of new, unfetchable media
// every cycle would otherwise grow the queue (and the downloads tried in
// every pass) by up to a whole advert list per cycle, for good. One plan
// can name at most every advert of its list, so the bound equals the
// advert list's bound and the plan in force always fits.
inline constexpr std::size_t kMaxQueuedMedia = model::kMaxAdverts;

// Puts every advert that the plan's entries list into queue (replacing what
// is stored under that ID) and logs "Media loading queued" for each. An ID
// that the plan lists more than once is queued and logged at its first
// listing only, so the work a plan causes grows with the adverts it names,
// not with how often it names them. Items the plan does not reference stay
// queued, unless keeping them would take the queue past kMaxQueuedMedia:
// then those items leave the queue first, with one WARN "Media loading
// dropped" that counts them (a later plan that names them queues them
// again).
void LoadQueueFill(const PlanState& state, LoadQueue& queue);

// The counters of one loading pass, as "Loading finished" reports them.
struct MediaLoadCounts {
  std::uint64_t loaded = 0;  // downloaded, verified and filed
  std::uint64_t failed = 0;  // left queued for the next pass
  std::uint64_t exists = 0;  // already filed and still valid
  // Not in "Loading finished": the body bytes that arrived in the pass,
  // those of failed and rejected downloads included.
  std::uint64_t bytes = 0;
};

struct MediaLoadOptions {
  http::Client& client;              // downloads the media; not owned
  std::string files;                 // the media directory
  std::string staging_dir = "/tmp";  // where downloads are staged
  // When set, receives the counters of every pass over a non-empty queue,
  // up to the item that stopped it early; untouched for an empty queue.
  // Not owned.
  MediaLoadCounts* counts = nullptr;
};

// One loading pass over every queued item. An item with a staging file
// <staging_dir>/<campaign>.<id> has that file verified; one without is
// first looked for in the media directory, and downloaded into a new
// staging file (hashed as it arrives) only when <files>/<hash><ext> is not
// there with the right content. A staging name held by what is not the
// agent's own staging file (a link, a FIFO, another user's file, a file
// with a second name) counts as none, with a WARN "File checking failed";
// the download then goes to <campaign>.<id>.XXXXXX, a name of its own. A verified staging file is filed as
// <files>/<hash><ext>. Items that end filed or found present and valid
// leave the queue, and no staging file of theirs stays behind; every other
// outcome is logged and leaves them queued for the next pass. A download
// that fails leaves no staging file.
// Each move runs behind the next item's download (BackgroundMover).
// Returns an error only when moving a verified file into the media
// directory failed (the pass stops without its summary once it learns of
// it, at the latest before the next item's own move: that item keeps its
// verified staging file for the next pass), or when the
// media directory could not be flushed after the pass had filed media into
// it (the summary is logged, the files stay in place).
Status MediaLoad(LoadQueue& queue, const MediaLoadOptions& options);

// The extension of a media file, from its URL taken as plain text: of the
// last "/"-separated element (trailing "/" dropped), the part from its last
// "." on, or empty. An empty URL gives ".", one of only "/" gives "".
std::string MediaExt(std::string_view url);

}  // namespace agent
