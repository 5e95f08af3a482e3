#include "ini/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent::ini {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;

class IniTest : public ::testing::Test {
 protected:
  Result<File> LoadText(const std::string& text) {
    const std::string path = dir_.Path("agent.ini");
    WriteFile(path, text);
    return Load(path);
  }

  TempDir dir_;
};

// The stored (unresolved) value, or "<none>".
std::string Stored(const File& file, std::string_view section, std::string_view key) {
  const Section* s = file.FindSection(section);
  if (s == nullptr) return "<no section>";
  const std::string* v = s->Find(key);
  return v == nullptr ? "<none>" : *v;
}

TEST_F(IniTest, Values) {
  struct Case {
    std::string text;
    std::string section, key, want;
  };
  const std::vector<Case> cases = {
      {"api = abc#def\n", "DEFAULT", "api", "abc"},
      {"api = abc;def", "DEFAULT", "api", "abc"},
      {"api = ab c # x ; y\n", "DEFAULT", "api", "ab c"},
      // The comment is cut first; the lone quote left stays.
      {"api = 'abc#def'\n", "DEFAULT", "api", "'abc"},
      {"api = `abc#def`\n", "DEFAULT", "api", "abc#def"},
      {"api = \"\"\"abc#def\"\"\"\n", "DEFAULT", "api", "abc#def"},
      {"api = '  abc  '\n", "DEFAULT", "api", "  abc  "},
      {"api = \"x\"\n", "DEFAULT", "api", "x"},
      {"api = 'a'b'\n", "DEFAULT", "api", "'a'b'"},
      {"api = 'x\"\n", "DEFAULT", "api", "'x\""},
      {"api = '\n", "DEFAULT", "api", "'"},
      {"api = ''\n", "DEFAULT", "api", ""},
      {"api : abc\n", "DEFAULT", "api", "abc"},
      {"api=abc", "DEFAULT", "api", "abc"},
      {"api: abc=1\n", "DEFAULT", "api", "abc=1"},
      {"a=b:c\n", "DEFAULT", "a", "b:c"},
      {"plans =\n", "DEFAULT", "plans", ""},
      {"plans = # only a comment\n", "DEFAULT", "plans", ""},
      {"my key = v\n", "DEFAULT", "my key", "v"},
      {"api = abc\r\n", "DEFAULT", "api", "abc"},
      {"api = a\rb\n", "DEFAULT", "api", "a\rb"},
      {"\xC2\xA0 api\xC2\xA0=\xE3\x80\x80" "abc\xC2\x85\n", "DEFAULT", "api", "abc"},
      {"\x01k\xff = \x02v\xfe\n", "DEFAULT", "\x01k\xff", "\x02v\xfe"},
      {std::string("k = a\0b\n", 8), "DEFAULT", "k", std::string("a\0b", 3)},
      // Quoted key names.
      {"\"my key\" = v\n", "DEFAULT", "my key", "v"},
      {"\" k \" = v\n", "DEFAULT", "k", "v"},
      {"`k:x=y` = v\n", "DEFAULT", "k:x=y", "v"},
      {"\"k\" junk : v\n", "DEFAULT", "k", "v"},
      {"\"\"\"a\"b\"\"\" = v\n", "DEFAULT", "a\"b", "v"},
      // Three quotes alone are too short to open a triple-quoted value.
      {"k = \"\"\"", "DEFAULT", "k", "\"\"\""},
      {"k = \"\"\"\"\"\"\n", "DEFAULT", "k", ""},
      // The last closing mark on the line ends the value.
      {"k = `a`b` c\n", "DEFAULT", "k", "a`b"},
      {"k = \"\"\"a\"\"\"b\"\"\" c\n", "DEFAULT", "k", "a\"\"\"b"},
      // Values spanning lines keep everything, line breaks included.
      {"k = \"\"\"one\n  # two ;\n[x]\nthree\"\"\" rest\nz=1\n", "DEFAULT", "k",
       "one\n  # two ;\n[x]\nthree"},
      {"k = `a\nb`c`d\n", "DEFAULT", "k", "a\nb`c"},
      {"k = `a\r\nb`\r\n", "DEFAULT", "k", "a\r\nb"},
      {"k = `a\nb`", "DEFAULT", "k", "a\nb"},
      // Backslash continuation.
      {"plans = /srv/\\\n   plans  \n", "DEFAULT", "plans", "/srv/plans"},
      {"plans = /srv/\\\n# note\n", "DEFAULT", "plans", "/srv/# note"},
      {"a = 1\\\n2\\\n 3 \nb = x\n", "DEFAULT", "a", "123"},
      {"a = x #c \\\ny\n", "DEFAULT", "a", "x #c y"},
      {"a = 'x\\\ny'\n", "DEFAULT", "a", "'xy'"},
      {"a = x\\\n\ny = 2\n", "DEFAULT", "a", "x"},
      {"a = x\\\n\ny = 2\n", "DEFAULT", "y", "2"},
      {"a = x\\", "DEFAULT", "a", "x"},
      {"a = x\\\ny", "DEFAULT", "a", "xy"},
      {"a = \\\n[sec]\nb = 1\n", "DEFAULT", "a", "[sec]"},
      {"a = \\\n[sec]\nb = 1\n", "DEFAULT", "b", "1"},
      // Sections: names untrimmed, closed by the last "]", merged, last key wins.
      {"[ global ]\napi = 1\n", " global ", "api", "1"},
      {"[a]b] junk\nk = v\n", "a]b", "k", "v"},
      {"[]x]\nk = v\n", "]x", "k", "v"},
      {"[m]\nk = 1\n[n]\nk = 2\n[m]\nk = 3\nj = 4\n", "m", "k", "3"},
      {"[m]\nj = 4\n[n]\n[m]\n", "m", "j", "4"},
      {"k = 1\n[s]\n[DEFAULT]\nk = 2\n", "DEFAULT", "k", "2"},
      // Comments and blank lines, indented or not.
      {"  # a = 1\n\t; b = 2\n\n \r\nc = 3\n", "DEFAULT", "a", "<none>"},
      // Byte-order marks.
      {"\xEF\xBB\xBF" "k = v\n", "DEFAULT", "k", "v"},
      {"\xFE\xFFk = v\n", "DEFAULT", "k", "v"},
      {"\xFF\xFEk = v\n", "DEFAULT", "k", "v"},
      {"k = \xEF\xBB\xBFv\n", "DEFAULT", "k", "\xEF\xBB\xBFv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Result<File> file = LoadText(c.text);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(Stored(*file, c.section, c.key), c.want);
  }
}

TEST_F(IniTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each names the line where the header or key line begins, and quotes the
  // offending line without its line ending.
  const std::vector<Case> cases = {
      {"plans /srv/plans\n", "line 1: key-value delimiter not found: plans /srv/plans"},
      {"a = 1\n  plans\r\n", "line 2: key-value delimiter not found: plans"},
      {"plans", "line 1: key-value delimiter not found: plans"},
      {"pl\rans\n", "line 1: key-value delimiter not found: pl\rans"},
      {"\x01\xff\n", "line 1: key-value delimiter not found: \x01\xff"},
      {"  =x\n", "line 1: empty key name: =x"},
      {":x", "line 1: empty key name: :x"},
      {"[media\n", "line 1: unclosed section: [media"},
      {"\t[media", "line 1: unclosed section: [media"},
      {"[]\n", "line 1: empty section name"},
      // Too short for a triple-quoted name: an empty name in single quotes.
      {"\"\"\"=v\n", "line 1: error creating new key: empty key name"},
      {"\"\" = x\n", "line 1: error creating new key: empty key name"},
      {"\"  \" = x\n", "line 1: error creating new key: empty key name"},
      {"\"abc = 1\n", "line 1: missing closing key quote: \"abc = 1"},
      {"`abc = 1\n", "line 1: missing closing key quote: `abc = 1"},
      {"\"\"\"abc\" = 1\n", "line 1: missing closing key quote: \"\"\"abc\" = 1"},
      {"\"abc\" 1\n", "line 1: key-value delimiter not found: \"abc\" 1"},
      // An open quote names the line it was opened on.
      {"k = \"\"\"abc\nmore\n", "line 1: missing closing key quote from \"\\\"\\\"\\\"abc\" to \"\""},
      {"a = 1\nk = `abc\nlast", "line 2: missing closing key quote from \"`abc\" to \"last\""},
      {"k = `abc\r\n", "line 1: missing closing key quote from \"`abc\" to \"\""},
      {"k = `abc", "line 1: missing closing key quote from \"`abc\" to \"\""},
      {"k = `a\tb\x01\xff\n\xc2\x85x", "line 1: missing closing key quote from \"`a\\tb\\x01\\xff\" to \"\\u0085x\""},
      // The value is read before the empty name is reported.
      {"\"\" = `open\n", "line 1: missing closing key quote from \"`open\" to \"\""},
      // Comments, blank lines and the lines a value took count too.
      {"# c\n\n[s]\nk = `a\nb`\nx = 1\\\n  y\nbad\n", "line 8: key-value delimiter not found: bad"},
      {"k = \"\"\"a\n\n\"\"\"\n[s\n", "line 4: unclosed section: [s"},
      // A UTF-16 file is read as 8-bit text, not converted.
      {std::string("\xFF\xFEk\0=\0v\0\n\0", 10), std::string("line 2: key-value delimiter not found: ") + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Result<File> file = LoadText(c.text);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.want);
  }
}

TEST_F(IniTest, LinesLongerThanTheReadBuffer) {
  const std::string big(300 * 1024, 'x');
  Result<File> file = LoadText("a = " + big + "\nb = `" + big + "\n" + big + "`\nc = " + big + "\\\n" +
                               big + "\n[s]\nd = e\n");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(Stored(*file, "DEFAULT", "a"), big);
  EXPECT_EQ(Stored(*file, "DEFAULT", "b"), big + "\n" + big);
  EXPECT_EQ(Stored(*file, "DEFAULT", "c"), big + big);
  EXPECT_EQ(Stored(*file, "s", "d"), "e");
}

TEST_F(IniTest, FileSystemErrors) {
  const std::string missing = dir_.Path("missing.ini");
  Result<File> file = Load(missing);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + missing + ": no such file or directory");

  file = Load(dir_.path());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "BOM: read " + dir_.path() + ": is a directory");

  if (geteuid() == 0) GTEST_SKIP() << "root reads files regardless of permissions";
  const std::string locked = dir_.Path("locked.ini");
  WriteFile(locked, "a = 1\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  file = Load(locked);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + locked + ": permission denied");
}

