#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/plan/plan_state.h"
#include "model/advert.h"
#include "storage/keep_set.h"

namespace agent {

// One media file that a plan names, once however many slots name it.
struct PlanMediaItem {
  std::string name;             // <hash><ext>, in the media directory
  model::Advert advert;         // the advert the loader queues for it
  std::int64_t first_start = 0; // earliest start (Unix seconds) of the slots naming it
};

// What a plan needs on disk: its media files, each once, and its subplan
// files. Built from the plan in force with its advert list, or, before the
// first plan of a run, from the subplan files the last run wrote.
struct PlanMedia {
  std::uint64_t plan_id = 0;
  std::uint64_t slots = 0;                // entries of the plan
  std::vector<PlanMediaItem> media;       // in the order of first listing
  std::vector<std::string> subplans;      // subplan file names, each once
  std::vector<std::int64_t> unadvertised; // named IDs no advert carries, each once, in plan order
  // Every media file name any advert of a named ID gives: what the media
  // cleanup keeps.
  storage::KeepSet keep;
};

// The media of the plan in force: for each ID its entries list, the adverts
// of the list in force that carry it. The loader queues the last advert of
// an ID (in list order), so that one is the item checked on disk; every
// advert's file is kept. An advert whose hash cannot name a file in the
// media directory (empty, holding "/", "." or "..") names none. Each ID is
// looked up once, so a plan naming the same media in every slot costs one
// lookup per slot and one item.
PlanMedia PlanMediaOf(const PlanState& state);

// Whether the plan names a media ID that no advert of the list carries.
bool PlanLacksAdverts(const PlanState& state);

// The media that the subplan files of the newest plan in plans_dir name
// (the newest plan as the plans cleanup finds it: the last name in byte
// order whose first dot-separated part is a signed decimal number, with at
// least three parts). A file that cannot be read or whose lines do not
// parse ("<ID> <campaign> <URL> <hash>", each line ending in a line feed)
// names nothing (the age rule then applies to what it named), with one
// WARN "Subplan file unreadable" (path, error); the other files still
// count. A plans directory that cannot be listed names nothing, with the
// same WARN. Main cycle thread.
PlanMedia PlanMediaOnDisk(const std::string& plans_dir);

}  // namespace agent
