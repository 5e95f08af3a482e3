#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "ini/ini.h"
#include "ini/line_reader.h"
#include "ini/space.h"
#include "log/log.h"

namespace agent::ini {
namespace {

constexpr std::string_view kTripleQuote = "\"\"\"";

// The first position of a or b in s, or npos. Two memchr scans beat
// find_first_of, which tests every byte against the set one by one.
std::size_t FindEither(std::string_view s, char a, char b) {
  const void* pa = std::memchr(s.data(), a, s.size());
  const std::size_t limit = pa ? static_cast<const char*>(pa) - s.data() : s.size();
  const void* pb = std::memchr(s.data(), b, limit);
  if (pb) return static_cast<const char*>(pb) - s.data();
  return pa ? limit : std::string_view::npos;
}

// A key line split into its trimmed name and the text after the delimiter.
struct KeyLine {
  std::string_view name;
  std::string_view value_text;
};

// Parses the lines of one file into a File, line by line.
class Parser {
 public:
  Parser(LineReader& reader, File& file)
      : reader_(reader), file_(file), current_(&file.AddSection(kDefaultSection)) {}

  Status Run();

 private:
  // A parse error of the line being parsed: "line <n>: " + what, followed
  // by the offending line without its line ending when one is given.
  Error Fault(std::string_view what) const;
  Error Fault(std::string_view what, std::string_view line) const;

  Result<KeyLine> SplitKeyLine(std::string_view line) const;
  Status ParseHeader(std::string_view line);
  Status ParseKeyLine(std::string_view line);
  Result<std::string> ReadValue(std::string_view text);
  Result<std::string> ReadSpanning(std::string_view text, std::string_view mark);
  Result<std::string> ReadContinued(std::string value);

  LineReader& reader_;
  File& file_;
  Section* current_;
  int lines_read_ = 0;  // lines taken from the reader so far
  int line_no_ = 0;     // the number of the header or key line being parsed
  std::string line_;  // the line being parsed
  std::string next_;  // a further line taken by a value
};

// Removes one pair of matching single or double quotes around the whole
// value, unless that quote character also occurs inside.
void RemoveQuotes(std::string& value) {
  if (value.size() < 2) return;
  const char q = value.front();
  if ((q != '\'' && q != '"') || value.back() != q) return;
  if (value.find(q, 1) != value.size() - 1) return;
  value.pop_back();
  value.erase(0, 1);
}

// Drops the line feed at the end of a line, and a carriage return before it.
std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Error Parser::Fault(std::string_view what) const {
  std::string msg = "line " + std::to_string(line_no_) + ": ";
  msg.append(what);
  return Error(std::move(msg));
}

Error Parser::Fault(std::string_view what, std::string_view line) const {
  std::string msg = "line " + std::to_string(line_no_) + ": ";
  msg.append(what).append(WithoutLineEnd(line));
  return Error(std::move(msg));
}

Result<KeyLine> Parser::SplitKeyLine(std::string_view line) const {
  std::string_view quote;
  if (line.size() > 6 && line.starts_with(kTripleQuote)) {
    quote = kTripleQuote;
  } else if (line.starts_with('"')) {
    quote = "\"";
  } else if (line.starts_with('`')) {
    quote = "`";
  }
  std::size_t delimiter = 0;
  std::string_view name;
  if (!quote.empty()) {
    const std::size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) {
      return Fault("missing closing key quote: ", line);
    }
    name = line.substr(quote.size(), close - quote.size());
    const std::size_t from = close + quote.size();
    delimiter = FindEither(line.substr(from), '=', ':');
    if (delimiter != std::string_view::npos) delimiter += from;
  } else {
    delimiter = FindEither(line, '=', ':');
    if (delimiter == 0) return Fault("empty key name: ", line);
    name = line.substr(0, delimiter);
  }
  if (delimiter == std::string_view::npos) {
    return Fault("key-value delimiter not found: ", line);
  }
  return KeyLine{TrimSpace(name), line.substr(delimiter + 1)};
}

Status Parser::Run() {
  for (;;) {
    Result<bool> more = reader_.Next(&line_);
    if (!more) return more.error();
    if (!*more) return Ok();
    line_no_ = ++lines_read_;
    const std::string_view line = TrimLeftSpace(line_);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const Status s = line.front() == '[' ? ParseHeader(line) : ParseKeyLine(line);
    if (!s) return s;
  }
}

Status Parser::ParseHeader(std::string_view line) {
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) return Fault("unclosed section: ", line);
  const std::string_view name = line.substr(1, close - 1);
  if (name.empty()) return Fault("empty section name");
  current_ = &file_.AddSection(name);
  return Ok();
}

