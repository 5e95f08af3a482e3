// docs/architecture.md must describe the tree as it is. Its module map
// lists the folders under src/ from the lowest to the highest, each with
// the folders it includes; the tree must keep to it: every folder with
// sources has a row, every #include "X/..." of a folder goes to a folder its
// row lists, and a row lists only folders before it that its files include.
// Test and benchmark files may include testing/ from anywhere, and nothing
// else may. Every path the page names must exist, and every function it
// names (written `Name()` or `Class::Name()`) must be found in the files or
// folders named beside it, or anywhere under src/ when none are.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the fixture's SetUp then reports as
// unreadable.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// getline drops each newline; a trailing newline adds no empty last line. Callers number lines
// from one by counting these entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The `code spans` of a piece of Markdown, without their backticks.
std::vector<std::string> CodeSpans(std::string_view text) {
  std::vector<std::string> spans;
  // Backticks pair up left to right, each search resuming after the last closing one: in "`x`y`"
  // the only span is x, and the unmatched last backtick ends the search.
  for (std::size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    spans.emplace_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return spans;
}

// ASCII letters, digits and underscore only; any other byte, non-ASCII included, counts as a word
// boundary.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether word occurs in text with no identifier character either side;
// with call set, it must be followed by "(".
bool HasWord(std::string_view text, std::string_view word, bool call = false) {
  // Every occurrence is tried, stepping one character on, so a rejected match does not hide a
  // later one. For word Do in "DoMore(", the next character M fails the plain test, and with call
  // set it fails because it is not '('.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if (at > 0 && IsIdentChar(text[at - 1])) continue;
    if (call ? (end < text.size() && text[end] == '(') : (end == text.size() || !IsIdentChar(text[end]))) {
      return true;
    }
  }
  return false;
}

// ---- The module map ----------------------------------------------------

struct Row {
  std::string folder;                 // under src/, e.g. "client/loader"
  std::vector<std::string> includes;  // the code spans of the last cell
  // The row's one-based line in the page, shown when a folder has a second row.
  int line = 0;
};

// The rows of the table under "## Module map" whose first cell is a code
// span naming a folder under src/, in the page's order.
std::vector<Row> ModuleMap(const std::string& markdown) {
  std::vector<Row> rows;
  bool in_section = false;
  int number = 0;
  for (const std::string& line : Lines(markdown)) {
    ++number;
    // Any level-two heading switches the section on or off, so rows under a later "## " heading
    // are ignored; a "### " heading does not match and leaves the state as it is.
    if (line.starts_with("## ")) in_section = line == "## Module map";
    // The header, the separator row and rows such as `tests/e2e` are skipped because their first
    // cell does not start with a backticked src/ path.
    if (!in_section || !line.starts_with("| `src/")) continue;
    std::string_view cells(line);
    while (cells.ends_with(' ') || cells.ends_with('|')) cells.remove_suffix(1);
    // With trailing blanks and pipes trimmed, the first cell runs up to the second pipe (the
    // search starts at 1 to pass the leading one) and the last cell starts at the final pipe.
    const std::vector<std::string> first = CodeSpans(cells.substr(0, cells.find('|', 1)));
    if (first.empty()) continue;  // a backtick left open: no folder named
    Row row;
    // substr(4) drops "src/": `src/client/plan` gives client/plan.
    row.folder = first.front().substr(4);
    // Only the last cell's spans are includes; plain words such as "nothing" give an empty list,
    // and spans in middle cells like `Clock` are never read.
    row.includes = CodeSpans(cells.substr(cells.rfind('|')));
    row.line = number;
    rows.push_back(row);
  }
  return rows;
}

// ---- The tree ----------------------------------------------------------

struct Include {
  std::string file;    // under src/, e.g. "client/loader/pass.cc"
  int line = 0;
  std::string folder;  // the folder of what it includes, e.g. "fs"
};

struct Tree {
  // A file directly under src/ adds the empty folder name, since FolderOf finds no slash in it.
  std::set<std::string> folders;  // folders holding .cc, .h or .inc files
  std::vector<Include> includes;  // of another folder, in file order
};

bool IsSource(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".cc" || ext == ".h" || ext == ".inc";
}

