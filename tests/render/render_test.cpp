#include "render/render.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "media/id3.h"
#include "media/tools.h"
#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kRate = 44100;

double dbfs(const std::vector<float>& pcm, double from, double to) {
  return testing::DBFS(testing::RMS(pcm, from, to, kRate));
}

// Every ffmpeg run of a render: the real ffmpeg behind a script that records the arguments, each
// run's in one write, since some runs overlap. The script's own scratch file lies beside the log,
// not in TMPDIR: a run that the render stops may be killed before it removes the file.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string real;
    {
      testing::ScopedEnv no_override("FFMPEG_PATH", std::nullopt);
      real = *resolveToolPath("ffmpeg");
    }
    log_ = work_.file("ffmpeg.log");
    std::string script = work_.Write(
        "ffmpeg",
        fmt::format(
            "#!/bin/sh\nt=$(mktemp '{}.XXXXXX')\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$t\"\n"
            "echo '<end>' >> \"$t\"\ncat \"$t\" >> '{}'\nrm -f \"$t\"\nexec {} \"$@\"\n",
            log_, log_, real));
    chmod(script.c_str(), 0755);
    ffmpeg_ = std::make_unique<testing::ScopedEnv>("FFMPEG_PATH", script);
    input_ = work_.file("song.wav");
    testing::MakeSine(input_, 6.0, 440, kRate, 2, 0.5);
    input_bytes_ = testing::ReadFile(input_);
  }
  void TearDown() override { EXPECT_EQ(testing::ReadFile(input_), input_bytes_) << "input modified"; }

  // What an ffmpeg run of a render is.
  enum class Kind {
    kOther,      // probes, analyses, decodes, the run of the graph, and the encoder of the program's mix
    kFeed,       // the decode that feeds the song to the graph's run beside it
    kMixEncode,  // the encoder that reads the mix from the graph's run beside it
    kMutedSong,  // the decode of the silenced song that the program mixes its overlays into
  };
  static Kind kindOf(const std::vector<std::string>& run) {
    if (std::find(run.begin(), run.end(), "[muted]") != run.end()) return Kind::kMutedSong;
    bool graph = std::find(run.begin(), run.end(), "-filter_complex") != run.end() ||
                 std::find(run.begin(), run.end(), "-filter_complex_script") != run.end();
    auto nut = std::find(run.begin(), run.end(), "nut");
    bool writes_nut = nut != run.end() && nut != run.begin() && *(nut - 1) == "-f" && nut + 1 != run.end() &&
                      *(nut + 1) == "-y";
    if (writes_nut && !graph) return Kind::kFeed;
    auto mix =
        std::find_if(run.begin(), run.end(), [](const std::string& a) { return a.ends_with("/mix.nut"); });
    if (mix != run.end() && mix != run.begin() && *(mix - 1) == "-i") return Kind::kMixEncode;
    return Kind::kOther;
  }
  // The argument lists of the ffmpeg runs so far of one kind (feeds() and mixEncodes(): those runs'
  // order against the graph's run is not fixed).
  std::vector<std::vector<std::string>> runs(Kind kind = Kind::kOther) {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(testing::ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      if (line == "<end>") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    std::erase_if(out, [&](const std::vector<std::string>& run) { return kindOf(run) != kind; });
    return out;
  }
  std::vector<std::vector<std::string>> feeds() { return runs(Kind::kFeed); }
  std::vector<std::vector<std::string>> mixEncodes() { return runs(Kind::kMixEncode); }
  std::vector<std::vector<std::string>> mutedSongs() { return runs(Kind::kMutedSong); }
  std::string graphOf(const std::vector<std::string>& run) {
    auto it = std::find(run.begin(), run.end(), "-filter_complex");
    if (it == run.end() || it + 1 == run.end()) return "";
    return *(it + 1);
  }

  RenderResult render(const std::vector<Word>& words, const std::string& format, std::string out = "") {
    if (out.empty()) out = work_.file("clean." + format);
    return RenderAudioWithPiecesUsing(Context::Background(), input_, out, words, format, {});
  }

  testing::TempDir work_;
  testing::TempHome home_;
  std::unique_ptr<testing::ScopedEnv> ffmpeg_;
  std::string log_, input_, input_bytes_;
};

