/*
 * Turns the current plan into one text file per entry for a reader that splits lines at line feeds
 * and fields at spaces. MediaplanFill indexes the advert list by ID once, then for each entry
 * FillEntry has BuildContent render its lines, writes them whole to a staging file and moves that
 * open file to its final name. The index holds pointers into state.adverts, which must stay
 * unchanged for the call. The loop stops at the first entry that fails.
 */
#include "client/common/subplan_writer.h"

#include <cstdint>
#include <string_view>

#include "client/common/file_helpers.h"
#include "client/common/load_queue.h"
#include "log/log.h"

namespace agent {
namespace {

// The reader splits lines at line feeds and fields at spaces, so a field
// that is empty or holds a space or control byte would break the structure.
bool FitsLine(std::string_view field) {
  if (field.empty()) return false;
  for (const unsigned char c : field) {
    // 0x00 to 0x20 covers every control byte below space and the space itself, and 0x7f is DEL;
    // bytes above 0x7f, as in UTF-8 text, pass.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string BuildContent(const model::Entry& entry, const AdvertsById& index) {
  std::string content;
  for (const std::int64_t media_id : entry.entries) {
    // A media ID listed twice gives its lines twice, and one that matches no advert gives none;
    // one ID can match several adverts, each giving a line in list order.
    for (const AdvertsById::Slot& slot : index.Find(media_id)) {
      const model::Advert& ad = *slot.advert;
      if (!FitsLine(ad.url) || !FitsLine(ad.hash)) {
        LogWarn("Subplan line skipped", {{"MID", media_id}, {"CID", ad.campaign}});
        continue;
      }
      content.append(std::to_string(media_id)).append(" ");
      content.append(std::to_string(ad.campaign)).append(" ");
      content.append(ad.url).append(" ").append(ad.hash).append("\n");
    }
  }
  return content;
}

Status FillEntry(std::int64_t created, const model::Entry& entry, const AdvertsById& index,
                 const std::string& plans_dir, const std::string& staging_dir) {
  // Example: created 600 and start 900 give the stem "600.900"; a time before 1970 gives a leading
  // minus, as in "-60.0".
  const std::string stem = std::to_string(created) + "." + std::to_string(entry.start.Unix());
  const std::string staging = staging_dir + "/" + stem;
  const std::string content = BuildContent(entry, index);

  Result<UniqueFd> fd = CreateStagingFile(staging, 0644);
  if (!fd) return fd.error();
  if (Status written = WriteAll(fd->get(), content, staging); !written) return written;
  LogDebug("Subplan filled", {{"path", staging}, {"size", content.size()}});

  // Published from the descriptor that was written, not by reopening the
  // shared staging path.
  const std::string final_path = plans_dir + "/" + stem + ".mediaplan";
  if (Status moved = MoveOpenFile(fd->get(), staging, final_path); !moved) return moved;
  LogDebug("Subplan moved", {{"path", final_path}});
  return Ok();
}

}  // namespace

Status MediaplanFill(const PlanState& state, const std::string& plans_dir,
                     const std::string& staging_dir) {
  const std::int64_t created = state.mediaplan.created.Unix();
  const AdvertsById index(state.adverts);
  for (const model::Entry& entry : state.mediaplan.entries) {
    if (Status filled = FillEntry(created, entry, index, plans_dir, staging_dir); !filled) {
      return filled;
    }
  }
  LogDebug("Mediaplan filled");
  return Ok();
}

}  // namespace agent
