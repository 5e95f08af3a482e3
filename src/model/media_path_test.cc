/*
 * Checks MediaExt against a table of URLs, and checks that MediaPath joins the directory, the hash
 * and the extension.
 */
#include "model/media_path.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::model {
namespace {

// Query strings are not stripped: in "clip.mp4?v=1.2" the last "." wins and gives ".2". Trailing
// slashes are dropped before the last element is taken, so "clip.tar.gz//" gives ".gz".
TEST(MediaExtTest, FollowsThePlainTextRule) {
  const struct {
    std::string url;
    std::string ext;
  } cases[] = {
      {"https://cdn.example/media/clip.mp4", ".mp4"},
      {"https://cdn.example/media/clip.mp4?v=1.2", ".2"},
      {"https://cdn.example/media/clip", ""},
      {"https://cdn.example/media/a/", ""},
      {"https://cdn.example/media/clip.tar.gz//", ".gz"},
      {"clip.webm", ".webm"},
      {"", "."},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaExt(c.url), c.ext) << "URL: " << c.url;
}

TEST(MediaPathTest, JoinsTheDirectoryTheHashAndTheExtension) {
  Advert ad;
  ad.hash = std::string(128, 'a');
  ad.url = "https://cdn.example/media/clip.mp4";
  EXPECT_EQ(MediaPath("/srv/files", ad), "/srv/files/" + std::string(128, 'a') + ".mp4");
  // A URL without a dot gives no extension, so the path ends at the hash.
  ad.url = "https://cdn.example/media/clip";
  EXPECT_EQ(MediaPath("files", ad), "files/" + std::string(128, 'a'));
}

}  // namespace
}  // namespace agent::model