// Everything before the last slash: "client/loader/pass.cc" gives "client/loader", "b/y.h" gives
// "b", and a name without a slash gives "".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The files are sorted before reading, so includes come out in path order and line order whatever
// order the directory iteration yields.
Tree Scan(const fs::path& src) {
  Tree tree;
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    if (e.is_regular_file() && IsSource(e.path())) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    // Paths relative to src with forward slashes, such as "a/x.cc", the form used in messages and
    // compared against map folders.
    const std::string file = path.lexically_relative(src).generic_string();
    const std::string folder = FolderOf(file);
    tree.folders.insert(folder);
    int number = 0;
    for (const std::string& line : Lines(ReadWhole(path))) {
      ++number;
      std::string_view rest(line);
      const auto skip_blanks = [&rest] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      };
      // A line counts only when, after optional blanks, it has '#', optional blanks, "include",
      // optional blanks and a double quote; angle-bracket includes and commented-out lines fail
      // one of these tests, while "  #  include" passes.
      skip_blanks();
      if (!rest.starts_with('#')) continue;
      rest.remove_prefix(1);
      skip_blanks();
      if (!rest.starts_with("include")) continue;
      rest.remove_prefix(7);
      skip_blanks();
      if (!rest.starts_with('"')) continue;
      // When no closing quote follows, find returns npos and the length npos - 1 takes the rest of
      // the line.
      const std::string_view target = rest.substr(1, rest.find('"', 1) - 1);
      const std::string to = FolderOf(std::string(target));
      // An include without a folder ("local.h") or of the file's own folder is no layering edge.
      // Nested folders compare whole: a file in c including "c/d/e.h" records c/d, which differs
      // from c.
      if (!to.empty() && to != folder) tree.includes.push_back({file, number, to});
    }
  }
  return tree;
}

// Only these name endings may include testing/, from any folder.
bool IsTestFile(const std::string& file) {
  return file.ends_with("_test.cc") || file.ends_with("_test.h") || file.ends_with("_benchmark.cc");
}

// Everything in which the tree and the map disagree, one line each.
std::vector<std::string> LayeringProblems(const std::vector<Row>& map, const Tree& tree) {
  std::vector<std::string> problems;
  // A folder's position in the page; a lower index means a lower layer.
  std::map<std::string, std::size_t> rank;  // folder -> its row, lowest first
  for (std::size_t i = 0; i < map.size(); ++i) {
    // emplace keeps the first row's index for a repeated folder, so later checks rank it by its
    // first occurrence.
    if (!rank.emplace(map[i].folder, i).second) {
      problems.push_back("src/" + map[i].folder + " has a second row (line " + std::to_string(map[i].line) + ")");
    }
  }
  for (const std::string& folder : tree.folders) {
    if (!rank.contains(folder)) problems.push_back("src/" + folder + " has no row in the module map");
  }
  // True only when to has a row strictly before from's; a folder without a row is never before
  // anything. Both call sites pass a from that has a row, as rank.at requires.
  const auto before = [&rank](const std::string& from, const std::string& to) {
    return rank.contains(to) && rank.at(to) < rank.at(from);
  };
  for (const Row& row : map) {
    if (!tree.folders.contains(row.folder)) {
      problems.push_back("the row of src/" + row.folder + " names no folder with sources");
    }
    for (const std::string& to : row.includes) {
      // A listed folder must sit earlier in the table, which keeps the map ordered lowest first:
      // base listing log, with log below it, is reported here.
      if (!before(row.folder, to)) {
        problems.push_back("the row of src/" + row.folder + " lists `" + to + "`, which is not listed before it");
      }
    }
  }
  std::map<std::string, std::set<std::string>> used;
  for (const Include& inc : tree.includes) {
    const std::string from = FolderOf(inc.file);
    const std::string where = "src/" + inc.file + ":" + std::to_string(inc.line);
    // Includes of testing/ are checked only for the including file's kind and never enter used, so
    // a row that lists `testing` is reported as unused.
    if (inc.folder == "testing") {
      if (!IsTestFile(inc.file)) problems.push_back(where + " includes testing/ but is no test or benchmark");
      continue;
    }
    used[from].insert(inc.folder);
    // A folder without a row has no list to check its includes against, but its includes already
    // count in used.
    if (!rank.contains(from)) continue;  // reported above
    const std::vector<std::string>& listed = map[rank.at(from)].includes;
    if (std::find(listed.begin(), listed.end(), inc.folder) == listed.end()) {
      problems.push_back(where + " includes " + inc.folder + "/, which the row of src/" + from +
                         " does not list" + (before(from, inc.folder) ? "" : " (and which is not listed before it)"));
    }
  }
  // used[row.folder] makes an empty set for a folder that includes nothing, so each folder its row
  // lists is then reported.
  for (const Row& row : map) {
    for (const std::string& to : row.includes) {
      if (!used[row.folder].contains(to)) {
        problems.push_back("the row of src/" + row.folder + " lists `" + to + "`, which none of its files includes");
      }
    }
  }
  return problems;
}

