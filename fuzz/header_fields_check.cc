// Feeds a fuzz input, line by line, to the reader of response header lines,
// beside a reading of the same lines by the fields' written rules; then
// judges the head as the loader does (a resume record for a whole answer,
// the continuation of one for a partial answer) against the rules of those
// judgements, Content-Range read by its own grammar here.
//
// Input: header lines, each ended by a line feed, as a server sends them
// (so usually "Name: value\r\n"). A first line "HTTP/<v> <3 digits> ..."
// gives the status, else it is 200. Three fields that the client does not
// keep steer the judgement: "X-Record: etag <v>" or "X-Record: modified <v>" is
// the record a partial answer is judged against (by default one with the
// head's ETag, or "\"v\""), "X-Offset: <n>" the offset asked for and
// "X-Total: <n>" the record's total (by default the first and last digit
// runs of the Content-Range, so that well- and ill-formed ranges alike are
// judged against the values they name).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/loader/resume_record.h"
#include "fuzz/checks.h"
#include "fuzz/resume_text.h"
#include "http/client.h"
#include "http/http_date.h"
#include "http/header_fields.h"

namespace agent::fuzz {
namespace {

const std::string kHash(128, 'c');  // the media the record is of

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Without spaces and tabs before, and spaces, tabs, CR and LF after.
std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// Decimal digits only, at least one, within 64 bits; leading zeros count
// toward max_digits.
std::optional<std::uint64_t> Decimal(std::string_view v, std::size_t max_digits = 20) {
  if (v.empty() || v.size() > max_digits) return std::nullopt;
  unsigned __int128 n = 0;
  for (const char c : v) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

// The head by the fields' rules: the name is the text before the first
// colon, matched without case; the value is trimmed; a later line replaces
// an earlier one.
struct Steering {
  std::optional<ResumeRecord> record;
  std::optional<std::uint64_t> offset, total;
};

void ReadLine(std::string_view line, http::ResponseHead& head, Steering& steer) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = Trim(line.substr(colon + 1));
  if (SameNoCase(name, "ETag")) {
    head.etag = value;
  } else if (SameNoCase(name, "Last-Modified")) {
    head.last_modified = value;
  } else if (SameNoCase(name, "Content-Range")) {
    head.content_range = value;
  } else if (SameNoCase(name, "Content-Encoding")) {
    head.content_encoding = value;
  } else if (SameNoCase(name, "Content-Length")) {
    head.content_length = Decimal(value, 19);
  } else if (SameNoCase(name, "Date")) {
    head.date = value;
  } else if (SameNoCase(name, "Retry-After")) {
    head.retry_after = value;
  } else if (SameNoCase(name, "Accept-Ranges")) {
    head.accept_ranges = false;
    for (std::string_view rest = value;;) {
      const std::size_t comma = rest.find(',');
      if (SameNoCase(Trim(rest.substr(0, comma)), "bytes")) head.accept_ranges = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (name == "X-Record") {
    ResumeRecord r;
    r.hash = kHash;
    if (value.starts_with("modified ")) {
      r.kind = ResumeRecord::Validator::kLastModified;
      r.validator = value.substr(9);
    } else if (value.starts_with("etag ")) {
      r.validator = value.substr(5);
    } else if (value == "none") {
      r.kind = ResumeRecord::Validator::kNone;
    }
    steer.record = r;
  } else if (name == "X-Offset") {
    steer.offset = Decimal(value);
  } else if (name == "X-Total") {
    steer.total = Decimal(value);
  }
}

struct Range {
  std::uint64_t first = 0, last = 0, total = 0;
};

// Takes the leading digits off v and reads them; nothing when there are
// none or they pass 64 bits.
std::optional<std::uint64_t> TakeNumber(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && IsDigit(v[n])) ++n;
  // A Content-Range number is any run of digits: leading zeros may make it
  // longer than 20 digits while its value still fits.
  const std::optional<std::uint64_t> number = Decimal(v.substr(0, n), std::string_view::npos);
  v.remove_prefix(n);
  return number;
}

bool TakeChar(std::string_view& v, char c) {
  if (v.empty() || v.front() != c) return false;
  v.remove_prefix(1);
  return true;
}

// "bytes <first>-<last>/<total>", first <= last < total, each in decimal
// digits; the only form a resumed answer may carry.
std::optional<Range> ReadRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const std::optional<std::uint64_t> first = TakeNumber(v);
  if (!first || !TakeChar(v, '-')) return std::nullopt;
  const std::optional<std::uint64_t> last = TakeNumber(v);
  if (!last || !TakeChar(v, '/')) return std::nullopt;
  const std::optional<std::uint64_t> total = TakeNumber(v);
  if (!total || !v.empty() || *first > *last || *last >= *total) return std::nullopt;
  return Range{*first, *last, *total};
}

// The values of the digit runs of v (saturated at 2^64-1).
std::vector<std::uint64_t> DigitRuns(std::string_view v) {
  std::vector<std::uint64_t> runs;
  for (std::size_t i = 0; i < v.size();) {
    if (!IsDigit(v[i])) {
      ++i;
      continue;
    }
    unsigned __int128 n = 0;
    for (; i < v.size() && IsDigit(v[i]); ++i) {
      n = n * 10 + static_cast<unsigned>(v[i] - '0');
      if (n > UINT64_MAX) n = UINT64_MAX;
    }
    runs.push_back(static_cast<std::uint64_t>(n));
  }
  return runs;
}

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() || whole.find(part) != std::string_view::npos;
}

void CheckFieldsRead(std::string_view input, const http::ResponseHead& got, const http::ResponseHead& want) {
  Require(got.etag == want.etag, "ETag is not its last line's trimmed value");
  Require(got.last_modified == want.last_modified, "Last-Modified is not its last line's trimmed value");
  Require(got.content_range == want.content_range, "Content-Range is not its last line's trimmed value");
  Require(got.content_encoding == want.content_encoding, "Content-Encoding is not its last line's trimmed value");
  Require(got.content_length == want.content_length, "Content-Length does not follow its last line");
  Require(got.accept_ranges == want.accept_ranges, "Accept-Ranges does not follow its last line's list");
  Require(got.date == want.date, "Date is not its last line's trimmed value");
  Require(got.retry_after == want.retry_after, "Retry-After is not its last line's trimmed value");
  for (const std::string* value : {&got.etag, &got.last_modified, &got.content_range, &got.content_encoding,
                                   &got.date, &got.retry_after}) {
    Require(Within(*value, input), "a value holds bytes the input does not");
    Require(Trim(*value) == *value, "a value keeps blanks or a line end around it");
  }
}

// A Date the client reads as a time is that time: written back in the
// preferred form it reads as the same second, and no later than the year
// 9999 allows.
void CheckDate(const std::string& date) {
  const std::optional<std::int64_t> t = http::ParseHttpDate(date);
  if (!t) return;
  const std::time_t seconds = static_cast<std::time_t>(*t);
  std::tm tm{};
  Require(gmtime_r(&seconds, &tm) != nullptr, "a date read is no time at all");
  char text[64];
  Require(std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0, "a date read cannot be written");
  Require(http::ParseHttpDate(text) == t, "a date written back in the preferred form reads as another time");
}

// The record a whole answer allows: status 200, no content encoding, a
// length of at least kMinResumableBytes; its validator a strong ETag
// (between double quotes) that fits a line, else a Last-Modified that does,
// else none; and a text within the record's bound.
std::optional<ResumeRecord> WantRecordFor(const http::ResponseHead& head) {
  if (head.status != 200 || !head.content_encoding.empty() || !head.content_length ||
      *head.content_length < kMinResumableBytes) {
    return std::nullopt;
  }
  ResumeRecord r;
  r.hash = kHash;
  r.total = *head.content_length;
  const bool strong = head.etag.size() >= 2 && head.etag.front() == '"' && head.etag.back() == '"';
  if (strong && FitsRecordLine(head.etag)) {
    r.validator = head.etag;
  } else if (FitsRecordLine(head.last_modified)) {
    r.kind = ResumeRecord::Validator::kLastModified;
    r.validator = head.last_modified;
  } else {
    r.kind = ResumeRecord::Validator::kNone;
  }
  if (RecordText(r).size() > kMaxResumeRecordBytes) return std::nullopt;
  return r;
}

// A partial answer continues the record at offset when it is a 206 without
// content encoding whose range runs from offset to the record's last byte
// of the record's total, whose length (if sent) is the rest, and whose
// validator of the record's kind, if sent, is the record's (any, for a
// record without one).
bool WantContinues(const http::ResponseHead& head, const ResumeRecord& r, std::uint64_t offset) {
  const std::optional<Range> range = ReadRange(head.content_range);
  if (head.status != 206 || !head.content_encoding.empty() || !range || range->first != offset ||
      range->total != r.total || range->last != r.total - 1) {
    return false;
  }
  if (head.content_length && *head.content_length != r.total - offset) return false;
  if (r.kind == ResumeRecord::Validator::kNone) return true;
  const std::string& sent = r.kind == ResumeRecord::Validator::kEtag ? head.etag : head.last_modified;
  return sent.empty() || sent == r.validator;
}

bool SameRecord(const ResumeRecord& a, const ResumeRecord& b) {
  return a.hash == b.hash && a.kind == b.kind && a.validator == b.validator && a.total == b.total;
}

}  // namespace

