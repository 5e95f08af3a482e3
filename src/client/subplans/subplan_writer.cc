#include "client/subplans/subplan_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/write_all.h"
#include "fs/file_helpers.h"
#include "model/adverts_by_id.h"
#include "fs/publish_batch.h"
#include "log/log.h"

namespace agent {
namespace {

// The reader splits lines at line feeds and fields at spaces, so a field
// that is empty or holds a space or control byte would break the structure.
bool FitsLine(std::string_view field) {
  if (field.empty()) return false;
  for (const unsigned char c : field) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A reader finds a line's media file at <files>/<hash><ext>. A hash that
// holds "/" or is "." or ".." can never name a filed media file (those are
// named by 128 hexadecimal digits), and joined that way it would lead out
// of the media directory.
bool NamesMediaFile(std::string_view hash) {
  return hash != "." && hash != ".." && hash.find('/') == std::string_view::npos;
}

bool GivesLine(const model::Advert& ad) {
  return FitsLine(ad.url) && FitsLine(ad.hash) && NamesMediaFile(ad.hash);
}
bool GivesNoLine(const model::Advert& ad) { return !GivesLine(ad); }

// The adverts of the list in force by ID, split into those that give a line
// and those that are skipped, so that the work of an ID listed many times
// grows with the lines it gives, never with the adverts it skips.
struct LineIndex {
  explicit LineIndex(const model::Adverts& adverts)
      : lines(adverts, GivesLine), skipped(adverts, GivesNoLine) {}
  model::AdvertsById lines;
  model::AdvertsById skipped;
};

std::uint64_t LineBytes(std::int64_t media_id, const model::Advert& ad) {
  DecimalBuffer id;
  DecimalBuffer campaign;
  return FormatDecimalInt(media_id, id).size() + FormatDecimalInt(ad.campaign, campaign).size() +
         ad.url.size() + ad.hash.size() + 4;
}

// The bytes that all subplan files of the plan would hold together, counted
// until they pass limit.
std::uint64_t PlanBytes(const model::Mediaplan& plan, const LineIndex& index, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const model::Entry& entry : plan.entries) {
    for (const std::int64_t media_id : entry.entries) {
      for (const model::AdvertsById::Slot& slot : index.lines.Find(media_id)) {
        total += LineBytes(media_id, *slot.advert);
      }
      if (total > limit) return total;
    }
  }
  return total;
}

// Writes a file through a buffer of kSubplanWriteBuffer bytes, so memory
// stays the same whatever the file's size. Keeps the first failure; once
// failed, further pieces are dropped.
class BufferedFile {
 public:
  BufferedFile(int fd, const std::string& path) : fd_(fd), path_(path) {
    buffer_.reserve(kSubplanWriteBuffer);
  }

  void Append(std::string_view piece) {
    written_ += piece.size();
    if (buffer_.size() + piece.size() <= kSubplanWriteBuffer) {
      buffer_.append(piece);
      return;
    }
    Flush();
    if (piece.size() < kSubplanWriteBuffer) {
      buffer_.append(piece);
    } else if (status_.ok()) {
      status_ = WriteAll(fd_, piece, path_);  // a long field goes straight through
    }
  }

  // Writes what is buffered; the first failure of the whole file.
  Status Finish() {
    Flush();
    return status_;
  }

  std::uint64_t size() const { return written_; }

 private:
  void Flush() {
    if (status_.ok() && !buffer_.empty()) status_ = WriteAll(fd_, buffer_, path_);
    buffer_.clear();
  }

  const int fd_;
  const std::string& path_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  Status status_;
};

// Removes a staging file when it goes out of scope, unless released: once
// handed to the batch, the batch sees to it.
class StagingGuard {
 public:
  explicit StagingGuard(const std::string& path) : path_(path) {}
  ~StagingGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void Release() { armed_ = false; }