// ---- Names in the page -------------------------------------------------

struct References {
  std::vector<std::string> problems;
  int paths = 0;      // paths checked
  int functions = 0;  // functions checked
  int constants = 0;  // constants (kName) checked
};

// A span is a path only if it starts with one of these top folders and holds nothing but
// identifier characters, '/', '.' and '-': `src/a/f.cc` is one, `Thing::Do()` and `src/a b` are
// not.
bool IsRepoPath(const std::string& span) {
  static const std::string_view kTops[] = {"src/", "tests/", "docs/", "fuzz/", "bench/",
                                           "packaging/", "cmake/", "tools/", "scripts/"};
  if (!std::any_of(std::begin(kTops), std::end(kTops), [&](std::string_view t) { return span.starts_with(t); })) {
    return false;
  }
  return std::all_of(span.begin(), span.end(), [](char c) { return IsIdentChar(c) || c == '/' || c == '.' || c == '-'; });
}

// "Name()" or "A::B::Name()": the parts, else nothing.
std::vector<std::string> FunctionParts(const std::string& span) {
  // `Thing::Do()` gives {Thing, Do}. `Do(x)`, `a::()`, `2x()` and a bare `()` give nothing: the
  // parentheses must be empty and each part a non-empty identifier not starting with a digit.
  if (!span.ends_with("()") || span.size() < 3) return {};
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(span).substr(0, span.size() - 2);
  for (std::size_t sep; (sep = rest.find("::")) != std::string_view::npos; rest.remove_prefix(sep + 2)) {
    parts.emplace_back(rest.substr(0, sep));
  }
  parts.emplace_back(rest);
  for (const std::string& p : parts) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), IsIdentChar) || (p[0] >= '0' && p[0] <= '9')) return {};
  }
  return parts;
}

// A k, then a capital letter, then identifier characters: `kLimit` qualifies, `k` and `kind` do
// not.
bool IsConstant(const std::string& span) {
  return span.size() > 1 && span[0] == 'k' && span[1] >= 'A' && span[1] <= 'Z' &&
         std::all_of(span.begin(), span.end(), IsIdentChar);
}

// The units of a page that a name is looked up beside: each table row, each
// list item with its continuation lines, each paragraph.
std::vector<std::pair<int, std::string>> Units(const std::string& markdown) {
  std::vector<std::pair<int, std::string>> units;
  bool open = false;
  int number = 0;
  for (const std::string& line : Lines(markdown)) {
    ++number;
    std::string_view text(line);
    while (text.starts_with(' ')) text.remove_prefix(1);
    // A numbered item is digits and then ". ": "12. x" counts, while "1x. y" has a non-digit
    // before the dot.
    const bool item = text.starts_with("- ") ||
                      (!text.empty() && text[0] >= '0' && text[0] <= '9' && text.find(". ") != std::string_view::npos &&
                       std::all_of(text.begin(), text.begin() + text.find(". "), [](char c) { return c >= '0' && c <= '9'; }));
    // A blank line closes the open unit, so a paragraph after a list starts afresh.
    if (text.empty()) {
      open = false;
      continue;
    }
    if (!open || item || text.starts_with('|') || text.starts_with('#')) {
      units.emplace_back(number, std::string());
    }
    units.back().second += " " + std::string(text);
    // Table rows and headings never stay open, so the line after one always starts a unit of its
    // own.
    open = !text.starts_with('|') && !text.starts_with('#');
  }
  return units;
}

