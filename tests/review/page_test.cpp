// The review page's data, its escaping, and the waveform peaks.
#include "review/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "review/waveform.h"
#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Packs samples low byte first, as little-endian 16-bit PCM: -20 is 0xffec and becomes the bytes
// ec ff.
std::string s16(std::initializer_list<int16_t> samples) {
  std::string out;
  for (int16_t s : samples) {
    out += static_cast<char>(s & 0xff);
    out += static_cast<char>((s >> 8) & 0xff);
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PeakReaderTest, BlocksBecomeColumnsWhateverTheChunking) {
  // Blocks of 2 samples: peaks 100, 32767, 0, 50 (the last block is cut short).
  std::string bytes = s16({100, -20, 5, -32768, 0, 0, -50});
  PeakReader whole(4, 2);
  whole.Write(bytes);
  PeakReader split(4, 2);
  for (char c : bytes) split.Write(std::string_view(&c, 1));  // every sample split across writes

  for (PeakReader* r : {&whole, &split}) {
    Waveform w = r->Finish(10);
    EXPECT_DOUBLE_EQ(w.duration, 7.0 / 4);
    // Peaks are thousandths of full scale, cut down rather than rounded: 100 of 32767 is 3.05 and
    // gives 3, 50 is 1.53 and gives 1. Asking for 10 columns yields 4, one for each block.
    EXPECT_EQ(w.peaks, (std::vector<int>{3, 1000, 0, 1}));
  }
  // Fewer columns: each takes the loudest of the blocks it covers, every block counted once.
  EXPECT_EQ(whole.Finish(2).peaks, (std::vector<int>{1000, 1}));
  // This is the third Finish on the same reader, so Finish must leave the collected blocks as they
  // are.
  EXPECT_EQ(whole.Finish(1).peaks, std::vector<int>{1000});
  EXPECT_TRUE(PeakReader(4, 2).Finish(10).peaks.empty());
}

TEST(PeakReaderTest, ReadsASongThroughFFmpeg) {
  testing::TempDir dir;
  std::string song = dir.file("song.wav");
  // 1 s of a half-scale tone, then 1 s of silence.
  testing::RunFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-f", "lavfi",
                      "-i", "anullsrc=r=44100:cl=mono:d=1", "-filter_complex",
                      "[0]volume=4[a];[a][1]concat=n=2:v=0:a=1", song});
  auto w = ReadWaveform(Context::Background(), "ffmpeg", song, 100);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_NEAR(w->duration, 2.0, 0.05);
  ASSERT_EQ(w->peaks.size(), 100u);
  // Over 2 s, 100 columns are 20 ms each: column 20 lies at 0.4 s in the tone, column 80 at 1.6 s
  // in the silence. 1/8 scale times volume 4 is one half, hence 500.
  EXPECT_NEAR(w->peaks[20], 500, 40);  // lavfi's sine is at 1/8 scale
  EXPECT_EQ(w->peaks[80], 0);

  auto missing = ReadWaveform(Context::Background(), "ffmpeg", dir.file("none.wav"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("for the waveform"));
}

// "damn" is in both lists with the same times, while "heck" is only in flagged and ends after the
// last of words. The tests below need both cases.
ReviewData sample() {
  ReviewData d;
  d.title = "song.mp3";
  d.audio_url = "song.mp3";
  d.words_file = "song.words.json";
  d.effect = "beep";
  d.waveform = Waveform{4, {0, 500, 1000}};
  d.words = {{"hello", 0.5, 0.9, 0.9}, {"damn", 1.0, 1.4, 0.8}, {"world", 2.0, 2.5, 0.7}};
  Word damn = d.words[1];
  damn.action = "beep";
  Word extra{"heck", 3.0, 3.2, 0.5};
  extra.action = "mute";
  d.flagged = {damn, extra};
  return d;
}

// Flagged words are merged into the transcript: "damn" appears once, with the action of its
// flagged copy, and "heck" is added as an entry of its own.
TEST(ReviewJSONTest, FlaggedWordsCarryTheirActionInTimeOrder) {
  Json j = ReviewJSON(sample());
  EXPECT_EQ(EncodeJSON(j["words"]),
            R"([{"word":"hello","start":0.5,"end":0.9,"confidence":0.9},)"
            R"({"word":"damn","start":1,"end":1.4,"confidence":0.8,"action":"beep"},)"
            R"({"word":"world","start":2,"end":2.5,"confidence":0.7},)"
            R"({"word":"heck","start":3,"end":3.2,"confidence":0.5,"action":"mute"}])");
  EXPECT_EQ(j["duration"], 4);
  EXPECT_EQ(EncodeJSON(j["peaks"]), "[0,500,1000]");
  EXPECT_EQ(j["effect"], "beep");
  EXPECT_THAT(EncodeJSON(j["effects"]), HasSubstr(R"("mute","beep")"));

  // Without audio the timeline reaches the last word.
  ReviewData silent = sample();
  // The expected 3.2 is the end of "heck", so flagged words count too; words alone would give 2.5.
  silent.waveform = {};
  EXPECT_EQ(ReviewJSON(silent)["duration"], 3.2);
}

TEST(ReviewPageTest, NoWordCanEndTheScriptElement) {
  ReviewData d = sample();
  d.words[0].word = "</script><script>alert(1)</script><!--";
  d.title = "A & B <live>.mp3";
  std::string page = RenderReviewPage(d);
  std::string plain = RenderReviewPage(sample());
  // The page may close script elements of its own, so the count is compared with that of a
  // harmless page, not with zero.
  EXPECT_EQ(count(page, "</script"), count(plain, "</script"));
  EXPECT_THAT(page, Not(HasSubstr("<!--")));
  EXPECT_THAT(page, HasSubstr(R"(\u003c/script\u003e\u003cscript\u003ealert(1))"));
  EXPECT_THAT(page, Not(HasSubstr("{\"placeholder\":true}")));
  // Self-contained: nothing is fetched from anywhere.
  for (const char* ref : {"http://", "https://", "src=\"", "href=\"", "@import"}) {
    EXPECT_THAT(page, Not(HasSubstr(ref))) << ref;
  }
}

// Paths are relative to the page's directory, climbing with "..". Slashes stay, but # and ?, which
// would start a fragment or query, are percent-encoded, and É becomes its two UTF-8 bytes.
TEST(AudioURLTest, RelativeToThePageAndEncoded) {
  struct Case {
    std::string page, input, url;
  } cases[] = {
      {"/m/page.html", "/m/song.mp3", "song.mp3"},
      {"/m/review/page.html", "/m/Song [Live] #2?.mp3", "../Song%20%5BLive%5D%20%232%3F.mp3"},
      {"/m/page.html", "/m/a b/Été.flac", "a%20b/%C3%89t%C3%A9.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioURL(c.page, c.input), c.url) << c.input;
}

}  // namespace
}  // namespace quelvox
