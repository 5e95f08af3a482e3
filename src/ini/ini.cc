#include "ini/ini.h"

#include <algorithm>
#include <utility>

namespace agent::ini {
namespace {

// One reference "%(name)s": where it starts, its whole length, its name.
struct Reference {
  std::size_t pos;
  std::size_t len;
  std::string_view name;
};

// The leftmost "%(" + one or more characters other than ")" + ")s". Every
// start before a given ")" shares that ")" as its only possible end, so the
// scan never looks at a byte twice.
std::optional<Reference> FindReference(std::string_view v) {
  std::size_t close = 0;
  for (std::size_t at = v.find("%("); at != std::string_view::npos; at = v.find("%(", at + 1)) {
    if (close < at + 2) close = v.find(')', at + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > at + 2 && close + 1 < v.size() && v[close + 1] == 's') {
      return Reference{at, close + 2 - at, v.substr(at + 2, close - at - 2)};
    }
  }
  return std::nullopt;
}

std::size_t CountOccurrences(std::string_view v, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = v.find(what); at != std::string_view::npos;
       at = v.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

std::string ReplaceAll(std::string_view v, std::string_view what, std::string_view with,
                       std::size_t result_size) {
  std::string out;
  out.reserve(result_size);
  std::size_t from = 0;
  for (std::size_t at = v.find(what); at != std::string_view::npos; at = v.find(what, from)) {
    out.append(v, from, at - from).append(with);
    from = at + what.size();
  }
  out.append(v, from);
  return out;
}

}  // namespace

const std::string* Section::Find(std::string_view key) const {
  const auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second.value;
}

int Section::Line(std::string_view key) const {
  const auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.line;
}

void Section::Set(std::string_view key, std::string value, int line) {
  const auto it = keys_.find(key);
  if (it != keys_.end()) {
    it->second = Entry{std::move(value), line};
  } else {
    keys_.emplace(std::string(key), Entry{std::move(value), line});
  }
}

namespace {

template <typename Map>
std::vector<std::string_view> SortedNames(const Map& map) {
  std::vector<std::string_view> names;
  names.reserve(map.size());
  for (const auto& [name, value] : map) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string_view> Section::KeyNames() const { return SortedNames(keys_); }

std::vector<std::string_view> File::SectionNames() const { return SortedNames(sections_); }

File::File() { sections_.emplace(std::string(kDefaultSection), Section()); }

const Section& File::Default() const { return *FindSection(kDefaultSection); }

const Section* File::FindSection(std::string_view name) const {
  const auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

Section& File::AddSection(std::string_view name) {
  auto it = sections_.find(name);
  if (it == sections_.end()) it = sections_.emplace(std::string(name), Section()).first;
  return it->second;
}

std::optional<std::string> File::Resolve(const Section& section, std::string_view key,
                                         std::vector<std::string>* found) const {
  const std::string* stored = section.Find(key);
  if (stored == nullptr) return std::nullopt;
  std::string value = *stored;
  if (value.find('%') == std::string::npos) return value;
  for (int pass = 0; pass < kMaxReferencePasses; ++pass) {
    const std::optional<Reference> ref = FindReference(value);
    if (!ref) break;
    const std::string* target = ref->name != key ? section.Find(ref->name) : nullptr;
    const bool in_section = target != nullptr;
    if (target == nullptr) target = Default().Find(ref->name);
    if (target == nullptr) break;
    if (in_section && found != nullptr) found->emplace_back(ref->name);
    // The reference text is copied: the replacement rebuilds value.
    const std::string what = value.substr(ref->pos, ref->len);
    const std::size_t count = CountOccurrences(value, what);
    const std::size_t result_size = value.size() - count * what.size() + count * target->size();
    if (result_size > kMaxResolvedLength) break;
    value = ReplaceAll(value, what, *target, result_size);
  }
  return value;
}

}  // namespace agent::ini
