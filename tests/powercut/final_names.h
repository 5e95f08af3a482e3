#pragma once

// What a reader of the media and plans directories may meet under a final
// name: a media file named <128 lowercase hex digits><ext> whose content
// has exactly that SHA-512, and a subplan file <created>.<start>.mediaplan
// holding exactly the lines its plan gives. Names of any other form (twins,
// staging files, foreign files) are not final names and are not looked at.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "disk_model.h"

namespace agent::powercut {

// The hash text a final media name begins with; empty when name is not one.
std::string_view MediaNameHash(std::string_view name);
bool IsSubplanName(std::string_view name);

// The problems of the files under final names, one line each.
class FinalNames {
 public:
  // media_dir and plans_dir: paths below the root; subplans: every subplan
  // file name the plan service's plans give, with its content.
  FinalNames(std::string media_dir, std::string plans_dir, std::map<std::string, std::string> subplans);

  // In a state of the model. Contents are hashed once per file version.
  std::vector<std::string> Check(const DiskModel& model, const CrashState& state);
  // In a real tree below root.
  std::vector<std::string> Check(const std::string& root) const;

 private:
  enum class Kind { kOther, kMedia, kSubplan };
  Kind KindOf(const std::string& path) const;
  std::string Problem(const std::string& path, const std::string& content) const;

  std::string media_dir_;
  std::string plans_dir_;
  std::map<std::string, std::string> subplans_;
  // By name and file version.
  std::map<std::tuple<std::string, std::size_t, std::size_t, std::uint64_t>, std::string> problems_;
};

}  // namespace agent::powercut