References CheckReferences(const std::string& markdown, const fs::path& root) {
  References refs;
  std::map<std::string, std::string> texts;  // every source under src/, by path from root
  // Keys are paths from root such as "src/a/f.cc", the same form as the spans the page writes.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "src")) {
    if (e.is_regular_file() && IsSource(e.path())) {
      texts[e.path().lexically_relative(root).generic_string()] = ReadWhole(e.path());
    }
  }
  for (const auto& [line, unit] : Units(markdown)) {
    const std::vector<std::string> spans = CodeSpans(unit);
    std::vector<std::string> places;  // sources named in the unit, and those of folders named
    for (const std::string& span : spans) {
      if (!IsRepoPath(span)) continue;
      ++refs.paths;
      const fs::path path = root / span;
      // A missing path is a problem. A directory contributes only the files directly in it, since
      // FolderOf must equal the span. An existing file counts as a place only when it is a source
      // under src/.
      if (!fs::exists(path)) {
        refs.problems.push_back("line " + std::to_string(line) + ": " + span + " does not exist");
      } else if (fs::is_directory(path)) {
        for (const auto& [file, text] : texts) {
          if (FolderOf(file) == span) places.push_back(file);
        }
      } else if (texts.contains(span)) {
        places.push_back(span);
      }
    }
    // Without a named source, a function may be found in any file under src/.
    const bool named = !places.empty();  // else a name may be anywhere
    if (!named) {
      for (const auto& entry : texts) places.push_back(entry.first);
    }
    for (const std::string& span : spans) {
      if (const std::vector<std::string> parts = FunctionParts(span); !parts.empty()) {
        ++refs.functions;
        // The last part must occur as a call and each qualifier as a whole word in the same file,
        // though not side by side: a file that mentions Thing and calls Do( elsewhere satisfies
        // `Thing::Do()`.
        const bool found = std::any_of(places.begin(), places.end(), [&](const std::string& file) {
          const std::string& text = texts.at(file);
          return HasWord(text, parts.back(), true) &&
                 std::all_of(parts.begin(), parts.end() - 1, [&](const std::string& q) { return HasWord(text, q); });
        });
        if (!found) {
          refs.problems.push_back("line " + std::to_string(line) + ": `" + span + "` is not in " +
                                  (named ? "the files named beside it" : "any file under src/"));
        }
      } else if (IsConstant(span)) {
        ++refs.constants;
        // Constants are always looked up in every source, whatever the unit names.
        if (std::none_of(texts.begin(), texts.end(), [&](const auto& entry) { return HasWord(entry.second, span); })) {
          refs.problems.push_back("line " + std::to_string(line) + ": `" + span + "` is in no file under src/");
        }
      }
    }
  }
  return refs;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// ---- The checks themselves, on small made-up maps and trees --------------

TEST(ModuleMapTest, ReadsTheMapRowsInOrderAndNothingElse) {
  const std::string page =
      "# Title\n"
      "| `src/elsewhere` | not in the map's section | `base` |\n"
      "## Module map\n"
      "| Folder | Holds | Includes |\n"
      "|---|---|---|\n"
      "| `src/base` | errors, `Clock` | nothing |\n"
      "| `src/client/plan` | the `MediaplanGetGET()` client | `base`, `http` |\n"
      "| `tests/e2e` | not a folder of src/ | `base` |\n"
      "| `src/open | a backtick left open | `base` |\n"
      "## Threads\n"
      "| `src/after` | not in the map's section | `base` |\n";
  const std::vector<Row> rows = ModuleMap(page);
  // Two rows: `src/elsewhere` and `src/after` lie outside the section, `tests/e2e` does not start
  // with src/, and `src/open` has no closing backtick within its first cell.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].folder, "base");
  EXPECT_TRUE(rows[0].includes.empty());
  // The base row is the page's sixth line.
  EXPECT_EQ(rows[0].line, 6);
  EXPECT_EQ(rows[1].folder, "client/plan");
  EXPECT_EQ(rows[1].includes, (std::vector<std::string>{"base", "http"}));
}

