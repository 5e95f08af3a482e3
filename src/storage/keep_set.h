#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace agent::storage {

// The names of the media files that the media cleanup keeps whatever their
// age: those that the plan in force names. Each name is held once, however
// many slots name it, and looked up by hash, so a plan of many slots costs
// one lookup per directory entry.
class KeepSet {
 public:
  void Add(std::string name) { names_.insert(std::move(name)); }
  bool Contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  std::size_t size() const { return names_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
};

}  // namespace agent::storage
