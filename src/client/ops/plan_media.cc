/*
 * Works out which media files and subplan files a plan needs, so that the loader can queue them
 * and cleanup can keep them. PlanMediaOf builds this from the plan and advert list in memory.
 * PlanMediaOnDisk rebuilds it from the subplan files of the newest plan in a directory, parsing
 * their four-field lines into adverts. Both feed adverts through a Collector, which gives each
 * media file name one item and adds it to the keep set. The on-disk path first picks a name prefix
 * with NewestPrefix, then reads each matching file with ReadWhole and parses it with ParseLines.
 */
#include "client/ops/plan_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/decimal.h"
#include "base/unique_fd.h"
#include "client/loader/load_queue.h"
#include "client/subplans/subplan_writer.h"
#include "log/log.h"
#include "model/adverts_by_id.h"
#include "model/media_path.h"
#include "storage/dir_listing.h"

namespace agent {
namespace {

// A hash that can name a file in the media directory; the subplan writer
// gives no line for any other.
bool NamesFile(std::string_view hash) {
  // An empty name, a dot entry or a slash would make the hash name a different directory entry. A
  // NUL would cut the name short once it is handed to a system call.
  return !hash.empty() && hash != "." && hash != ".." && hash.find('/') == std::string_view::npos &&
         hash.find('\0') == std::string_view::npos;
}

// Builds "<created>.<start>.mediaplan", so created 100 and start 160 give "100.160.mediaplan". Its
// first part is the prefix that NewestPrefix later finds on disk.
std::string SubplanName(std::int64_t created, std::int64_t start) {
  DecimalBuffer a;
  DecimalBuffer b;
  std::string name(FormatDecimalInt(created, a));
  return name.append(".").append(FormatDecimalInt(start, b)).append(".mediaplan");
}

// Adds items one by one, each media file name once.
class Collector {
 public:
  // Holds a reference, so the PlanMedia must outlive the Collector.
  explicit Collector(PlanMedia& out) : out_(out) {}

  void Add(const model::Advert& ad, std::int64_t start) {
    if (!NamesFile(ad.hash)) return;
    std::string name = model::MediaFileName(ad);
    // The stored value is out_.media.size() before the push_back below, which is the index the new
    // item will take. A second advert with the same file name finds that index instead.
    const auto [it, fresh] = index_.try_emplace(name, out_.media.size());
    if (!fresh) {
      PlanMediaItem& item = out_.media[it->second];
      // Keeps the minimum: an item first seen at start 300 and later at 120 ends with first_start
      // 120.
      if (start < item.first_start) item.first_start = start;
      return;
    }
    // The name goes into the keep set here, before the push_back below moves it.
    out_.keep.Add(name);
    out_.media.push_back(PlanMediaItem{std::move(name), ad, start});
  }

  // Adds the name to the keep set only, so the file survives cleanup without becoming an item the
  // loader queues.
  void Keep(const model::Advert& ad) {
    if (NamesFile(ad.hash)) out_.keep.Add(model::MediaFileName(ad));
  }

 private:
  PlanMedia& out_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The first dot-separated part of the newest subplan file name, as the
// plans cleanup finds it; nothing when there is none.
std::optional<std::string> NewestPrefix(const storage::DirListing& listing) {
  const auto& entries = listing.entries();
  // Walks backwards, so the result comes from the last qualifying entry in listing order.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view name = it->name;
    const std::size_t first = name.find('.');
    // Needs at least two dots: "100.160.mediaplan" qualifies, while "100.tmp" is skipped.
    if (first == std::string_view::npos || name.find('.', first + 1) == std::string_view::npos) continue;
    std::int64_t value = 0;
    // The parsed value is discarded; parsing only checks that the prefix is a decimal number.
    if (ParseDecimalInt(name.substr(0, first), &value)) return std::string(name.substr(0, first));
  }
  return std::nullopt;
}

Result<std::string> ReadWhole(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which S_ISREG then rejects. O_NOFOLLOW
  // refuses a symbolic link at the last path component.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSubplanBytes) {
    return Error("read " + path + ": larger than " + std::to_string(kMaxSubplanBytes) + " bytes");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat ends its read early at n == 0, and this drops the unfilled
  // tail.
  text.resize(at);
  return text;
}

// The adverts of one subplan file's lines, or why they do not parse.
Result<std::vector<model::Advert>> ParseLines(std::string_view text, const std::string& path) {
  std::vector<model::Advert> lines;
  std::size_t number = 0;
  // Empty text yields an empty vector and no error.
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const auto bad = [&](std::string_view why) {
      return Error("parse " + path + ": line " + std::to_string(number) + ": " + std::string(why));
    };
    // A last line without a line feed fails the whole file, not just that line.
    if (end == std::string_view::npos) return bad("no line feed at its end");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
      // The first three fields end at a space; the fourth takes the rest of the line.
      const std::size_t space = i < 3 ? line.find(' ') : line.size();
      if (space == std::string_view::npos) return bad("fewer than four fields");
      fields[i] = line.substr(0, space);
      line.remove_prefix(i < 3 ? space + 1 : space);
      // Two adjacent spaces produce an empty field here.
      if (fields[i].empty()) return bad("an empty field");
    }
    if (fields[3].find(' ') != std::string_view::npos) return bad("more than four fields");
    std::int64_t id = 0;
    model::Advert ad;
    if (!ParseDecimalInt(fields[0], &id) || !ParseDecimalInt(fields[1], &ad.campaign)) {
      return bad("an ID or campaign that is not a decimal number");
    }
    ad.id = static_cast<std::uint64_t>(id);
    ad.url = std::string(fields[2]);
    ad.hash = std::string(fields[3]);
    lines.push_back(std::move(ad));
  }
  return lines;
}

}  // namespace