 private:
  const std::string& path_;
  bool armed_ = true;
};

// Writes the staging file of each entry and publishes them in batches
// (PublishBatch): all of a plan's files are made durable together, then
// named one after the other, and the plans directory is flushed once. The
// events of each entry come as it is published, in entry order, so they
// read as if each entry had been written and moved in turn. A skipped
// advert is reported once per plan, at the first listing of its ID.
class EntryWriter {
 public:
  EntryWriter(const LineIndex& index, const std::string& plans_dir, const std::string& staging_dir,
              const FileSyncCalls& calls, std::size_t* files_written)
      : index_(index),
        staging_dir_(staging_dir),
        batch_(plans_dir, calls),
        files_written_(files_written),
        warned_(index.skipped.size()) {}

  // Writes the entry's staging file and adds it to those waiting to be
  // published. A failure ends the writing: call Finish with it.
  Status Fill(std::int64_t created, const model::Entry& entry) {
    DecimalBuffer created_text;
    DecimalBuffer start_text;
    std::string stem(FormatDecimalInt(created, created_text));
    stem.append(".").append(FormatDecimalInt(entry.start.Unix(), start_text));
    const std::string name = stem + ".mediaplan";
    // An entry with the start of one still waiting replaces that one's
    // file, whose twin the waiting one holds: the waiting files go first.
    if (!batch_.Accepts(name)) {
      if (Status published = PublishWaiting(); !published) return published;
    }
    // A name of its own: a predictable one in a shared directory could be
    // taken by another user's file first, and block the subplan for good.
    Result<StagingFile> file = CreateUniqueStagingFile(staging_dir_, stem);
    if (!file) return file.error();
    // A partial staging file is of no use to anyone; it would only hold
    // space, on a disk that may just have run full.
    StagingGuard guard(file->path);
    BufferedFile out(file->fd.get(), file->path);
    WriteLines(entry, out);
    if (Status written = out.Finish(); !written) return written;
    const Filled filled{file->path, out.size()};
    guard.Release();
    if (Status added = batch_.Add(std::move(file->fd), file->path, name); !added) {
      // Its move failed: reported after the entries before it are published.
      failed_ = filled;
      return added;
    }
    filled_.push_back(filled);
    return Ok();
  }

  // Publishes the files still waiting and flushes the plans directory once.
  // failure is what ended the writing, if anything did. Returns the first
  // failure in entry order; "Mediaplan filled" when there was none.
  Status Finish(Status failure) {
    Status published = PublishWaiting();
    if (published.ok() && failed_) LogFilled(*failed_);
    Status flushed = named_ ? batch_.FlushDirectory() : Ok();
    if (!published) return published;
    if (!flushed) return flushed;
    if (!failure) return failure;
    LogDebug("Mediaplan filled");
    return Ok();
  }

 private:
  struct Filled {
    std::string path;  // the staging file
    std::uint64_t size = 0;
  };

  static void LogFilled(const Filled& filled) {
    LogDebug("Subplan filled", {{"path", filled.path}, {"size", filled.size}});
  }

  // Makes the waiting files durable and names them in entry order. On a
  // failure the files after the failing one are dropped: no file of theirs
  // is named, and their staging files go.
  Status PublishWaiting() {
    if (filled_.empty()) return Ok();
    if (Status flushed = batch_.Flush(); !flushed) {
      // Nothing can be named: the first waiting entry's move failed.
      LogFilled(filled_.front());
      DropWaiting();
      return flushed;
    }
    while (!filled_.empty()) {
      LogFilled(filled_.front());
      const std::string final_path = batch_.next_final();
      filled_.pop_front();
      named_ = true;
      if (Status published = batch_.PublishNext(); !published) {
        DropWaiting();
        return published;
      }
      ++*files_written_;
      LogDebug("Subplan moved", {{"path", final_path}});
    }
    return Ok();
  }

  void DropWaiting() {
    batch_.Discard();
    filled_.clear();
  }

