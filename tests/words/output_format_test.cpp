/*
 * Checks how an output path is built from the input path, the format and an optional folder.
 */
#include "words/output_format.h"

#include <gtest/gtest.h>

namespace quelvox {
namespace {

TEST(OutputFileNameTest, StemCleanSuffixAndTheFormatsExtension) {
  // An empty dir keeps the input's folder, tidied from "./a//" to "a/". Only the last extension is
  // replaced, so "My.Song" survives.
  struct Case {
    std::string input, format, dir, want;
  } cases[] = {
      {"/m/take[1].wav", "opus", "", "/m/take[1] (clean).opus"},
      {"/m/My.Song.flac", "mp3", "", "/m/My.Song (clean).mp3"},
      {"song.mp3", "mp3", "", "song (clean).mp3"},
      {"./a//song.mp3", "opus", "", "a/song (clean).opus"},
      {"/m/song.mp3", "mp3", "out/", "out/song (clean).mp3"},
      {"/m/song.mp3", "OPUS", "/o", "/o/song (clean).mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputFileName(c.input, c.format, c.dir), c.want) << c.input;
}

}  // namespace
}  // namespace quelvox
