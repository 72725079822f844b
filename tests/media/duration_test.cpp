/*
 * Checks how audio lengths are found and used: from the container header through ffprobe, from
 * ffmpeg's text output as a fallback, and from the packets themselves. Small generated tones go
 * through the real tools, while the two output parsers are fed fixed text. The header and packet
 * readings are set against each other with a truncated MP3, and the same kind of file then shows
 * that an incomplete copy is refused. Tolerances differ because encoded formats do not hold
 * exactly the requested length.
 */
#include "media/duration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "media/tools.h"
#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

TEST(ProbeAudioDurationTest, ReadsTheContainerDuration) {
  TempDir dir;
  std::string wav = dir.file("tone.wav"), mp3 = dir.file("tone.mp3");
  testing::MakeSine(wav, 2.5);
  testing::MakeSine(mp3, 1.5);
  auto d = ProbeAudioDuration(Context::Background(), wav);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NEAR(*d, 2.5, 0.01);
  d = ProbeAudioDuration(Context::Background(), mp3);
  ASSERT_TRUE(d) << d.error().message();
  // The margin is wider than for WAV because MP3 stores whole frames and encoder padding, so the
  // length is not sample exact.
  EXPECT_NEAR(*d, 1.5, 0.06);
}

TEST(ProbeAudioDurationTest, BadInputCarriesFFprobesMessage) {
  TempDir dir;
  struct Case {
    std::string path, ffprobe_says;
  } cases[] = {
      {dir.file("missing.mp3"), "No such file or directory"},
      {dir.Write("notes.txt", "these are not the sounds you are looking for\n"),
       "Invalid data found when processing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = ProbeAudioDuration(Context::Background(), c.path);
    ASSERT_FALSE(d);
    // The message joins the exit status with ffprobe's own output, since the status is 1 in both
    // cases and cannot tell a missing file from an unreadable one.
    EXPECT_THAT(d.error().message(),
                StartsWith("error probing audio duration: exit status 1\nffprobe output: "));
    EXPECT_THAT(d.error().message(), HasSubstr(c.ffprobe_says));
  }
}

// Keys match whatever their case. A missing format, a missing duration and an empty one give the
// same "did not report" error, while text that is present but not wholly a number, even with one
// trailing space, is a parse error that quotes it.
TEST(ParseFFprobeDurationTest, ReadsOnlyFormatDuration) {
  struct Case {
    std::string json;
    double want;  // when error is empty
    std::string error;
  } cases[] = {
      {R"({"streams":[],"format":{"filename":"x","duration":"205.470000"}})", 205.47, ""},
      {R"({"FORMAT":{"Duration":"3"}})", 3, ""},
      {R"({"format":{"duration":""}})", 0, "ffprobe did not report a duration for x.mp3"},
      {R"({"format":{}})", 0, "ffprobe did not report a duration for x.mp3"},
      {"{\n\n}", 0, "ffprobe did not report a duration for x.mp3"},
      {R"({"format":{"duration":"N/A"}})", 0,
       R"(error parsing duration "N/A": strconv.ParseFloat: parsing "N/A": invalid syntax)"},
      {R"({"format":{"duration":"1.5 "}})", 0,
       R"(error parsing duration "1.5 ": strconv.ParseFloat: parsing "1.5 ": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = parseFFprobeDuration(c.json, "x.mp3");
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_DOUBLE_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
  // These fail a step earlier, while the JSON is being read. A bare number 12 belongs here too:
  // the duration has to be a JSON string.
  for (std::string bad : {"", "not json", R"({"format":{"duration":12}})", "[1]"}) {
    auto d = parseFFprobeDuration(bad, "x.mp3");
    ASSERT_FALSE(d) << bad;
    EXPECT_THAT(d.error().message(), StartsWith("error parsing ffprobe output: ")) << bad;
  }
}

TEST(EstimateAudioDurationTest, FallsBackToFFmpegWithoutFFprobe) {
  TempDir dir;
  std::string wav = dir.file("tone.wav");
  testing::MakeSine(wav, 2.5);
  // The ffmpeg path must be looked up before PATH is replaced below, as the temporary directory
  // holds no tools. FFMPEG_PATH then keeps ffmpeg reachable while ffprobe is not.
  auto ffmpeg = resolveToolPath("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  ScopedEnv env("FFMPEG_PATH", *ffmpeg);
  ScopedEnv path("PATH", dir.path().string());  // no ffprobe here
  ASSERT_FALSE(resolveToolPath("ffprobe")) << "this machine has ffprobe in a fixed location";
  EXPECT_NEAR(EstimateAudioDuration(Context::Background(), wav), 2.5, 0.01);
  // An estimate that fails is reported as 0, not as an error, so callers cannot tell it from an
  // empty file.
  EXPECT_EQ(EstimateAudioDuration(Context::Background(), dir.file("missing.wav")), 0);
}

// Hours, minutes and seconds are summed: 01:02:03 is 3600 + 120 + 3 = 3723, and the later 9 second
// line is ignored. The space and the fraction are optional, but single digit fields are not
// accepted; anything unmatched gives 0.
TEST(ParseFFmpegDurationTest, ReadsTheFirstDurationLine) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"Input #0, mp3, from 'x.mp3':\n  Duration: 00:03:25.47, start: 0.000000, bitrate: 320 kb/s\n", 205.47},
      {"Duration:01:02:03\nDuration: 00:00:09.00", 3723},
      {"  Duration: N/A, bitrate: N/A\n", 0},
      {"Duration: 0:1:02.5", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(parseFFmpegDuration(c.text), c.want, 1e-9) << c.text;
}

// The minimum is 0.4 s. 1.0..1.1 has its centre at 1.05 and grows by 0.2 each way to 0.85..1.25.
// Near zero the start is clamped and the end is not moved to make up for it, so 0.05..0.1 ends at
// 0.275. A reversed span such as 5.0..4.0 is widened around its centre as well.
TEST(EnsureMinDurationTest, WidensShortSpansAroundTheirCentre) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double start, end, want_start, want_end;
  } cases[] = {
      {1.0, 1.1, 0.85, 1.25}, {0.05, 0.1, 0, 0.275}, {2.0, 2.5, 2.0, 2.5},
      {3.0, 3.4, 3.0, 3.4},   {5.0, 4.0, 4.3, 4.7},
  };
  for (const auto& c : cases) {
    auto [s, e] = EnsureMinDuration(c.start, c.end);
    EXPECT_NEAR(s, c.want_start, 1e-9) << c.start << ".." << c.end;
    EXPECT_NEAR(e, c.want_end, 1e-9) << c.start << ".." << c.end;
  }
  // NaN passes through and leaves the other end alone. It needs isnan because NaN never equals
  // itself.
  auto [s, e] = EnsureMinDuration(nan, 1.0);
  EXPECT_TRUE(std::isnan(s));
  EXPECT_EQ(e, 1.0);
}

// What a full disk leaves: an MP3 whose header still announces the whole song.
std::string cutShort(const TempDir& dir, const std::string& whole, size_t keep) {
  std::string bytes = testing::ReadFile(whole);
  // The new name keeps the extension and leaves the whole file untouched, but two cuts of the same
  // file in one directory would share a name.
  return dir.Write("cut-" + std::filesystem::path(whole).filename().string(), bytes.substr(0, keep));
}

TEST(MeasureAudioLengthTest, ReadsThePacketsNotTheHeader) {
  TempDir dir;
  std::string wav = dir.file("tone.wav"), mp3 = dir.file("tone.mp3");
  testing::MakeSine(wav, 2.5);
  testing::MakeSine(mp3, 6.0);
  // Two fifths of the bytes of a 6 s tone is about 2.4 s of sound. The 0.2 tolerance below leaves
  // room for header bytes and a broken last frame.
  std::string cut = cutShort(dir, mp3, testing::ReadFile(mp3).size() * 2 / 5);

  auto wav_length = MeasureAudioLength(Context::Background(), wav);
  ASSERT_TRUE(wav_length) << wav_length.error().message();
  EXPECT_NEAR(*wav_length, 2.5, 0.01);
  auto header = ProbeAudioDuration(Context::Background(), cut);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_NEAR(*header, 6.0, 0.1) << "the fixture's header must still claim the whole song";
  auto measured = MeasureAudioLength(Context::Background(), cut);
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_NEAR(*measured, 2.4, 0.2);

  auto text = MeasureAudioLength(Context::Background(), dir.Write("notes.txt", "not audio\n"));
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(),
              StartsWith("error measuring audio length: exit status 1\nffprobe output: "));
  EXPECT_THAT(text.error().message(), HasSubstr("Invalid data found"));
}