Status Parser::ParseKeyLine(std::string_view line) {
  Result<KeyLine> key = SplitKeyLine(line);
  if (!key) return key.error();
  Result<std::string> value = ReadValue(key->value_text);
  if (!value) return value.error();
  if (key->name.empty()) return Fault("error creating new key: empty key name");
  current_->Set(key->name, std::move(*value), line_no_);
  return Ok();
}

Result<std::string> Parser::ReadValue(std::string_view text) {
  text = TrimLeftSpace(text);
  if (text.empty()) return std::string();
  std::string_view mark;
  if (text.size() > 3 && text.starts_with(kTripleQuote)) {
    mark = kTripleQuote;
  } else if (text.starts_with('`')) {
    mark = "`";
  }
  if (!mark.empty()) {
    const std::string_view body = text.substr(mark.size());
    const std::size_t close = body.rfind(mark);
    if (close != std::string_view::npos) return std::string(body.substr(0, close));
    return ReadSpanning(text, mark);
  }
  text = TrimRightSpace(text);
  if (text.ends_with('\\')) {
    text.remove_suffix(1);
    return ReadContinued(std::string(text));
  }
  text = TrimRightSpace(text.substr(0, FindEither(text, '#', ';')));
  std::string value(text);
  RemoveQuotes(value);
  return value;
}

// The value opened on text's line runs on, line breaks included, to the
// last closing mark on the first later line that holds one.
Result<std::string> Parser::ReadSpanning(std::string_view text, std::string_view mark) {
  std::string value(text.substr(mark.size()));
  for (;;) {
    Result<bool> more = reader_.Next(&next_);
    if (!more) return more.error();
    if (*more) ++lines_read_;
    const bool last = !*more || !next_.ends_with('\n');
    const std::size_t close = next_.rfind(mark);
    if (close != std::string::npos) return std::move(value.append(next_, 0, close));
    if (last) {
      std::string msg = "missing closing key quote from ";
      log::AppendQuoted(msg, WithoutLineEnd(text));
      msg.append(" to ");
      log::AppendQuoted(msg, next_);
      return Fault(msg);
    }
    value.append(next_);
  }
}

// Appends the following lines, each trimmed, while the value ends with a
// backslash; a blank line or the end of the file ends it.
Result<std::string> Parser::ReadContinued(std::string value) {
  for (;;) {
    Result<bool> more = reader_.Next(&next_);
    if (!more) return more.error();
    if (*more) ++lines_read_;
    const std::string_view piece = TrimSpace(next_);
    if (!*more || piece.empty()) return value;
    value.append(piece);
    if (!value.ends_with('\\')) return value;
    value.pop_back();
  }
}

}  // namespace

Result<File> Load(const std::string& path) {
  // Without waiting: a FIFO would wait in open() for a writer, and the
  // configuration's reader is the thread that handles the stop signals.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  // A directory fails as its first read would; a FIFO or a device has no
  // end that a configuration file must have.
  if (S_ISDIR(st.st_mode)) return Error("BOM: " + SystemError("read", path, EISDIR).message());
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  // Reads of a regular file wait as ever.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return SystemError("open", path, errno);
  }
  LineReader reader(fd.get(), path);
  if (Status s = reader.SkipByteOrderMark(); !s) return s.error();
  File file;
  if (Status s = Parser(reader, file).Run(); !s) return s.error();
  return file;
}

}  // namespace agent::ini