TEST_F(IniTest, EmptyFileHasOnlyTheDefaultSection) {
  for (const std::string text : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF# c\n\n; d\n"}) {
    Result<File> file = LoadText(text);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->section_count(), 1u);
    EXPECT_EQ(file->Default().size(), 0u);
  }
}

TEST_F(IniTest, NamesInByteOrder) {
  Result<File> file = LoadText("z = 1\n[media]\nb = 1\nB = 2\na = 3\n[Global]\n[global]\n[media]\nc = 4\n");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->SectionNames(), (std::vector<std::string_view>{"DEFAULT", "Global", "global", "media"}));
  EXPECT_EQ(file->FindSection("media")->KeyNames(), (std::vector<std::string_view>{"B", "a", "b", "c"}));
  EXPECT_EQ(file->Default().KeyNames(), std::vector<std::string_view>{"z"});
}

// The last occurrence of a key sets its line too, across repeated headers;
// a value spanning lines keeps the line it began on.
TEST_F(IniTest, KeysRememberTheLineThatSetThem) {
  Result<File> file = LoadText("a = 1\n[m]\nk = `x\ny`\nj = 1\\\n 2\nl = 3\n[n]\n[m]\nk = 4\n");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const Section& m = *file->FindSection("m");
  EXPECT_EQ(file->Default().Line("a"), 1);
  EXPECT_EQ(m.Line("k"), 10);
  EXPECT_EQ(m.Line("j"), 5);
  EXPECT_EQ(m.Line("l"), 7);
  EXPECT_EQ(m.Line("missing"), 0);
}

