/*
 * Checks the files that sit under final names. A media name must be 128 lowercase hex digits,
 * optionally followed by an extension that starts with a dot. A subplan name must be
 * <decimal>.<decimal>.mediaplan. KindOf sorts a path by its exact parent directory and its name.
 * Problem then compares the content against the name's hash or against the expected subplan text.
 * The model Check caches each result per file version, while the tree Check reads the two
 * directories below a root.
 */
#include "final_names.h"

#include <dirent.h>

#include <tuple>

#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent::powercut {
namespace {

// A SHA-512 digest is 64 bytes, so its hex text is 128 characters.
constexpr std::size_t kHashTextSize = 128;

// One leading minus is allowed, so "-12" passes, while "-" and "" fail.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A directory that cannot be opened gives an empty list, not an error.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

}  // namespace

std::string_view MediaNameHash(std::string_view name) {
  if (name.size() < kHashTextSize) return {};
  const std::string_view hash = name.substr(0, kHashTextSize);
  if (hash.find_first_not_of("0123456789abcdef") != std::string_view::npos) return {};
  // The extension, when there is one, begins with its dot.
  if (name.size() > kHashTextSize && name[kHashTextSize] != '.') return {};
  return hash;
}

bool IsSubplanName(std::string_view name) {
  constexpr std::string_view kSuffix = ".mediaplan";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const std::size_t dot = name.find('.');
  // The split is at the first dot, so "12.3" passes but "1.2.3" fails because "2.3" is not
  // decimal.
  return dot != std::string_view::npos && IsDecimal(name.substr(0, dot)) && IsDecimal(name.substr(dot + 1));
}

FinalNames::FinalNames(std::string media_dir, std::string plans_dir, std::map<std::string, std::string> subplans)
    : media_dir_(std::move(media_dir)), plans_dir_(std::move(plans_dir)), subplans_(std::move(subplans)) {}

FinalNames::Kind FinalNames::KindOf(const std::string& path) const {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Kind::kOther;
  const std::string_view dir = std::string_view(path).substr(0, slash);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  // The directory must match exactly, so a hash name inside a subdirectory of media_dir_ counts as
  // kOther.
  if (dir == media_dir_ && !MediaNameHash(name).empty()) return Kind::kMedia;
  if (dir == plans_dir_ && IsSubplanName(name)) return Kind::kSubplan;
  return Kind::kOther;
}

std::string FinalNames::Problem(const std::string& path, const std::string& content) const {
  // Any path that is not media is treated as a subplan here, so callers pass only kMedia or
  // kSubplan paths.
  const std::string name = path.substr(path.rfind('/') + 1);
  if (KindOf(path) == Kind::kMedia) {
    if (testing::Sha512Hex(content) == MediaNameHash(name)) return {};
    return path + ": " + std::to_string(content.size()) + " bytes whose SHA-512 is not the name's";
  }
  const auto it = subplans_.find(name);
  // A well-formed subplan name that is missing from subplans_ is always reported.
  if (it == subplans_.end()) return path + ": a subplan file of no plan the service gave";
  if (it->second == content) return {};
  return path + ": " + std::to_string(content.size()) + " bytes, not the " + std::to_string(it->second.size()) +
         " bytes of its lines";
}

std::vector<std::string> FinalNames::Check(const DiskModel& model, const CrashState& state) {
  std::vector<std::string> problems;
  for (const StateEntry& e : state.entries) {
    // Directories and names of any other form are neither hashed nor reported.
    if (e.dir || KindOf(e.path) == Kind::kOther) continue;
    const auto key = std::make_tuple(e.path, e.inode, e.pos.ops, e.pos.partial);
    auto it = problems_.find(key);
    // The key is (path, inode, ops, partial), so a file version met in many crash states is
    // checked only once.
    if (it == problems_.end()) it = problems_.emplace(key, Problem(e.path, model.Content(e.inode, e.pos))).first;
    if (!it->second.empty()) problems.push_back(it->second);
  }
  return problems;
}

std::vector<std::string> FinalNames::Check(const std::string& root) const {
  std::vector<std::string> problems;
  for (const std::string& dir : {media_dir_, plans_dir_}) {
    for (const std::string& name : Names(root + "/" + dir)) {
      const std::string path = dir + "/" + name;
      if (KindOf(path) == Kind::kOther) continue;
      // The path is relative to root, so the messages name it the same way the model Check does.
      std::string problem = Problem(path, testing::ReadFile(root + "/" + path));
      if (!problem.empty()) problems.push_back(std::move(problem));
    }
  }
  return problems;
}

}  // namespace agent::powercut
