#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "fs/file_helpers.h"
#include "client/plan/plan_state.h"

namespace agent {

// The most bytes that the subplan files of one plan may hold together. Real
// plans need a few MiB at most; the bound keeps a plan service from filling
// the disk that the media need (one advert with a 4 KiB URL named a million
// times would make 4 GiB).
inline constexpr std::uint64_t kMaxSubplanBytes = std::uint64_t{256} << 20;

// Bytes gathered in memory before each write to a staging subplan file.
inline constexpr std::size_t kSubplanWriteBuffer = std::size_t{64} << 10;

// Writes one subplan file per entry of the current plan:
// <plans_dir>/<created>.<start>.mediaplan (Unix seconds, signed decimal).
// Each is written in a staging file <staging_dir>/<created>.<start>.XXXXXX
// of a name nobody can predict (CreateUniqueStagingFile) as its lines are
// made. The staging files are then published together (PublishBatch): made
// durable with one flush of a file system (that of the plans directory,
// which holds them or, from another file system, their copies), named one
// after the other, and the plans directory flushed once. No file is named
// before its bytes are durable. Staging files of the same plan that a run
// cut short left behind are removed first. Every line is
// "<media ID> <campaign> <URL> <hash>\n", one per advert that carries a
// listed ID, in entry and then list order, however often the ID is listed.
// An advert whose line would break the format or whose hash could not name
// a media file (an empty field, a space or control byte, a hash holding
// "/" or equal to "." or "..") gives no line, and one WARN "Subplan line
// skipped" per call however often it is listed.
//
// Events come per entry in entry order as each file is published:
// "Subplan filled" (its staging path and size), "Subplan moved"; then
// "Mediaplan filled". Before anything is written, a plan whose files would
// hold more than max_bytes together is refused with an error that names
// the bound. Otherwise returns the first failure to create, write, flush
// or name a file, as if the entries had been written and moved one by one:
// files of earlier entries stay in the plans directory (and are flushed
// there), later entries get none, and no staging file or twin of the plan
// is left. A failed flush of the batch names no file of it. A failed flush
// of the directory is returned with every file in place. *files_written
// (when given) receives the number of subplan files named, also on
// failure. calls: the flushes and renames, for tests to fail. Main cycle
// thread only; never throws.
Status MediaplanFill(const PlanState& state, const std::string& plans_dir,
                     const std::string& staging_dir = "/tmp", std::size_t* files_written = nullptr,
                     std::uint64_t max_bytes = kMaxSubplanBytes,
                     const FileSyncCalls& calls = FileSyncCalls());

}  // namespace agent