TEST(CheckCompleteCopyTest, RefusesACopyShorterThanItsSource) {
  TempDir dir;
  // Both encodes come out slightly different in length from the WAV, so the check has to tolerate
  // codec padding while still catching a real cut.
  std::string source = dir.file("song.wav"), copy = dir.file("song.mp3"), opus = dir.file("song.opus");
  testing::MakeSine(source, 6.0);
  testing::MakeSine(copy, 6.0);
  testing::MakeSine(opus, 6.0);
  struct Case {
    std::string name, source, copy;
    std::optional<double> written;  // nullopt: the copy passes
  } cases[] = {
      {"MP3 encode of the source", source, copy, std::nullopt},
      {"Opus encode of the source", source, opus, std::nullopt},
      {"cut to two fifths", source, cutShort(dir, copy, testing::ReadFile(copy).size() * 2 / 5), 2.4},
      {"nothing readable written", source, dir.Write("empty.mp3", ""), 0},
      {"source without audio is not checked", dir.Write("notes.txt", "text"), dir.Write("e.mp3", ""),
       std::nullopt},
  };
  // An empty copy counts as 0 s written and is refused with the expected 6 s. When the source
  // itself has no readable audio there is nothing to compare with, so even an empty copy passes.
  for (const auto& c : cases) {
    Status st = CheckCompleteCopy(Context::Background(), c.source, c.copy);
    if (!c.written) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), StartsWith(c.copy + " is incomplete: ")) << c.name;
    // The lengths travel as a typed value inside the error, so callers need not parse the message.
    // The lookup yields a pointer, which must be checked before use.
    const IncompleteCopy* cut = st.error().find<IncompleteCopy>();
    ASSERT_NE(cut, nullptr) << c.name;
    EXPECT_NEAR(cut->written, *c.written, 0.2) << c.name;
    EXPECT_NEAR(cut->expected, 6.0, 0.01) << c.name;
  }
}

}  // namespace
}  // namespace quelvox
