/*
 * Checks which plain GET answers RecordFor turns into a resume record and with which validator,
 * that a record's size is bounded (found by a binary search on the first argument's length, then
 * written and read back), and which 206 answers ContinuesAt accepts as the rest of a 1000-byte
 * file that holds 400. Each case starts from one well-formed answer and changes a single field, so
 * a failure points at one rule.
 */
#include "client/loader/resume_record.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent {
namespace {

// A 200 carrying both a strong ETag and a Last-Modified, so that removing or weakening one shows
// which validator the record falls back to.
http::ResponseHead Whole(std::uint64_t length) {
  http::ResponseHead head;
  head.status = 200;
  head.etag = "\"v1\"";
  head.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  head.content_length = length;
  return head;
}

// Which answers leave a record to go on with, and with which validator.
TEST(ResumeRecordTest, OnlyAWholeLargeUnencodedAnswerWithAValidatorGetsOne) {
  const std::string url = "https://cdn/clip.mp4";
  struct Case {
    const char* name;
    http::ResponseHead head;
    const char* validator;  // nullptr: no record
  };
  // The cases are changed by index below, so reordering this array means moving those assignments
  // with it.
  Case cases[] = {
      {"strong ETag", Whole(kMinResumableBytes), "\"v1\""},
      {"just under the size", Whole(kMinResumableBytes - 1), nullptr},
      {"a 206", Whole(kMinResumableBytes), nullptr},
      {"gzip", Whole(kMinResumableBytes), nullptr},
      {"no length", Whole(kMinResumableBytes), nullptr},
      {"weak ETag: Last-Modified", Whole(kMinResumableBytes), "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"no validator", Whole(kMinResumableBytes), nullptr},
  };
  cases[2].head.status = 206;
  cases[3].head.content_encoding = "gzip";
  cases[4].head.content_length.reset();
  // A "W/" prefix marks the ETag weak, so the Last-Modified text becomes the validator.
  cases[5].head.etag = "W/\"v1\"";
  cases[6].head.etag.clear();
  cases[6].head.last_modified.clear();
  for (const Case& c : cases) {
    const std::optional<ResumeRecord> record = RecordFor(url, c.head);
    // The assertion stops at the first case whose presence is wrong, naming it.
    ASSERT_EQ(record.has_value(), c.validator != nullptr) << c.name;
    if (record) {
      EXPECT_EQ(record->validator, c.validator) << c.name;
      EXPECT_EQ(record->total, kMinResumableBytes) << c.name;
      EXPECT_EQ(record->url, url) << c.name;
    }
  }
}

// A record of the longest URL that fits is written and read back; one
// byte more gets no record.
TEST(ResumeRecordTest, RecordSizeIsBounded) {
  testing::TempDir dir;
  const std::string staging = dir.Path("7.1");
  const std::string prefix = "https://cdn/";
  // The longest run of "u" after the prefix that still gets a record.
  std::size_t low = 1, high = kMaxResumeRecordBytes;
  ASSERT_TRUE(RecordFor(prefix + "u", Whole(kMinResumableBytes)));
  ASSERT_FALSE(RecordFor(prefix + std::string(high, 'u'), Whole(kMinResumableBytes)));
  // Invariant: low always gets a record and high never does, so when they are adjacent low is the
  // longest that fits; from 1 and 65536 this takes about sixteen probes.
  while (high - low > 1) {
    const std::size_t mid = (low + high) / 2;
    (RecordFor(prefix + std::string(mid, 'u'), Whole(kMinResumableBytes)) ? low : high) = mid;
  }
  const std::string fits = prefix + std::string(low, 'u');
  // The record holds more than that string, so the longest fitting one falls somewhat short of the
  // maximum; 300 bytes bounds that difference.
  EXPECT_GT(fits.size(), kMaxResumeRecordBytes - 300);
  const std::optional<ResumeRecord> record = RecordFor(fits, Whole(kMinResumableBytes));
  ASSERT_TRUE(WriteResumeRecord(staging, *record).ok());
  const std::optional<ResumeRecord> read = ReadResumeRecord(staging, fits);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->total, kMinResumableBytes);
  // One byte past the found length gets no record, pinning the boundary exactly.
  EXPECT_FALSE(RecordFor(fits + "u", Whole(kMinResumableBytes)));
  // Never for another URL.
  EXPECT_FALSE(ReadResumeRecord(staging, fits + "x"));
}

// The answers that continue a file of 1000 bytes that holds 400.
TEST(ResumeRecordTest, OnlyTheRestOfTheSameFileContinuesIt) {
  // A 1000-byte body with a strong ETag, 400 bytes held, so the rest is bytes 400-999, 600 of
  // them.
  const ResumeRecord record{"https://cdn/c", ResumeRecord::Validator::kEtag, "\"v1\"", 1000};
  // The default length of 600 matches the good range; cases that shift the range pass the length
  // that fits it, so only the range itself is wrong.
  const auto partial = [](const std::string& range, std::optional<std::uint64_t> length = 600) {
    http::ResponseHead head;
    head.status = 206;
    head.content_range = range;
    head.content_length = length;
    return head;
  };
  // An answer without an ETag is accepted, since the validator is compared only when the same kind
  // is sent.
  EXPECT_TRUE(ContinuesAt(partial("bytes 400-999/1000"), record, 400));
  http::ResponseHead same_etag = partial("bytes 400-999/1000");
  same_etag.etag = "\"v1\"";
  EXPECT_TRUE(ContinuesAt(same_etag, record, 400));
  http::ResponseHead other_etag = same_etag;
  other_etag.etag = "\"v2\"";
  EXPECT_FALSE(ContinuesAt(other_etag, record, 400));
  // Each case breaks one thing: start 401, total 1001, last byte 998, unknown total, "=" for the
  // space, or a length of 700.
  EXPECT_FALSE(ContinuesAt(partial("bytes 401-999/1000", 599), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-999/1001"), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-998/1000", 599), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-999/*"), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes=400-999/1000"), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-999/1000", 700), record, 400));
  http::ResponseHead encoded = partial("bytes 400-999/1000");
  encoded.content_encoding = "gzip";
  EXPECT_FALSE(ContinuesAt(encoded, record, 400));
  // A 200 is never a continuation, even with a matching Content-Range.
  http::ResponseHead whole = partial("bytes 400-999/1000");
  whole.status = 200;
  EXPECT_FALSE(ContinuesAt(whole, record, 400));
}

}  // namespace
}  // namespace agent
