// The example documents of the operator's guide must be ones the agent
// accepts: each fenced block tagged "json mediaplan" or "json adverts" is
// decoded as the plan service client decodes an answer, and the plan's media
// must be ones the advert list can serve.

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/advert.h"
#include "model/mediaplan.h"
#include "model/timestamp.h"

namespace agent::model {
namespace {

struct Block {
  std::string tag;   // the info string after the fence, e.g. "json adverts"
  std::string text;  // the lines between the fences
  int line = 0;      // the opening fence's line, for messages
};

// The fenced code blocks of a Markdown text (``` fences only).
std::vector<Block> FencedBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  Block* open = nullptr;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with("```")) {
      if (open == nullptr) {
        blocks.push_back({line.substr(3), "", number});
        open = &blocks.back();
      } else {
        open = nullptr;
      }
    } else if (open != nullptr) {
      open->text += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a fence is never closed";
  return blocks;
}

std::vector<Block> Tagged(const std::vector<Block>& blocks, const std::string& tag) {
  std::vector<Block> found;
  for (const Block& b : blocks) {
    if (b.tag == tag) found.push_back(b);
  }
  return found;
}

bool IsSha512Hex(const std::string& s) {
  if (s.size() != 128) return false;
  for (const char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// What a subplan line and a download need of a URL: https, no blank or
// control byte.
bool IsPlainHttpsUrl(const std::string& s) {
  if (!s.starts_with("https://") || s.size() <= 8) return false;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

class OperatingDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(AGENT_OPERATING_DOC);
    ASSERT_TRUE(file) << "cannot read " << AGENT_OPERATING_DOC;
    std::ostringstream text;
    text << file.rdbuf();
    blocks_ = FencedBlocks(text.str());
  }
  std::vector<Block> blocks_;
};

TEST_F(OperatingDocTest, ExamplesDecodeAndEveryPlannedMediaHasAnAdvert) {
  const std::vector<Block> plans = Tagged(blocks_, "json mediaplan");
  const std::vector<Block> lists = Tagged(blocks_, "json adverts");
  ASSERT_FALSE(plans.empty()) << "no ```json mediaplan block in " << AGENT_OPERATING_DOC;
  ASSERT_EQ(lists.size(), 1u) << "one ```json adverts block expected in " << AGENT_OPERATING_DOC;

  const Result<Adverts> adverts = DecodeAdverts(lists[0].text);
  ASSERT_TRUE(adverts.ok()) << "line " << lists[0].line << ": " << adverts.error().message();
  ASSERT_FALSE(adverts->adverts.empty());
  std::set<std::uint64_t> served;
  for (const Advert& ad : adverts->adverts) {
    SCOPED_TRACE("advert " + std::to_string(ad.id));
    EXPECT_NE(ad.id, 0u);
    EXPECT_TRUE(served.insert(ad.id).second) << "ID listed twice";
    EXPECT_TRUE(IsSha512Hex(ad.hash)) << ad.hash;
    EXPECT_TRUE(IsPlainHttpsUrl(ad.url)) << ad.url;
  }

  for (const Block& block : plans) {
    SCOPED_TRACE("plan at line " + std::to_string(block.line));
    const Result<Mediaplan> plan = DecodeMediaplan(block.text);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // A plan without "created" (or at the zero time) equals the empty plan
    // the agent starts with, and would never be taken as new.
    EXPECT_NE(plan->created, Timestamp());
    EXPECT_GT(plan->created.Unix(), 0);
    ASSERT_FALSE(plan->entries.empty());
    for (const Entry& slot : plan->entries) {
      EXPECT_GT(slot.start.Unix(), 0);
      EXPECT_FALSE(slot.entries.empty());
      for (const std::int64_t media : slot.entries) {
        EXPECT_TRUE(media > 0 && served.count(static_cast<std::uint64_t>(media)) == 1)
            << "media " << media << " has no advert in the example list";
      }
    }
  }
}

// A published change must differ from the plan before it in "created" or
// "ID", or the agent keeps the plan it has.
TEST_F(OperatingDocTest, ChangedPlanExampleDiffersFromTheFirst) {
  const std::vector<Block> plans = Tagged(blocks_, "json mediaplan");
  ASSERT_GE(plans.size(), 2u) << "the guide shows a plan and its changed version";
  const Result<Mediaplan> first = DecodeMediaplan(plans[0].text);
  const Result<Mediaplan> changed = DecodeMediaplan(plans[1].text);
  ASSERT_TRUE(first.ok() && changed.ok());
  EXPECT_TRUE(changed->created != first->created || changed->id != first->id);
  EXPECT_GT(changed->created.Unix(), first->created.Unix())
      << "the guide tells to count \"created\" up";
}

TEST(FencedBlocksTest, FindsTaggedBlocksAndTheirLines) {
  const std::vector<Block> blocks =
      FencedBlocks("text\n```json adverts\n{\"adverts\":[]}\n```\n\n```\nplain\n```\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].tag, "json adverts");
  EXPECT_EQ(blocks[0].text, "{\"adverts\":[]}\n");
  EXPECT_EQ(blocks[0].line, 2);
  EXPECT_EQ(blocks[1].tag, "");
  EXPECT_EQ(blocks[1].text, "plain\n");
}

}  // namespace
}  // namespace agent::model