TEST_F(RenderTest, MutesAndBeepsIntoMp3) {
  RenderResult r =
      render({testing::FlaggedWord(1.0, 1.4, "mute"), testing::FlaggedWord(3.0, 3.5, "beep")}, "mp3");
  ASSERT_FALSE(r.error) << r.error->message();
  std::string out = work_.file("clean.mp3");

  testing::StreamInfo info = testing::ProbeStream(out);
  EXPECT_EQ(info.codec, "mp3");
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.bit_rate, 320000);
  EXPECT_NEAR(info.duration, 6.0, 0.06);

  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  double source = dbfs(testing::DecodePCM(input_, kRate, 1), 0.2, 0.8);
  EXPECT_LT(dbfs(pcm, 0.95, 1.45), -70);  // padded window 0.9-1.5
  EXPECT_NEAR(dbfs(pcm, 0.2, 0.8), source, 0.2);
  EXPECT_NEAR(dbfs(pcm, 1.6, 2.8), source, 0.2);
  EXPECT_NEAR(dbfs(pcm, 3.7, 5.9), source, 0.2);
  // The beep replaces the song under the word, 6 dB under the music around it.
  EXPECT_GT(testing::TonePower(pcm, 2.95, 3.55, 800), 1000 * testing::TonePower(pcm, 2.95, 3.55, 440));
  EXPECT_NEAR(dbfs(pcm, 2.95, 3.55), source - 6, 0.5);

  // The level analysis and the amix probe ran side by side; the encode did not wait for the
  // analysis: the program makes the beep (ffmpeg's own sine) at its level and mixes it into the
  // silenced song, which a decoder of its own writes into a pipe; the encoder reads the mix, and
  // the song only for its tags. No ffmpeg runs the mix or makes the tone.
  auto calls = runs();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls, ::testing::Contains(::testing::ElementsAre("-v", "error", "-nostdin", "-i", input_,
                                                                "-map", "0:a:0", "-vn", "-ac", "1", "-ar",
                                                                "22050", "-f", "s16le", "pipe:1")));
  EXPECT_THAT(calls, ::testing::Contains(::testing::ElementsAre("-hide_banner", "-h", "filter=amix")));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains(::testing::Contains(StartsWith("sine=")))));
  EXPECT_THAT(calls, ::testing::Contains(::testing::ElementsAre(
                         "-hide_banner", "-nostdin", "-v", "error", "-i", input_, "-f", "f32le", "-ar",
                         "44100", "-ac", "2", "-i", ::testing::EndsWith("/overlays.pcm"), "-map", "1:a:0",
                         "-c:a", "libmp3lame", "-b:a", "320k", "-ar", "44100", "-ac", "2", "-f", "mp3", "-y",
                         ::testing::EndsWith(".quelvox-tmp"))));
  auto muted = mutedSongs();
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_THAT(
      muted[0],
      ::testing::ElementsAre(
          "-v", "error", "-nostdin", "-i", input_, "-filter_complex",
          "[0:a]asetpts=PTS-STARTPTS[main];[main]asetnsamples=n=256:p=0,volume='if(st(0,t+256/"
          "sample_rate)*0+if(gt(ld(0),2.900000),gt(ld(0),2.900000)*lte(t,3.600000),gt(ld(0),0.900000)*"
          "lte(t,1.500000)),0,1)':eval=frame,asetnsamples=n=4096:p=0[muted]",
          "-map", "[muted]", "-ac", "2", "-ar", "44100", "-c:a", "pcm_f32le", "-flush_packets", "0", "-f",
          "f32le", "-y", ::testing::EndsWith("/song.pcm")));
  EXPECT_TRUE(feeds().empty());
  EXPECT_TRUE(mixEncodes().empty());
}