  void WriteLines(const model::Entry& entry, BufferedFile& out) {
    for (const std::int64_t media_id : entry.entries) {
      const std::span<const model::AdvertsById::Slot> skipped = index_.skipped.Find(media_id);
      if (!skipped.empty() && !warned_[index_.skipped.Position(skipped.front())]) {
        warned_[index_.skipped.Position(skipped.front())] = true;
        for (const model::AdvertsById::Slot& slot : skipped) {
          LogWarn("Subplan line skipped", {{"MID", media_id}, {"CID", slot.advert->campaign}});
        }
      }
      for (const model::AdvertsById::Slot& slot : index_.lines.Find(media_id)) {
        const model::Advert& ad = *slot.advert;
        DecimalBuffer id;
        DecimalBuffer campaign;
        out.Append(FormatDecimalInt(media_id, id));
        out.Append(" ");
        out.Append(FormatDecimalInt(ad.campaign, campaign));
        out.Append(" ");
        out.Append(ad.url);
        out.Append(" ");
        out.Append(ad.hash);
        out.Append("\n");
      }
    }
  }

  const LineIndex& index_;
  const std::string& staging_dir_;
  PublishBatch batch_;
  std::size_t* const files_written_;
  std::deque<Filled> filled_;     // the entries waiting in batch_, in order
  std::optional<Filled> failed_;  // the entry whose move failed when added
  bool named_ = false;            // a file was given its final name
  std::vector<bool> warned_;
};

// Whether name is what CreateUniqueStagingFile makes of "<prefix><start>":
// prefix, a signed decimal, a dot and six random letters or digits.
bool IsStagingName(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kRandom = 6;
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 2 + kRandom) return false;
  std::string_view start = name.substr(prefix.size(), name.size() - prefix.size() - kRandom - 1);
  if (name[name.size() - kRandom - 1] != '.') return false;
  if (start.starts_with('-')) start.remove_prefix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_alnum = [&](char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  return !start.empty() && std::all_of(start.begin(), start.end(), is_digit) &&
         std::all_of(name.end() - kRandom, name.end(), is_alnum);
}

// Removes the staging files of this plan that a run cut short between
// writing and publishing left behind: nothing else would ever find them
// under their random names. Only regular files of this process's user; the
// plan's own time in the name keeps the files of other plans (and of other
// agents sharing the directory) out of reach. Best effort: what cannot be
// listed or removed stays.
void RemoveLeftovers(const std::string& staging_dir, std::int64_t created) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(staging_dir.c_str()), ::closedir);
  DIR* const dir = listing.get();
  if (dir == nullptr) return;
  DecimalBuffer created_text;
  const std::string prefix = std::string(FormatDecimalInt(created, created_text)) + ".";
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsStagingName(entry->d_name, prefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == self) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
}

Status FillAll(const PlanState& state, const std::string& plans_dir, const std::string& staging_dir,
               std::size_t* files_written, std::uint64_t max_bytes, const FileSyncCalls& calls) {
  const std::int64_t created = state.mediaplan.created.Unix();
  const LineIndex index(state.adverts);
  if (PlanBytes(state.mediaplan, index, max_bytes) > max_bytes) {
    return Error("subplan files of the plan would hold more than the limit of " +
                 std::to_string(max_bytes) + " bytes");
  }
  RemoveLeftovers(staging_dir, created);
  EntryWriter writer(index, plans_dir, staging_dir, calls, files_written);
  Status failure;
  for (const model::Entry& entry : state.mediaplan.entries) {
    failure = writer.Fill(created, entry);
    if (!failure) break;
  }
  return writer.Finish(std::move(failure));
}

}  // namespace

Status MediaplanFill(const PlanState& state, const std::string& plans_dir,
                     const std::string& staging_dir, std::size_t* files_written,
                     std::uint64_t max_bytes, const FileSyncCalls& calls) {
  std::size_t written = 0;
  std::size_t& count = files_written != nullptr ? *files_written : written;
  count = 0;
  try {
    return FillAll(state, plans_dir, staging_dir, &count, max_bytes, calls);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while writing subplan files");
  }
}

}  // namespace agent
