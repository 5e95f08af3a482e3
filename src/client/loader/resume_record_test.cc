#include "client/loader/resume_record.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent {
namespace {

http::ResponseHead Whole(std::uint64_t length) {
  http::ResponseHead head;
  head.status = 200;
  head.etag = "\"v1\"";
  head.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  head.content_length = length;
  return head;
}

const std::string kHash(128, 'a');

// Which answers leave a record to go on with, and with which validator.
TEST(ResumeRecordTest, OnlyAWholeLargeUnencodedAnswerGetsOne) {
  struct Case {
    const char* name;
    http::ResponseHead head;
    const char* validator;  // nullptr: no record
  };
  Case cases[] = {
      {"strong ETag", Whole(kMinResumableBytes), "\"v1\""},
      {"just under the size", Whole(kMinResumableBytes - 1), nullptr},
      {"a 206", Whole(kMinResumableBytes), nullptr},
      {"gzip", Whole(kMinResumableBytes), nullptr},
      {"no length", Whole(kMinResumableBytes), nullptr},
      {"weak ETag: Last-Modified", Whole(kMinResumableBytes), "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"no validator: Range alone", Whole(kMinResumableBytes), ""},
  };
  cases[2].head.status = 206;
  cases[3].head.content_encoding = "gzip";
  cases[4].head.content_length.reset();
  cases[5].head.etag = "W/\"v1\"";
  cases[6].head.etag.clear();
  cases[6].head.last_modified.clear();
  for (const Case& c : cases) {
    const std::optional<ResumeRecord> record = RecordFor(kHash, c.head);
    ASSERT_EQ(record.has_value(), c.validator != nullptr) << c.name;
    if (record) {
      EXPECT_EQ(record->validator, c.validator) << c.name;
      EXPECT_EQ(record->kind == ResumeRecord::Validator::kNone, std::string(c.validator).empty()) << c.name;
      EXPECT_EQ(record->total, kMinResumableBytes) << c.name;
      EXPECT_EQ(record->hash, kHash) << c.name;
    }
  }
}

// A record of the longest ETag that fits is written and read back; one
// byte more gets none.
TEST(ResumeRecordTest, RecordSizeIsBounded) {
  testing::TempDir dir;
  const std::string staging = dir.Path("7.1");
  const auto with_etag = [](std::size_t length) {
    http::ResponseHead head = Whole(kMinResumableBytes);
    head.etag = "\"" + std::string(length, 'e') + "\"";
    return head;
  };
  // The longest ETag that still gets a record.
  std::size_t low = 1, high = kMaxResumeRecordBytes;
  ASSERT_TRUE(RecordFor(kHash, with_etag(low)));
  ASSERT_FALSE(RecordFor(kHash, with_etag(high)));
  while (high - low > 1) {
    const std::size_t mid = (low + high) / 2;
    (RecordFor(kHash, with_etag(mid)) ? low : high) = mid;
  }
  EXPECT_GT(low, kMaxResumeRecordBytes - 400);
  const std::optional<ResumeRecord> record = RecordFor(kHash, with_etag(low));
  ASSERT_TRUE(WriteResumeRecord(staging, *record).ok());
  const std::optional<ResumeRecord> read = ReadResumeRecord(staging);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->hash, kHash);
  EXPECT_EQ(read->total, kMinResumableBytes);
  EXPECT_EQ(read->validator, record->validator);
  EXPECT_FALSE(RecordFor(kHash, with_etag(low + 1)));
}

// A record without a validator survives the round trip, and asks for the
// rest with Range alone.
TEST(ResumeRecordTest, RecordWithoutValidatorAsksWithRangeAlone) {
  testing::TempDir dir;
  const std::string staging = dir.Path("7.2");
  http::ResponseHead head = Whole(kMinResumableBytes);
  head.etag.clear();
  head.last_modified.clear();
  const std::optional<ResumeRecord> record = RecordFor(kHash, head);
  ASSERT_TRUE(record);
  ASSERT_TRUE(WriteResumeRecord(staging, *record).ok());
  const std::optional<ResumeRecord> read = ReadResumeRecord(staging);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, ResumeRecord::Validator::kNone);
  const auto headers = ResumeHeaders(*read, 400);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Range", "bytes=400-"},
                                                                     {"Accept-Encoding", "identity"}};
  EXPECT_EQ(headers, expected);
}

// The answers that continue a file of 1000 bytes that holds 400.
TEST(ResumeRecordTest, OnlyTheRestOfTheSameFileContinuesIt) {
  const ResumeRecord record{kHash, ResumeRecord::Validator::kEtag, "\"v1\"", 1000};
  const auto partial = [](const std::string& range, std::optional<std::uint64_t> length = 600) {
    http::ResponseHead head;
    head.status = 206;
    head.content_range = range;
    head.content_length = length;
    return head;
  };
  EXPECT_TRUE(ContinuesAt(partial("bytes 400-999/1000"), record, 400));
  http::ResponseHead same_etag = partial("bytes 400-999/1000");
  same_etag.etag = "\"v1\"";
  EXPECT_TRUE(ContinuesAt(same_etag, record, 400));
  http::ResponseHead other_etag = same_etag;
  other_etag.etag = "\"v2\"";
  EXPECT_FALSE(ContinuesAt(other_etag, record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 401-999/1000", 599), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-999/1001"), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-998/1000", 599), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-999/*"), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes=400-999/1000"), record, 400));
  EXPECT_FALSE(ContinuesAt(partial("bytes 400-999/1000", 700), record, 400));
  http::ResponseHead encoded = partial("bytes 400-999/1000");
  encoded.content_encoding = "gzip";
  EXPECT_FALSE(ContinuesAt(encoded, record, 400));
  http::ResponseHead whole = partial("bytes 400-999/1000");
  whole.status = 200;
  EXPECT_FALSE(ContinuesAt(whole, record, 400));
  // Without a validator of its own, any validator the server sends will do:
  // the hash decides at the end.
  const ResumeRecord unvalidated{kHash, ResumeRecord::Validator::kNone, "", 1000};
  EXPECT_TRUE(ContinuesAt(other_etag, unvalidated, 400));
}

// What a resumed download does with each answer.
TEST(ResumeRecordTest, DecideResumeAppendsStartsOverOrAsksAgain) {
  const ResumeRecord record{kHash, ResumeRecord::Validator::kEtag, "\"v1\"", 1000};
  struct Case {
    long status;
    const char* range;
    ResumeAnswer answer;
  };
  const Case cases[] = {
      {206, "bytes 400-999/1000", ResumeAnswer::kAppend},
      {206, "bytes 0-999/1000", ResumeAnswer::kAskAgain},
      {200, "", ResumeAnswer::kStartOver},
      {416, "bytes */1000", ResumeAnswer::kAskAgain},
  };
  for (const Case& c : cases) {
    http::ResponseHead head;
    head.status = c.status;
    head.content_range = c.range;
    EXPECT_EQ(DecideResume(head, record, 400), c.answer) << c.status << " " << c.range;
  }
}

}  // namespace
}  // namespace agent