// The program's mix starts before ffmpeg says whether amix has the "normalize" option. An ffmpeg
// without it stops that render, and the song is rendered again with the graph's legacy mix; the
// output is made once, and nothing of the stopped render is left.
TEST_F(RenderTest, AnFFmpegWithoutAmixNormalizeGetsTheLegacyMix) {
  std::string logged = std::getenv("FFMPEG_PATH");
  std::string old =
      work_.Write("old/ffmpeg", fmt::format("#!/bin/sh\n"
                                            "if [ \"$3\" = filter=amix ]; then\n"
                                            "  echo 'amix: inputs duration dropout_transition weights'\n"
                                            "  exit 0\n"
                                            "fi\n"
                                            "exec '{}' \"$@\"\n",
                                            logged));
  chmod(old.c_str(), 0755);
  testing::ScopedEnv use_old("FFMPEG_PATH", old);
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  std::vector<Word> words{testing::FlaggedWord(1.0, 1.4, "mute"), testing::FlaggedWord(3.0, 3.5, "beep")};
  std::string out = work_.file("out/clean.mp3");
  fs::create_directories(fs::path(out).parent_path());
  RenderResult r = RenderAudioWithPiecesUsing(Context::Background(), input_, out, words, "mp3", {});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_NEAR(testing::ProbeStream(out).duration, 6.0, 0.06);
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  EXPECT_LT(dbfs(pcm, 1.05, 1.35), -70);
  EXPECT_GT(testing::TonePower(pcm, 2.95, 3.55, 800), 1000 * testing::TonePower(pcm, 2.95, 3.55, 440));
  // The last run made the output, from the graph with the legacy mix.
  std::vector<std::vector<std::string>> calls = runs();
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(graphOf(calls.back()), HasSubstr("amix=inputs=2:duration=first,volume=2[out]"));
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(fs::path(out).parent_path()))
    written.push_back(e.path().filename());
  EXPECT_THAT(written, ::testing::ElementsAre("clean.mp3"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A song whose ID3 tags are put back on the output after the encode gives the encoder nothing to
// carry over: the mix is its only input (a second input costs ffmpeg a thread and a hand-over for
// every packet), and the output still has the song's own tags.
TEST_F(RenderTest, TheMixIsTheEncodersOnlyInputWhenTheSongsTagsAreRestored) {
  std::string song = work_.file("tagged.mp3");
  testing::RunFFmpeg(
      {"-i", input_, "-metadata", "title=Tagged song", "-c:a", "libmp3lame", "-b:a", "128k", "-y", song});
  std::string song_bytes = testing::ReadFile(song);
  std::string out = work_.file("clean.mp3");
  RenderResult r = RenderAudioWithPiecesUsing(Context::Background(), song, out,
                                              {testing::FlaggedWord(3.0, 3.5, "beep")}, "mp3", {});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(testing::ReadFile(song), song_bytes) << "input modified";

  auto encoders = runs();
  std::erase_if(encoders, [](const std::vector<std::string>& run) {
    return std::none_of(run.begin(), run.end(),
                        [](const std::string& a) { return a.ends_with("/overlays.pcm"); });
  });
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_THAT(encoders[0],
              ::testing::ElementsAre("-hide_banner", "-nostdin", "-v", "error", "-f", "f32le", "-ar", "44100",
                                     "-ac", "2", "-i", ::testing::EndsWith("/overlays.pcm"), "-map", "0:a:0",
                                     "-c:a", "libmp3lame", "-b:a", "320k", "-ar", "44100", "-ac", "2", "-f",
                                     "mp3", "-y", ::testing::EndsWith(".quelvox-tmp")));
  Result<ID3> want = CaptureID3(song), got = CaptureID3(out);
  ASSERT_TRUE(want && got);
  EXPECT_THAT(want->prefix, ::testing::HasSubstr("Tagged song"));
  EXPECT_EQ(got->prefix, want->prefix);
  EXPECT_NEAR(testing::ProbeStream(out).duration, 6.0, 0.06);
}

// An Opus output is encoded at 48 kHz: its mix runs in ffmpeg, at that rate, beside the encoder.
TEST_F(RenderTest, OpusOutput) {
  RenderResult r =
      render({testing::FlaggedWord(2.0, 2.4, "mute"), testing::FlaggedWord(4.0, 4.3, "beep")}, "opus");
  ASSERT_FALSE(r.error) << r.error->message();
  std::string out = work_.file("clean.opus");
  testing::StreamInfo info = testing::ProbeStream(out);
  EXPECT_EQ(info.codec, "opus");
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 2);
  auto encodes = mixEncodes();
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_THAT(encodes[0], ::testing::IsSupersetOf({"libopus", "128k", "48000"}));
  EXPECT_TRUE(mutedSongs().empty());
  EXPECT_EQ(feeds().size(), 1u);
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  EXPECT_LT(dbfs(pcm, 1.95, 2.45), -60);
  EXPECT_GT(testing::TonePower(pcm, 3.95, 4.35, 800), 1000 * testing::TonePower(pcm, 3.95, 4.35, 440));
  EXPECT_NEAR(dbfs(pcm, 4.6, 5.5), dbfs(testing::DecodePCM(input_, kRate, 1), 4.6, 5.5), 0.3);
}

TEST_F(RenderTest, NoWordsReencodesUnchangedBesideTheInput) {
  RenderResult r = RenderAudioWithPiecesUsing(Context::Background(), input_, "", {}, "mp3", {});
  ASSERT_FALSE(r.error) << r.error->message();
  std::string out = work_.file("song (clean).mp3");
  ASSERT_TRUE(fs::exists(out));
  auto calls = runs();
  ASSERT_EQ(calls.size(), 1u);  // no probe
  EXPECT_EQ(graphOf(calls[0]), "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]");
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  EXPECT_NEAR(dbfs(pcm, 0.1, 5.9), dbfs(testing::DecodePCM(input_, kRate, 1), 0.1, 5.9), 0.1);
}

TEST_F(RenderTest, MuteOnlyNeedsNoMixAndNoProbe) {
  RenderResult r =
      render({testing::FlaggedWord(1.0, 1.4, "mute"), testing::FlaggedWord(4.0, 4.2, "instrumental")}, "mp3");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.fallbacks, 1);  // no piece for the instrumental word: muted instead
  auto calls = runs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(graphOf(calls[0]), ::testing::EndsWith("[muted]anull[out]"));
  // The encode reads the song from a decoder of its own, which writes it into a pipe as PCM of the
  // sample format the song decodes to (16-bit here).
  auto fed = feeds();
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_THAT(fed[0],
              ::testing::ElementsAre("-v", "error", "-nostdin", "-i", input_, "-map", "0:a:0", "-vn", "-c:a",
                                     "pcm_s16le", "-flush_packets", "0", "-f", "nut", "-y", StartsWith("/")));
  EXPECT_THAT(calls[0], ::testing::IsSupersetOf(std::vector<std::string>{"nut", fed[0].back()}));
  EXPECT_THAT(calls[0], ::testing::Not(::testing::Contains(input_)));
  std::vector<float> pcm = testing::DecodePCM(work_.file("clean.mp3"), kRate, 1);
  EXPECT_LT(dbfs(pcm, 3.95, 4.25), -70);
}