void CheckHeaderFields(std::string_view input) {
  http::ResponseHead got, want;
  Steering steer;
  bool first_line = true;
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    if (first_line && line.starts_with("HTTP/")) {
      const std::size_t space = line.find(' ');
      const std::optional<std::uint64_t> code =
          space == std::string_view::npos ? std::nullopt : Decimal(line.substr(space + 1, 3), 3);
      want.status = code ? static_cast<long>(*code) : 0;
    } else if (first_line) {
      want.status = 200;
    }
    first_line = false;
    http::TakeField(line, got);
    ReadLine(line, want, steer);
  }
  CheckFieldsRead(input, got, want);
  got.status = want.status;
  CheckDate(got.date);

  const std::optional<ResumeRecord> record = RecordFor(kHash, got);
  const std::optional<ResumeRecord> want_record = WantRecordFor(want);
  Require(record.has_value() == want_record.has_value(), "a record given or refused against its rules");
  if (record) Require(SameRecord(*record, *want_record), "the record holds other values than the answer");

  ResumeRecord against;
  against.hash = kHash;
  against.validator = got.etag.empty() ? "\"v\"" : got.etag;
  if (steer.record) against = *steer.record;
  const std::vector<std::uint64_t> runs = DigitRuns(got.content_range);
  const std::uint64_t offset = steer.offset.value_or(runs.empty() ? 0 : runs.front());
  against.total = steer.total.value_or(runs.empty() ? kMinResumableBytes : runs.back());
  Require(ContinuesAt(got, against, offset) == WantContinues(want, against, offset),
          "a partial answer taken or refused against its rules");
}

}  // namespace agent::fuzz
