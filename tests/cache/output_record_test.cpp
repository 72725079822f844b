/*
 * Checks the records that tie a finished output file to the input and keys it was made from.
 * SaveOutputRecord hashes both files and stores the result, and LoadOutputRecord returns it only
 * while the file at the output path still has the recorded content. Damaged records count as not
 * found, while a failed save names the step that failed.
 */
#include "cache/output_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "cache/fingerprint.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TempHome;

class OutputRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = dir_.Write("song.mp3", "the song");
    output_ = dir_.Write("out/song (clean).mp3", "the clean copy");
  }
  OutputRecord Record() const {
    // The hashes and the size are left out, since saving works them out from the files.
    return {.output = output_, .input = input_, .render_key = "r", .settings_key = "s", .detection_key = "d"};
  }

  TempHome home_;
  TempDir dir_;
  std::string input_, output_;
};

TEST_F(OutputRecordTest, LoadsBackWhileTheFileIsTheOneRecorded) {
  ASSERT_TRUE(SaveOutputRecord(Record()));
  auto loaded = LoadOutputRecord(output_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->input, input_);
  EXPECT_EQ(loaded->input_hash, *FileHash(input_));
  EXPECT_EQ(loaded->output_hash, *FileHash(output_));
  // "the clean copy" is 14 bytes long.
  EXPECT_EQ(loaded->output_size, 14);
  EXPECT_EQ(std::tie(loaded->render_key, loaded->settings_key, loaded->detection_key),
            std::tie("r", "s", "d"));
  EXPECT_EQ(OutputRecordDir(), (home_.path() / ".quelvox" / "outputs").string());

  // Another file at the path, even of the same size, is not the recorded copy.
  dir_.Write("out/song (clean).mp3", "THE CLEAN COPY");
  EXPECT_FALSE(LoadOutputRecord(output_));
  // Writing the old bytes back makes the record valid again, so the failed lookup did not discard
  // it and content decides.
  dir_.Write("out/song (clean).mp3", "the clean copy");
  EXPECT_TRUE(LoadOutputRecord(output_));
  fs::remove(output_);
  EXPECT_FALSE(LoadOutputRecord(output_));
  EXPECT_FALSE(LoadOutputRecord(dir_.file("out/never made.mp3")));
}

TEST_F(OutputRecordTest, UnreadableRecordsAreNotFound) {
  ASSERT_TRUE(SaveOutputRecord(Record()));
  for (const auto& entry : fs::directory_iterator(OutputRecordDir())) {
    // The second text is valid JSON with a number where a path belongs, the third is no object at
    // all.
    for (const char* text : {"not json", R"({"output":7})", "[]"}) {
      std::ofstream(entry.path()) << text;
      EXPECT_FALSE(LoadOutputRecord(output_)) << text;
    }
  }
}

TEST_F(OutputRecordTest, SaveSaysWhatFailed) {
  OutputRecord missing_output = Record();
  missing_output.output = dir_.file("out/missing.mp3");
  EXPECT_THAT(SaveOutputRecord(missing_output).error().message(), StartsWith("failed to hash output: "));
  OutputRecord missing_input = Record();
  missing_input.input = dir_.file("missing.mp3");
  EXPECT_THAT(SaveOutputRecord(missing_input).error().message(), StartsWith("failed to hash input: "));
  dir_.Write("home-file", "");
  // Both files exist, so hashing succeeds and the save first fails at creating a directory below a
  // regular file.
  testing::ScopedEnv home("HOME", dir_.file("home-file"));
  EXPECT_THAT(SaveOutputRecord(Record()).error().message(),
              StartsWith("failed to create output record directory: "));
}

}  // namespace
}  // namespace quelvox
