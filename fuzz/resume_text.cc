/*
 * Writes and reads the resume record text on its own terms. RecordText lays out the fixed first
 * line and the hash, validator and total lines, then adds a check line that RecordCheck computes
 * over all the text before it. ReadRecordText works the other way. It splits the text at line
 * feeds, checks the line count, the first line and the check, and only then takes the fields apart
 * with TakePrefix and ReadDecimal. FitsRecordLine is applied to hash and validator. RecordText
 * writes fields as given, so a field that fails FitsRecordLine yields text that ReadRecordText
 * refuses.
 */
#include "fuzz/resume_text.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

namespace agent::fuzz {
namespace {

constexpr std::string_view kFirstLine = "media-plan-agent resume record 2";

bool TakePrefix(std::string_view* line, std::string_view prefix) {
  if (!line->starts_with(prefix)) return false;
  line->remove_prefix(prefix.size());
  return true;
}

// Decimal digits, at least one, whose value fits 64 bits.
bool ReadDecimal(std::string_view digits, std::uint64_t* value) {
  if (digits.empty()) return false;
  // A 128-bit accumulator cannot wrap while one more digit is added, so the comparison below sees
  // the true value: "18446744073709551616" reaches 2^64 and is refused.
  unsigned __int128 v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return false;
  }
  *value = static_cast<std::uint64_t>(v);
  return true;
}

}  // namespace

bool FitsRecordLine(std::string_view v) {
  if (v.empty()) return false;
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII and every byte from 0x80 up pass; tab, carriage return and line feed fail.
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

std::string RecordCheck(std::string_view lines) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-512 gives 64 bytes, of which only the first 16 are used below.
  EVP_Digest(lines.data(), lines.size(), digest.data(), &size, EVP_sha512(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // 16 bytes, high nibble first, give the 32 lowercase hex digits of the check line.
  for (unsigned int i = 0; i < 16; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string RecordText(const ResumeRecord& record) {
  std::string lines(kFirstLine);
  lines += "\nhash " + record.hash + "\n";
  switch (record.kind) {
    case ResumeRecord::Validator::kEtag:
      lines += "etag " + record.validator;
      break;
    case ResumeRecord::Validator::kLastModified:
      lines += "modified " + record.validator;
      break;
    case ResumeRecord::Validator::kNone:
      lines += "none";
      break;
  }
  // std::to_string writes no leading zeros, although ReadRecordText accepts them.
  lines += "\ntotal " + std::to_string(record.total) + "\n";
  // The check covers every line so far, including the line feed after the total line.
  return lines + "check " + RecordCheck(lines) + "\n";
}

std::optional<ResumeRecord> ReadRecordText(std::string_view text) {
  // Size and the final line feed are checked before any splitting.
  if (text.size() > kMaxResumeRecordBytes || !text.ends_with('\n')) return std::nullopt;
  std::vector<std::string_view> lines;
  // With the last line feed dropped, "a\nb\n" splits into "a" and "b". Two line feeds in a row
  // give an empty entry, so blank lines count toward the five.
  for (std::string_view rest = text.substr(0, text.size() - 1);;) {
    const std::size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines.size() != 5 || lines[0] != kFirstLine) return std::nullopt;
  // This is the text up to and including the line feed before the check line. For a 38-byte check
  // line, it drops the last 39 bytes.
  const std::string_view checked = text.substr(0, text.size() - lines[4].size() - 1);
  // The check must match before any field is parsed.
  if (lines[4] != "check " + RecordCheck(checked)) return std::nullopt;
  ResumeRecord record;
  std::string_view hash = lines[1], validator = lines[2], total = lines[3];
  if (!TakePrefix(&hash, "hash ") || !TakePrefix(&total, "total ") || !ReadDecimal(total, &record.total)) {
    return std::nullopt;
  }
  // Only the exact word counts; "none" with anything after it falls through and is refused. The
  // cleared view leaves record.validator empty.
  if (validator == "none") {
    record.kind = ResumeRecord::Validator::kNone;
    validator = {};
  } else if (TakePrefix(&validator, "modified ")) {
    record.kind = ResumeRecord::Validator::kLastModified;
  } else if (!TakePrefix(&validator, "etag ")) {
    return std::nullopt;
  }
  // "hash " with nothing after it leaves an empty view, which is refused here, as is a carriage
  // return or another control byte.
  if (!FitsRecordLine(hash)) return std::nullopt;
  // A kNone record has an empty validator, so it is exempt from this check.
  if (record.kind != ResumeRecord::Validator::kNone && !FitsRecordLine(validator)) return std::nullopt;
  record.hash = hash;
  record.validator = validator;
  return record;
}

}  // namespace agent::fuzz