TEST(ModuleMapTest, ScanFindsQuotedIncludesOfOtherFolders) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("src/a"));
  fs::create_directories(dir.Path("src/c/d"));
  fs::create_directories(dir.Path("src/docs_only"));
  testing::WriteFile(dir.Path("src/a/x.cc"),
                     "#include \"b/y.h\"\n"
                     "#include <vector>\n"
                     "#include \"local.h\"\n"
                     "#include \"a/x.h\"\n"
                     "  #  include \"c/d/e.h\"\n"
                     "// #include \"z/w.h\"\n");
  testing::WriteFile(dir.Path("src/c/d/e.h"), "#pragma once\n");
  testing::WriteFile(dir.Path("src/docs_only/README.md"), "#include \"a/x.h\"\n");
  const Tree tree = Scan(dir.Path("src"));
  // docs_only holds only a README, so it is no source folder; c holds only the folder d, so it is
  // none either.
  EXPECT_EQ(tree.folders, (std::set<std::string>{"a", "c/d"}));
  ASSERT_EQ(tree.includes.size(), 2u);
  EXPECT_EQ(tree.includes[0].file, "a/x.cc");
  EXPECT_EQ(tree.includes[0].line, 1);
  EXPECT_EQ(tree.includes[0].folder, "b");
  EXPECT_EQ(tree.includes[1].line, 5);
  EXPECT_EQ(tree.includes[1].folder, "c/d");
}

TEST(ModuleMapTest, LayeringProblemsOfEachKind) {
  struct Case {
    const char* name;
    std::vector<Row> map;
    Tree tree;
    std::vector<std::string> expected;  // a part of each problem, in order; none: clean
  };
  // A two-layer map where log includes base, which each case varies in one way.
  const std::vector<Row> base_log = {{"base", {}, 1}, {"log", {"base"}, 2}};
  const std::set<std::string> two = {"base", "log"};
  const Include log_to_base{"log/log.cc", 3, "base"};
  const std::vector<Case> cases = {
      {"a clean tree", base_log, {two, {log_to_base}}, {}},
      {"an upward include", base_log, {two, {log_to_base, {"base/error.cc", 7, "log"}}},
       {"src/base/error.cc:7 includes log/, which the row of src/base does not list (and which is not listed before it)"}},
      {"a row that lists a folder below it", {{"base", {"log"}, 1}, {"log", {"base"}, 2}},
       {two, {log_to_base, {"base/error.cc", 7, "log"}}},
       {"the row of src/base lists `log`, which is not listed before it"}},
      {"an include its row does not list", {{"base", {}, 1}, {"log", {}, 2}}, {two, {log_to_base}},
       {"src/log/log.cc:3 includes base/, which the row of src/log does not list"}},
      {"a row that lists what nothing includes", base_log, {two, {}},
       {"the row of src/log lists `base`, which none of its files includes"}},
      {"a folder without a row", base_log, {{"base", "log", "fs"}, {log_to_base}},
       {"src/fs has no row in the module map"}},
      {"a row without a folder", {{"base", {}, 1}, {"gone", {}, 2}, {"log", {"base"}, 3}}, {two, {log_to_base}},
       {"the row of src/gone names no folder with sources"}},
      {"a second row", {{"base", {}, 1}, {"log", {"base"}, 2}, {"base", {}, 3}}, {two, {log_to_base}},
       {"src/base has a second row (line 3)"}},
      {"tests and benchmarks include testing from anywhere", {{"base", {}, 1}, {"log", {"base"}, 2}, {"testing", {"log"}, 3}},
       {{"base", "log", "testing"},
        {{"base/error_test.cc", 2, "testing"}, log_to_base, {"log/log_benchmark.cc", 4, "testing"},
         {"testing/temp_dir.cc", 1, "log"}}},
       {}},
      {"other files do not", {{"base", {}, 1}, {"testing", {}, 2}}, {{"base", "testing"}, {{"base/error.cc", 2, "testing"}}},
       {"src/base/error.cc:2 includes testing/ but is no test or benchmark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> problems = LayeringProblems(c.map, c.tree);
    // Counts must match exactly; each problem then needs only to contain its expected text, in the
    // same order.
    ASSERT_EQ(problems.size(), c.expected.size()) << Joined(problems);
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_NE(problems[i].find(c.expected[i]), std::string::npos) << problems[i];
    }
  }
}

TEST(ModuleMapTest, ReferencesAreLookedUpBesideTheirFiles) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("src/a"));
  fs::create_directories(dir.Path("src/b"));
  testing::WriteFile(dir.Path("src/a/f.cc"),
                     "constexpr int kLimit = 1;\n"
                     "Status Thing::Do(int x) { return Undone(x); }\n"
                     "void DoMore(int x) {}\n");
  // g.cc calls DoMore and Undone but defines neither Do nor More, which the whole-name cases rely
  // on.
  testing::WriteFile(dir.Path("src/b/g.cc"), "void Helper() { DoMore(1); Undone(2); }\n");
  struct Case {
    const char* page;
    std::vector<std::string> expected;  // a part of each problem, in order
  };
  const std::vector<Case> cases = {
      {"`Thing::Do()` in `src/a/f.cc`, with `kLimit`.\n", {}},
      {"`src/a` holds `Thing::Do()`.\n", {}},
      {"`Helper()`, found anywhere when no file is named.\n", {}},
      {"1. `src/a/f.cc`\n\n`Helper()`: another paragraph, looked up anywhere\n", {}},
      {"`src/a/gone.cc`\n", {"line 1: src/a/gone.cc does not exist"}},
      {"`Thing::Undo()` in `src/a/f.cc`\n", {"`Thing::Undo()` is not in the files named beside it"}},
      {"`Other::Do()` in `src/a/f.cc`\n", {"`Other::Do()` is not in the files named beside it"}},
      {"`Thing::Do()` in `src/b/g.cc`\n", {"`Thing::Do()` is not in the files named beside it"}},
      // Whole names only: neither "DoMore(" nor "Undone(" is a call of Do
      // or More.
      {"`Do()` and `More()` in `src/b`, but `DoMore()` is there\n", {"`Do()` is not", "`More()` is not"}},
      {"| `src/a/f.cc` | |\n| `Helper()` | |\n", {}},
      {"- `src/a/f.cc`\n  and `Helper()`, in the same item\n- `Missing()`\n",
       {"line 1: `Helper()` is not in the files named beside it", "line 3: `Missing()` is not in any file under src/"}},
      {"`kGone` and `kLimit`\n", {"`kGone` is in no file under src/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // A fresh check of the same tree for each page.
    const References refs = CheckReferences(c.page, dir.path());
    ASSERT_EQ(refs.problems.size(), c.expected.size()) << Joined(refs.problems);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NE(refs.problems[i].find(c.expected[i]), std::string::npos) << refs.problems[i];
    }
  }
}