TEST_F(RenderTest, EveryEffectRendersToTheSourceLength) {
  std::vector<Word> words{
      testing::FlaggedWord(0.0, 0.3, "beep"),    testing::FlaggedWord(0.8, 1.0, "white_noise"),
      testing::FlaggedWord(1.4, 1.7, "scratch"), testing::FlaggedWord(2.1, 2.4, "reverse"),
      testing::FlaggedWord(2.9, 3.1, "lowpass"), testing::FlaggedWord(3.5, 3.7, "repeat"),
      testing::FlaggedWord(4.1, 4.3, "scratch"), testing::FlaggedWord(4.7, 4.9, "instrumental"),
      testing::FlaggedWord(5.5, 5.99, "beep")};
  RenderResult r = render(words, "mp3");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.fallbacks, 1);
  EXPECT_TRUE(fs::exists(home_.path() / ".quelvox/assets/scratch.mp3"));

  auto calls = runs();
  ASSERT_EQ(calls.size(), 4u);  // analyses of the song and the scratch sound, amix probe, encode
  EXPECT_THAT(calls, ::testing::Contains(::testing::Contains(::testing::EndsWith("scratch.mp3"))));
  EXPECT_THAT(calls[3], ::testing::IsSupersetOf({"-stream_loop", "-1"}));
  std::string graph = graphOf(calls[3]);
  EXPECT_THAT(graph, HasSubstr("anoisesrc=seed=0:d=0.400"));  // fixed noise when a word fell back
  EXPECT_THAT(graph, HasSubstr("[1:a]asplit=2[s0][s1]"));

  std::string out = work_.file("clean.mp3");
  EXPECT_NEAR(testing::ProbeStream(out).duration, 6.0, 0.06);  // the reverse control keeps the length
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  std::vector<float> src = testing::DecodePCM(input_, kRate, 1);
  for (double at : {0.05, 0.85, 1.45, 2.15, 2.95, 4.15}) {  // an overlay sounds in each window
    EXPECT_GT(dbfs(pcm, at, at + 0.15), -40) << at;
  }
  // No tempo in a steady tone: the repeat word loops the clean gap before it, 3.2-3.4 s.
  EXPECT_THAT(graph, HasSubstr("[repeatSource5]atrim=3.200:3.400,"));
  EXPECT_NEAR(dbfs(pcm, 3.45, 3.75), dbfs(src, 3.45, 3.75), 0.5) << "repeat plays its donor";
  EXPECT_LT(dbfs(pcm, 4.7, 4.9), -70) << "instrumental fallback is silenced";
  EXPECT_NEAR(dbfs(pcm, 5.0, 5.3), dbfs(src, 5.0, 5.3), 0.3);
}

