#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

// The room a download or a move leaves free on its file system beyond
// itself: what the subplan files of a plan and the system around the agent
// need, so that media never crowd them out.
inline constexpr std::uint64_t kFreeSpaceReserveBytes = std::uint64_t{4} << 20;

// What may go to make room, and what must stay.
struct RoomOptions {
  std::string files;        // the media directory
  std::string staging_dir;  // where downloads are staged
  // True for a media file name that the plan in force names: never
  // removed. Empty: the plan in force is not known, and no media file goes.
  std::function<bool(std::string_view name)> keep_media = nullptr;
  // True for a staging name ("<campaign>.<id>") of an item still queued:
  // never removed, nor its record. Empty: none goes.
  std::function<bool(std::string_view stem)> staging_in_use = nullptr;
  // Held while media files are removed. nullptr: none.
  std::mutex* media_dir_lock = nullptr;
  // See kFreeSpaceReserveBytes.
  std::uint64_t reserve_bytes = kFreeSpaceReserveBytes;
};

// Bytes free to this process on the file system that holds the open file
// fd; nothing when it cannot be told.
std::optional<std::uint64_t> FreeBytes(int fd);

// Makes room for needed more bytes on the file system that holds fd, so
// that needed + options.reserve_bytes are free there: removes media files
// that the plan in force does not name, oldest first, then staging files
// and their resume records of items no longer queued, oldest first, only
// those on that file system, and only until there is room. Each removal is
// logged at INFO ("Media removed for room", "File removed for room").
// Returns the bytes free at the end (those the file system had when room
// cannot be told: nothing is removed then).
std::uint64_t MakeRoom(int fd, std::uint64_t needed, const RoomOptions& options);

// Whether error is the file system's "no space left on device" or "disk
// quota exceeded".
bool IsOutOfSpace(const Error& error);

}  // namespace agent