class ResolveTest : public IniTest {
 protected:
  std::string Resolved(const std::string& text, std::string_view section, std::string_view key) {
    Result<File> file = LoadText(text);
    EXPECT_TRUE(file.ok()) << file.error().message();
    if (!file) return "<error>";
    const Section* s = file->FindSection(section);
    if (s == nullptr) return "<no section>";
    return file->Resolve(*s, key).value_or("<none>");
  }
};

TEST_F(ResolveTest, References) {
  struct Case {
    std::string text;
    std::string want;  // of key "k" in section "s"
  };
  const std::vector<Case> cases = {
      {"root = /srv/agent\n[s]\nk = %(root)s/files\n", "/srv/agent/files"},
      {"[s]\nk = %(root)s/files\n", "%(root)s/files"},
      {"[s]\nk = 100%\n", "100%"},
      {"[s]\nk = plain\n", "plain"},
      // The key's own section comes before the default one.
      {"r = D\n[s]\nr = S\nk = %(r)s\n", "S"},
      // A reference to the key itself is looked up in the default section.
      {"k = D\n[s]\nk = <%(k)s>\n", "<D>"},
      {"[s]\nk = <%(k)s>\n", "<%(k)s>"},
      // Every occurrence is replaced; chains resolve in later passes, from
      // the section of the key being read.
      {"r = x\n[s]\nk = %(r)s-%(r)s\n", "x-x"},
      {"a = %(b)s\nb = D\n[s]\nb = S\nk = %(a)s.%(a)s\n", "S.S"},
      // Resolution stops at the first name found nowhere.
      {"r = x\n[s]\nk = %(nope)s %(r)s\n", "%(nope)s %(r)s"},
      {"r = x\n[s]\nk = %(r)s %(nope)s %(r)s\n", "x %(nope)s x"},
      // Not references: empty name, wrong ending, unclosed.
      {"r = x\n[s]\nk = %()s %(r)x %(r)s\n", "%()s %(r)x x"},
      // A name runs to the first ")", spaces and "%(" included.
      {"r = x\n[s]\nk = %(r %(r)s\n", "%(r %(r)s"},
      {"r %(r = y\n[s]\nk = %(r %(r)s\n", "y"},
      {"r = x\n[s]\nk = %(r\n", "%(r"},
      {"r = x\n[s]\nk = %(%(r)s\n", "%(%(r)s"},
      {"%(r = y\n[s]\nk = %(%(r)s\n", "y"},
      // Stored values are used as parsed: comments and quotes already gone.
      {"r = 'q' # c\n[s]\nk = %(r)s\n", "q"},
      // Two names referring to each other stop after 99 passes.
      {"a = %(b)s\nb = %(a)s\n[s]\nk = %(a)s\n", "%(b)s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(Resolved(c.text, "s", "k"), c.want);
  }
  EXPECT_EQ(Resolved("[s]\nk = 1\n", "s", "missing"), "<none>");
}

// The names a resolution found in the key's own section, chains included;
// names taken from the default section or found nowhere are not listed.
TEST_F(ResolveTest, ReportsTheSectionKeysItFound) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // for key "k" of section "s"
  };
  const std::vector<Case> cases = {
      {"[s]\nk = plain\nb = x\n", {}},
      {"[s]\nb = /srv\nk = %(b)s/files\n", {"b"}},
      {"b = D\n[s]\nk = %(b)s\n", {}},
      {"[s]\na = %(b)s\nb = x\nk = %(a)s-%(a)s\n", {"a", "b"}},
      {"[s]\nk = %(nope)s %(b)s\nb = x\n", {}},
      // A key's reference to itself goes to the default section.
      {"k = D\n[s]\nk = <%(k)s>\n", {}},
      // Found even when the length bound stops the replacement.
      {"[s]\nb = " + std::string(kMaxResolvedLength, 'x') + "\nk = %(b)s!\n", {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Result<File> file = LoadText(c.text);
    ASSERT_TRUE(file.ok()) << file.error().message();
    std::vector<std::string> found;
    ASSERT_TRUE(file->Resolve(*file->FindSection("s"), "k", &found).has_value());
    EXPECT_EQ(found, c.want);
  }
}

// A value that doubles on each pass stops before the pass that would take
// it past the length bound, not after 2^99 copies.
TEST_F(ResolveTest, DoublingReferencesStopAtTheLengthBound) {
  const std::string v = Resolved("h = %(h)s/%(h)s\n[media]\nfiles = %(h)s\n", "media", "files");
  // After n passes the value is 2^(n-1) references joined by "/"; the 18th
  // pass would give 1 572 863 bytes.
  std::string want = "%(h)s";
  for (int i = 0; i < 17; ++i) want = want + "/" + want;
  EXPECT_EQ(v.size(), 786431u);
  EXPECT_EQ(v, want);
}

TEST_F(ResolveTest, LengthBoundIsInclusive) {
  const std::string exact(kMaxResolvedLength - 2, 'x');
  EXPECT_EQ(Resolved("r = " + exact + "\n[s]\nk = <%(r)s>\n", "s", "k"), "<" + exact + ">");
  EXPECT_EQ(Resolved("r = " + exact + "x\n[s]\nk = <%(r)s>\n", "s", "k"), "<%(r)s>");
}

}  // namespace
}  // namespace agent::ini