TEST_F(RenderTest, ManyOverlaysAreSynthesisedIntoOneInput) {
  testing::MakeSine(input_, 12.0, 440, kRate, 2, 0.5);
  input_bytes_ = testing::ReadFile(input_);
  const char* const actions[] = {"beep", "scratch", "reverse", "white_noise", "repeat", "lowpass"};
  std::vector<Word> words;
  for (int i = 0; i < 24; ++i)
    words.push_back(testing::FlaggedWord(0.3 + i * 0.45, 0.5 + i * 0.45, actions[i % 6]));
  testing::LogCapture log;
  RenderResult r = render(words, "mp3");
  ASSERT_FALSE(r.error) << r.error->message();
  // The encode started before the analysis ended; the repeat donors were chosen once it had, and
  // logged once each.
  EXPECT_THAT(log.text(), HasSubstr("[effects] repeat tempo: "));
  size_t donors = 0;
  for (size_t at = 0; (at = log.text().find("repeat donor: ", at)) != std::string::npos; ++at) ++donors;
  EXPECT_EQ(donors, 4u);

  auto calls = runs();
  auto encoding = std::find_if(calls.begin(), calls.end(), [](const std::vector<std::string>& run) {
    return std::find(run.begin(), run.end(), "libmp3lame") != run.end();
  });
  ASSERT_NE(encoding, calls.end());
  const std::vector<std::string>& encode = *encoding;
  EXPECT_TRUE(graphOf(encode).empty());
  // Input 1: the song with every overlay mixed in by the program, synthesised while the encode
  // reads it; the reverse, lowpass and repeat words were cut from one more decode of the song.
  auto raw = std::find(encode.begin(), encode.end(), "f32le");
  ASSERT_NE(raw, encode.end());
  ASSERT_LT(raw + 6, encode.end());
  EXPECT_THAT(*(raw + 6), HasSubstr("quelvox-overlays-"));
  EXPECT_FALSE(fs::exists(fs::path(*(raw + 6)).parent_path())) << "the overlays' pipe is removed";
  EXPECT_EQ(std::count(encode.begin(), encode.end(), toolFileArg(input_)), 1);  // for its tags
  EXPECT_TRUE(feeds().empty());
  EXPECT_EQ(mutedSongs().size(), 1u);
  auto cut_decodes = std::count_if(calls.begin(), calls.end(), [](const std::vector<std::string>& run) {
    return std::find(run.begin(), run.end(), "[cuts]") != run.end();
  });
  EXPECT_EQ(cut_decodes, 1);

  std::string out = work_.file("clean.mp3");
  EXPECT_NEAR(testing::ProbeStream(out).duration, 12.0, 0.06);
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  std::vector<float> src = testing::DecodePCM(input_, kRate, 1);
  for (int i = 0; i < 24; ++i) {
    double at = 0.3 + i * 0.45;
    if (i % 6 == 0) {
      EXPECT_GT(testing::TonePower(pcm, at, at + 0.2, 800), 100 * testing::TonePower(pcm, at, at + 0.2, 440))
          << "beep " << i;
    } else {
      EXPECT_GT(dbfs(pcm, at, at + 0.2), -45) << actions[i % 6] << " " << i;
    }
  }
  EXPECT_NEAR(dbfs(pcm, 11.3, 11.9), dbfs(src, 11.3, 11.9), 0.3);
}

TEST_F(RenderTest, AThousandSilencedWindows) {
  // 1000 words 0.225 s apart: windows 0.21 s long that never merge.
  testing::MakeSine(input_, 227.0, 440, kRate, 2, 0.5);
  input_bytes_ = testing::ReadFile(input_);
  std::vector<Word> words;
  for (int i = 0; i < 1000; ++i)
    words.push_back(testing::FlaggedWord(0.2 + i * 0.225, 0.21 + i * 0.225, "mute"));
  RenderResult r = render(words, "mp3");
  ASSERT_FALSE(r.error) << r.error->message();
  auto calls = runs();
  ASSERT_EQ(calls.size(), 2u);  // the graph went through a script file, checked for first
  EXPECT_THAT(calls[1], ::testing::Contains("-filter_complex_script"));

  std::vector<float> pcm = testing::DecodePCM(work_.file("clean.mp3"), kRate, 1);
  for (int i : {0, 1, 31, 32, 33, 500, 998, 999}) {
    double mid = 0.205 + i * 0.225;
    EXPECT_LT(dbfs(pcm, mid - 0.04, mid + 0.04), -70) << "word " << i;
  }
  EXPECT_GT(dbfs(pcm, 225.5, 226.5), -10);
}

