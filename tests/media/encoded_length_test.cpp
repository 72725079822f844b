#include "media/encoded_length.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "media/duration.h"
#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::TempDir;

// Every file that ffmpeg writes as the render does (and a few it could), whole and cut short the
// way a full disk cuts them: the program's reading agrees with ffprobe's, packet by packet.
TEST(MeasureEncodedLengthTest, AgreesWithFFprobeOnWholeAndCutFiles) {
  TempDir dir;
  std::string wav = dir.file("tone.wav"), cover = dir.file("cover.png");
  testing::MakeSine(wav, 6.0, 440, 44100, 2, 0.5);
  testing::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x64", "-frames:v", "1", "-y", cover});
  struct Case {
    std::string name, container;
    std::vector<std::string> encode;  // ffmpeg arguments after "-i <wav>"
  } cases[] = {
      {"mp3.mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"vbr.mp3", "mp3", {"-c:a", "libmp3lame", "-q:a", "4"}},
      {"mpeg2.mp3", "mp3", {"-c:a", "libmp3lame", "-ar", "22050", "-b:a", "64k"}},
      {"tagged.mp3",
       "mp3",
       {"-i", cover, "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3",
        "-metadata", "title=Song", "-disposition:v", "attached_pic"}},
      {"song.opus", "opus", {"-c:a", "libopus", "-b:a", "128k", "-ar", "48000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole = dir.file(c.name);
    std::vector<std::string> args{"-i", wav};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.insert(args.end(), {"-y", whole});
    testing::RunFFmpeg(args);
    std::string bytes = testing::ReadFile(whole);
    std::string cut = dir.Write("cut-" + c.name, bytes.substr(0, bytes.size() * 2 / 5));
    for (const std::string& file : {whole, cut}) {
      Result<double> ours = MeasureEncodedLength(file, c.container);
      Result<double> ffprobe = MeasureAudioLength(Context::Background(), file);
      ASSERT_TRUE(ours) << ours.error().message();
      ASSERT_TRUE(ffprobe) << ffprobe.error().message();
      EXPECT_NEAR(*ours, *ffprobe, 0.03) << file;
    }
    EXPECT_NEAR(*MeasureEncodedLength(whole, c.container), 6.0, 0.1);  // with the encoder's delay
    EXPECT_LT(*MeasureEncodedLength(cut, c.container), 3.0);
    // A source is read by the program only when it is whole; a cut one goes to ffprobe.
    std::optional<double> source = MeasureWholeEncodedFile(whole);
    ASSERT_TRUE(source.has_value());
    EXPECT_NEAR(*source, *MeasureAudioLength(Context::Background(), whole), 0.001);
    EXPECT_EQ(MeasureWholeEncodedFile(cut), std::nullopt);
    EXPECT_NEAR(*MeasureSourceLength(Context::Background(), cut),
                *MeasureAudioLength(Context::Background(), cut), 1e-9);
  }
}

// A user's file may end in anything: only an ID3v1 tag may follow the last MP3 frame for the
// program's reading to count. Anything else after the audio, and any other kind of file, leaves the
// measuring to ffprobe, which skips what it cannot read (and MeasureEncodedLength would stop there).
TEST(MeasureEncodedLengthTest, OnlyWholeFilesAreMeasuredAsSources) {
  TempDir dir;
  std::string wav = dir.file("tone.wav"), mp3 = dir.file("song.mp3"), opus = dir.file("song.opus");
  testing::MakeSine(wav, 3.0, 440, 44100, 2, 0.5);
  testing::RunFFmpeg({"-i", wav, "-c:a", "libmp3lame", "-b:a", "128k", "-y", mp3});
  testing::RunFFmpeg({"-i", wav, "-c:a", "libopus", "-b:a", "64k", "-y", opus});
  std::string song = testing::ReadFile(mp3), ogg = testing::ReadFile(opus);
  std::string v1 = "TAG" + std::string(125, 'x');
  struct Case {
    std::string name, content;
    bool measured;
  } cases[] = {
      {"whole.mp3", song, true},
      {"id3v1.mp3", song + v1, true},
      {"junk after.mp3", song + "junk at the end of the file", false},
      {"id3v1 and junk.mp3", song + v1 + "x", false},
      {"frame cut.mp3", song.substr(0, song.size() - 7), false},
      {"junk before.mp3", "junk" + song, false},
      {"whole.opus", ogg, true},
      {"junk after.opus", ogg + "OggS", false},
      {"named mp3.wav", testing::ReadFile(wav), false},
      {"empty.mp3", "", false},
  };
  for (const Case& c : cases) {
    std::optional<double> length = MeasureWholeEncodedFile(dir.Write(c.name, c.content));
    EXPECT_EQ(length.has_value(), c.measured) << c.name;
    if (length) {
      EXPECT_NEAR(*length, 3.0, 0.1) << c.name;
    }
  }
  EXPECT_EQ(MeasureWholeEncodedFile(dir.file("missing.mp3")), std::nullopt);
  EXPECT_EQ(MeasureWholeEncodedFile(dir.path().string()), std::nullopt);
}

TEST(MeasureEncodedLengthTest, FilesWithoutAudioFail) {
  TempDir dir;
  struct Case {
    std::string name, container, content, error_start, error_end;
  } cases[] = {
      {"empty.mp3", "mp3", "", dir.file("empty.mp3"), ": no audio frames found"},
      {"text.mp3", "mp3", "not audio at all", dir.file("text.mp3"), ": no audio frames found"},
      {"empty.opus", "opus", "", dir.file("empty.opus"), ": no audio frames found"},
      {"header only.opus", "opus", "OggS", dir.file("header only.opus"), ": no audio frames found"},
      {"x.flac", "flac", "fLaC", "cannot measure flac files", ""},
  };
  for (const Case& c : cases) {
    // The table's dir.file() calls only built the expected paths; the file itself comes into being
    // here, just before it is measured.
    Result<double> r = MeasureEncodedLength(dir.Write(c.name, c.content), c.container);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.error_start)) << c.name;
    EXPECT_THAT(r.error().message(), EndsWith(c.error_end)) << c.name;
  }
  // Stands outside the loop because the loop writes each of its files first, and this one must not
  // exist.
  Result<double> missing = MeasureEncodedLength(dir.file("missing.mp3"), "mp3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing.mp3") + ": no such file or directory");
}

}  // namespace
}  // namespace quelvox