PlanMedia PlanMediaOf(const PlanState& state) {
  PlanMedia out;
  out.plan_id = state.mediaplan.id;
  out.slots = state.mediaplan.entries.size();
  Collector collect(out);
  const model::AdvertsById index(state.adverts);
  // IDs already met, so that unadvertised entries and Keep calls happen once per ID, however many
  // entries repeat it.
  std::unordered_set<std::int64_t> seen;
  // Two entries with the same start give the same subplan name, and the name is listed once.
  std::unordered_set<std::string> subplans;
  const std::int64_t created = state.mediaplan.created.Unix();
  for (const model::Entry& entry : state.mediaplan.entries) {
    const std::int64_t start = entry.start.Unix();
    if (std::string name = SubplanName(created, start); subplans.insert(name).second) {
      out.subplans.push_back(std::move(name));
    }
    for (const std::int64_t id : entry.entries) {
      const std::span<const model::AdvertsById::Slot> slots = index.Find(id);
      const bool first = seen.insert(id).second;
      if (slots.empty()) {
        if (first) out.unadvertised.push_back(id);
        continue;
      }
      // Later listings only move an item's earliest start.
      collect.Add(*slots.back().advert, start);
      if (!first) continue;
      for (const model::AdvertsById::Slot& slot : slots) collect.Keep(*slot.advert);
    }
  }
  return out;
}

// Returns true at the first ID without an advert; a plan with no entries gives false.
bool PlanLacksAdverts(const PlanState& state) {
  const model::AdvertsById index(state.adverts);
  for (const model::Entry& entry : state.mediaplan.entries) {
    for (const std::int64_t id : entry.entries) {
      if (index.Find(id).empty()) return true;
    }
  }
  return false;
}

PlanMedia PlanMediaOnDisk(const std::string& plans_dir) {
  PlanMedia out;
  const Result<storage::DirListing> listing = storage::DirListing::Read(plans_dir, storage::DirListing::Times::kWithout);
  if (!listing) {
    LogWarn("Subplan file unreadable", {{"path", plans_dir}, {"error", listing.error()}});
    return out;
  }
  const std::optional<std::string> prefix = NewestPrefix(*listing);
  // No qualifying name leaves everything empty, including the keep set.
  if (!prefix) return out;
  Collector collect(out);
  // The trailing dot stops prefix "10" from matching "100.160.mediaplan".
  const std::string head = *prefix + ".";
  for (const storage::DirEntry& entry : listing->entries()) {
    if (!entry.name.starts_with(head) || !entry.name.ends_with(".mediaplan")) continue;
    const std::string path = listing->PathOf(entry.name);
    Result<std::string> text = ReadWhole(path);
    Result<std::vector<model::Advert>> lines =
        text ? ParseLines(*text, path) : Result<std::vector<model::Advert>>(text.error());
    if (!lines) {
      LogWarn("Subplan file unreadable", {{"path", path}, {"error", lines.error()}});
        continue;
    }
    // Counts files that parsed, not plan entries; plan_id stays 0 on this path.
    ++out.slots;
    out.subplans.emplace_back(entry.name);
    // The files carry no start, so every item's first_start is 0.
    for (const model::Advert& ad : *lines) collect.Add(ad, 0);
  }
  return out;
}

}  // namespace agent