TEST_F(RenderTest, ErrorsEndTheRenderWithoutOutput) {
  {
    // ~/.quelvox/assets is a dangling link, so the scratch sound cannot be installed.
    testing::TempHome broken;
    fs::create_directory(broken.path() / ".quelvox");
    fs::create_symlink(broken.path() / "nowhere", broken.path() / ".quelvox/assets");
    RenderResult r = render(
        {testing::FlaggedWord(1.0, 1.4, "scratch"), testing::FlaggedWord(2, 2.2, "instrumental")}, "mp3");
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->message(), StartsWith("scratch asset: "));
    EXPECT_EQ(r.fallbacks, 1);
  }
  input_ = work_.file("video.mkv");
  testing::RunFFmpeg({"-f", "lavfi", "-i", "color=d=1", "-c:v", "mpeg4", "-y", input_});
  input_bytes_ = testing::ReadFile(input_);
  RenderResult r = render({testing::FlaggedWord(0.2, 0.4, "beep")}, "mp3");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message(), StartsWith("error executing ffmpeg: exit status 1\nFFmpeg output: "));
  EXPECT_THAT(r.error->message(), HasSubstr("matches no streams"));
  EXPECT_FALSE(fs::exists(work_.file("clean.mp3")));
}

// The overlays of many words are written while the encode reads them. When their decode of the
// song fails, the encode sees them end early and would write a file without them: the render
// fails instead, leaves the output as it was and removes the pipe.
TEST_F(RenderTest, FailedOverlaysFailTheRender) {
  std::string real;
  {
    testing::ScopedEnv no_override("FFMPEG_PATH", std::nullopt);
    real = *resolveToolPath("ffmpeg");
  }
  std::string script =
      work_.Write("ffmpeg-no-cuts", fmt::format("#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = \"[cuts]\" "
                                                "]; then echo 'cannot decode' >&2; exit 1; fi\n"
                                                "done\nexec {} \"$@\"\n",
                                                real));
  chmod(script.c_str(), 0755);
  testing::ScopedEnv failing("FFMPEG_PATH", script);
  fs::path tmp = work_.path() / "tmp";
  fs::create_directory(tmp);
  testing::ScopedEnv private_tmp("TMPDIR", tmp.string());
  std::vector<Word> words;
  for (int i = 0; i < 24; ++i)
    words.push_back(testing::FlaggedWord(0.1 + i * 0.24, 0.2 + i * 0.24, "reverse"));
  std::string out = work_.Write("clean.mp3", "what was there");
  RenderResult r = render(words, "mp3", out);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "synthesise overlays: decode for cut sounds: exit status 1: cannot decode");
  EXPECT_EQ(testing::ReadFile(out), "what was there");
  EXPECT_TRUE(fs::is_empty(tmp));
}

// The overlays are streamed through a pipe in the temporary directory; without one, a handful of
// level-matched words are rendered by the specified graph, with their gains, as before.
TEST(RenderWithoutTmpTest, AFewBeepsNeedNoTemporaryDirectory) {
  testing::TempDir work;
  testing::TempHome home;
  std::string song = work.file("song.wav"), out = work.file("clean.mp3");
  testing::MakeSine(song, 4.0, 440, kRate, 2, 0.5);
  RenderResult r;
  {
    testing::ScopedEnv missing_tmp("TMPDIR", work.file("missing"));
    r = RenderAudioWithPiecesUsing(
        Context::Background(), song, out,
        {testing::FlaggedWord(1.0, 1.4, "beep"), testing::FlaggedWord(2.5, 2.9, "mute")}, "mp3", {});
  }
  ASSERT_FALSE(r.error) << r.error->message();
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  EXPECT_NEAR(dbfs(pcm, 0.95, 1.45), dbfs(testing::DecodePCM(song, kRate, 1), 0.2, 0.8) - 6, 0.5);
  EXPECT_LT(dbfs(pcm, 2.45, 2.95), -70);
}

}  // namespace
}  // namespace quelvox