// ---- The page and the tree as they are -----------------------------------

class ArchitectureDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = ReadWhole(fs::path(AGENT_PROJECT_DIR) / "docs/architecture.md");
    // A fatal failure in SetUp means the test bodies do not run against an empty page.
    ASSERT_FALSE(page_.empty()) << "cannot read docs/architecture.md";
  }
  std::string page_;
};

TEST_F(ArchitectureDocTest, ModuleMapMatchesTheIncludes) {
  const std::vector<Row> map = ModuleMap(page_);
  const Tree tree = Scan(fs::path(AGENT_PROJECT_DIR) / "src");
  ASSERT_FALSE(map.empty()) << "no module map found";
  // The lowest layer must be base and must list nothing.
  EXPECT_EQ(map.front().folder, "base");
  EXPECT_TRUE(map.front().includes.empty()) << "the lowest folder includes nothing";
  EXPECT_GT(tree.includes.size(), 100u) << "the scan found too few includes to be reading the tree";
  const std::vector<std::string> problems = LayeringProblems(map, tree);
  EXPECT_TRUE(problems.empty()) << "docs/architecture.md's module map and src/ disagree:\n" << Joined(problems);
}

TEST_F(ArchitectureDocTest, NamedPathsAndFunctionsExist) {
  const References refs = CheckReferences(page_, AGENT_PROJECT_DIR);
  // Each count above zero shows that paths, functions and constants were all found and checked, so
  // an empty problem list is not just a sign that nothing was read.
  EXPECT_GT(refs.paths, 0);
  EXPECT_GT(refs.functions, 0);
  EXPECT_GT(refs.constants, 0);
  EXPECT_TRUE(refs.problems.empty()) << "docs/architecture.md names what is not there:\n" << Joined(refs.problems);
}

}  // namespace
}  // namespace agent
