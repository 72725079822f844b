#include "render/encode/encode.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "instrumental/plan.h"
#include "media/id3.h"
#include "media/process.h"
#include "media/tools.h"
#include "render/graph/graph.h"
#include "support/audio.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"
#include "support/words.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string realFFmpeg();

// A stand-in ffmpeg: a shell script in `dir`. The decode that feeds the song to the encode goes
// to the real ffmpeg.
std::string fakeFFmpeg(const testing::TempDir& dir, const std::string& body) {
  std::string feed = "case \" $* \" in *' -f nut -y '*) exec '" + realFFmpeg() + "' \"$@\";; esac\n";
  std::string path = dir.Write("ffmpeg", "#!/bin/sh\n" + feed + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

std::string realFFmpeg() {
  testing::ScopedEnv no_override("FFMPEG_PATH", std::nullopt);
  return *resolveToolPath("ffmpeg");
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RenderFFmpegTest : public ::testing::Test {
 protected:
  RenderFFmpegTest() { fs::create_directory(tmp_.path()); }

  testing::TempDir work_;
  // $TMPDIR of the code under test, to see graph scripts come and go.
  struct {
    fs::path path() const { return dir.path() / "tmp"; }
    testing::TempDir dir;
  } tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  Context ctx_ = Context::Background();
};

TEST_F(RenderFFmpegTest, AmixNormalizeProbe) {
  EXPECT_TRUE(hasAmixNormalize(renderFFmpeg{realFFmpeg()}, ctx_));
  std::string old = fakeFFmpeg(work_, "echo '  inputs <int>'; echo 'duration <int>' >&2");
  EXPECT_FALSE(hasAmixNormalize(renderFFmpeg{old}, ctx_));
  // A failing probe is read all the same; standard error counts too.
  std::string failing = fakeFFmpeg(work_, "echo '  normalize  <boolean>' >&2; exit 1");
  EXPECT_TRUE(hasAmixNormalize(renderFFmpeg{failing}, ctx_));
}

TEST_F(RenderFFmpegTest, ShortGraphsStayOnTheCommandLine) {
  std::string graph(kGraphScriptBytes - 1, 'x');
  auto args = audioGraphArgs(renderFFmpeg{"/nonexistent/ffmpeg"}, ctx_, graph);  // no probe runs
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_THAT(args->args, ElementsAre("-filter_complex", graph));
  args->cleanup();
  EXPECT_TRUE(filesIn(tmp_.path()).empty());
}

TEST_F(RenderFFmpegTest, LongGraphsGoThroughAScriptFileThatCleanupRemoves) {
  struct Case {
    std::string help;
    std::string option;
  };
  const Case cases[] = {
      {"echo '-filter_complex_script filename  read complex filtergraph'", "-filter_complex_script"},
      {"echo '-filter_complex graph_description'", "-/filter_complex"},
  };
  std::string graph(kGraphScriptBytes, 'g');
  for (const Case& c : cases) {
    auto args = audioGraphArgs(renderFFmpeg{fakeFFmpeg(work_, c.help)}, ctx_, graph);
    ASSERT_TRUE(args) << args.error().message();
    ASSERT_EQ(args->args.size(), 2u);
    EXPECT_EQ(args->args[0], c.option);
    EXPECT_THAT(fs::path(args->args[1]).filename().string(), StartsWith("quelvox-filter-"));
    EXPECT_EQ(fs::path(args->args[1]).parent_path(), tmp_.path());
    EXPECT_EQ(testing::ReadFile(args->args[1]), graph);
    args->cleanup();
    EXPECT_TRUE(filesIn(tmp_.path()).empty()) << c.option;
  }
}

TEST_F(RenderFFmpegTest, ScriptErrorsLeaveNoFile) {
  std::string graph(kGraphScriptBytes, 'g');
  auto probe_fails = audioGraphArgs(renderFFmpeg{fakeFFmpeg(work_, "exit 3")}, ctx_, graph);
  ASSERT_FALSE(probe_fails);
  EXPECT_EQ(probe_fails.error().message(), "check FFmpeg filter script support: exit status 3");
  EXPECT_TRUE(filesIn(tmp_.path()).empty());

  testing::ScopedEnv missing_tmp("TMPDIR", (tmp_.path() / "missing").string());
  auto no_dir = audioGraphArgs(renderFFmpeg{realFFmpeg()}, ctx_, graph);
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error().message(), StartsWith("create filter graph: open "));
}

// A render's decodes may each have a long graph; ffmpeg is asked about scripts once per render.
TEST_F(RenderFFmpegTest, TheScriptProbeRunsOncePerRendererAndAFailedOneAgain) {
  std::string graph(kGraphScriptBytes, 'g');
  std::string count = work_.file("probes");
  // Fails on its first run, then answers slowly, so that two callers meet.
  renderFFmpeg r{fakeFFmpeg(work_, fmt::format("echo run >> '{0}'\n"
                                               "[ -e '{0}.once' ] || {{ touch '{0}.once'; exit 3; }}\n"
                                               "sleep 0.3; echo '-filter_complex_script filename'",
                                               count))};
  auto option = [&](const renderFFmpeg& with, const Context& ctx) -> std::string {
    Result<GraphArgs> args = audioGraphArgs(with, ctx, graph);
    if (!args) return args.error().message();
    args->cleanup();
    return args->args[0];
  };
  EXPECT_EQ(option(r, ctx_), "check FFmpeg filter script support: exit status 3");
  std::future<std::string> first = std::async(std::launch::async, [&] { return option(r, ctx_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A caller whose context ends stops waiting for the run that goes on.
  Context cancelled = ctx_.WithCancel();
  std::future<std::string> gives_up = std::async(std::launch::async, [&] { return option(r, cancelled); });
  cancelled.Cancel();
  EXPECT_THAT(gives_up.get(), HasSubstr("check FFmpeg filter script support: "));
  renderFFmpeg copy = r;
  EXPECT_EQ(option(copy, ctx_), "-filter_complex_script");
  EXPECT_EQ(first.get(), "-filter_complex_script");
  EXPECT_EQ(option(r, ctx_), "-filter_complex_script");
  EXPECT_EQ(testing::ReadFile(count), "run\nrun\n");
  EXPECT_TRUE(filesIn(tmp_.path()).empty());
  // Another renderer asks again.
  EXPECT_EQ(option(renderFFmpeg{r.path}, ctx_), "-filter_complex_script");
  EXPECT_EQ(testing::ReadFile(count), "run\nrun\nrun\n");
}

class ExecuteTest : public RenderFFmpegTest {
 protected:
  void SetUp() override {
    input_ = work_.file("in.wav");
    testing::MakeSine(input_, 1.0);
    input_bytes_ = testing::ReadFile(input_);
    out_dir_ = work_.path() / "out";
    fs::create_directories(out_dir_);
    output_ = (out_dir_ / "in (clean).mp3").string();
  }
  void ExpectInputUntouchedAndNoLeftovers() {
    EXPECT_EQ(testing::ReadFile(input_), input_bytes_);
    EXPECT_TRUE(filesIn(tmp_.path()).empty());
  }

  // A file's tags (the file's, then its audio stream's, where Ogg keeps them) and chapters, without
  // the lines that name the muxer.
  std::string tagsOf(const std::string& file) {
    std::string kept;
    for (const char* from : {"0", "0:s:a:0"}) {
      std::string meta = work_.file("meta.txt");
      testing::RunFFmpeg({"-i", file, "-map_metadata", from, "-f", "ffmetadata", "-y", meta});
      std::istringstream in(testing::ReadFile(meta));
      for (std::string line; std::getline(in, line);) {
        if (line.find("ncoder=") == std::string::npos) kept += line + "\n";
      }
    }
    return kept;
  }

  std::string input_, input_bytes_, output_;
  fs::path out_dir_;
};

TEST_F(ExecuteTest, FailedEncodeKeepsTheOldOutputAndReportsFFmpegsMessage) {
  std::string bad = work_.Write("bad.mp3", std::string(4096, '\x17'));
  testing::ScopedEnv ffmpeg("FFMPEG_PATH", realFFmpeg());
  std::string big_graph = "[0:a]anull[out]" + std::string(kGraphScriptBytes, ' ');
  struct Case {
    std::string input;
    std::string graph;
    std::string stderr_part;
  };
  const Case cases[] = {
      {bad, "[0:a]anull[out]", "bad.mp3: "},
      {bad, big_graph, "bad.mp3: "},
      {input_, "[0:a]nosuchfilter[out]", "No such filter: 'nosuchfilter'"},
      // A graph that mixes runs beside the encoder: its faults are the mixer's, and so is an
      // undecodable song's message.
      {input_, "[0:a]asplit[a][b];[a][b]amix=inputs=2,nosuchfilter[out]", "No such filter: 'nosuchfilter'"},
      {input_, "[0:a][1:a]amix=inputs=2[out]", "Invalid file index 1"},
      {bad, "[0:a]asplit[a][b];[a][b]amix=inputs=2[out]", "bad.mp3: "},
  };
  for (const Case& c : cases) {
    work_.Write("out/in (clean).mp3", "previous output");
    Status st = executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, c.input, output_, c.graph, "mp3", {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("error executing ffmpeg: exit status 1\nFFmpeg output: "));
    EXPECT_THAT(st.error().message(), HasSubstr(c.stderr_part));
    EXPECT_THAT(st.error().message(), Not(HasSubstr("song.nut")));  // the song's decoder speaks
    EXPECT_THAT(st.error().message(), Not(HasSubstr("mix.nut")));   // and the mixer
    EXPECT_EQ(testing::ReadFile(output_), "previous output");
    EXPECT_THAT(filesIn(out_dir_), ElementsAre("in (clean).mp3"));
    ExpectInputUntouchedAndNoLeftovers();
  }
}

// The song reaches the graph from a decoder of its own, and a graph that mixes runs in a mixer of
// its own, whose result the encoder reads. The graph must hear exactly what decoding the song
// itself gives, with the same timestamps (cuts by time) and the same frames (a volume evaluated per
// frame), and ffmpeg must lay out its conversions as in one run (a mono 22,050 Hz song is
// resampled before the cuts then, not after the mix): the result equals a direct encode sample for
// sample. (The mix adds without amix's own scale, as the render's mixes do: that scale follows the
// frame sizes the encoder asks for.)
TEST_F(ExecuteTest, TheSongReachesTheEncodeAsItsOwnDecodeWouldGiveIt) {
  std::string graph =
      "[0:a]asplit[a][b];[a]asetpts=PTS-STARTPTS,volume='between(t,0.31,0.52)':eval=frame[m];"
      "[b]atrim=start=0.7:end=0.9,asetpts=PTS-STARTPTS,areverse,adelay=200|200[r];"
      "[m][r]amix=inputs=2:duration=first:normalize=0[out]";
  struct Case {
    std::string name;
    std::vector<std::string> make;  // ffmpeg arguments that write the song, from a stereo sine
  } cases[] = {
      {"song.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"song.opus", {"-c:a", "libopus", "-ar", "48000"}},
      {"song.wav", {"-ac", "1", "-ar", "22050", "-c:a", "pcm_s16le"}},
  };
  std::string sine = work_.file("sine.wav");
  testing::MakeSine(sine, 1.5, 330, 44100, 2, 0.5);
  auto tags = [this](const std::string& file) { return tagsOf(file); };
  for (const Case& c : cases) {
    for (const std::string format : {"mp3", "opus"}) {
      SCOPED_TRACE(c.name + " to " + format);
      std::string song = work_.file(c.name), direct = work_.file("direct." + format),
                  fed = work_.file("fed." + format);
      std::vector<std::string> make{"-i", sine, "-metadata", "title=Fed song"};
      make.insert(make.end(), c.make.begin(), c.make.end());
      make.insert(make.end(), {"-y", song});
      testing::RunFFmpeg(make);
      std::vector<std::string> args{"-i", song, "-filter_complex", graph, "-map", "[out]"};
      for (const std::string& a : encoderArgs(format)) args.push_back(a);
      args.insert(args.end(), {"-y", direct});
      testing::RunFFmpeg(args);
      Status st =
          executeAudioGraphWithProgress(renderFFmpeg{realFFmpeg()}, ctx_, song, fed, graph, format, {});
      ASSERT_TRUE(st) << st.error().message();
      std::vector<float> want = testing::DecodePCM(direct, 44100, 2), got = testing::DecodePCM(fed, 44100, 2);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      // (Ogg keeps a song's tags with its stream, which neither encode carries over.)
      if (c.name != "song.opus") {
        EXPECT_THAT(tags(fed), HasSubstr("title=Fed song"));
      }
      EXPECT_EQ(tags(fed), tags(direct));
      EXPECT_TRUE(filesIn(tmp_.path()).empty());
    }
  }
}

// The program's own mix of an MP3 render is the mixer's, byte for byte: the silenced song from a
// decode of its own plus the synthesised overlays, added as amix adds them, with the song's tags and
// chapters. For a song at 44.1 kHz, and for a mono 22,050 Hz one, resampled after its silencing as
// the mixer's graph resamples it before the mix.
TEST_F(ExecuteTest, TheProgramsMixIsTheMixers) {
  std::vector<Word> words{
      testing::FlaggedWord(0.2, 0.4, "beep"), testing::FlaggedWord(0.6, 0.8, "white_noise"),
      testing::FlaggedWord(1.0, 1.2, "reverse"), testing::FlaggedWord(1.3, 1.45, "lowpass"),
      testing::FlaggedWord(1.6, 1.75, "repeat")};
  std::string chapters = work_.Write("chapters.txt",
                                     ";FFMETADATA1\ntitle=Mixed song\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\n"
                                     "END=1000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\n"
                                     "END=2000\ntitle=Two\n");
  struct Case {
    std::string name;
    std::vector<std::string> make;  // ffmpeg arguments that write the song, from a stereo sine
  } cases[] = {
      // Tags in ID3, which replace the encoder's: the encoder reads the mix alone.
      {"song.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      // Tags that only the encoder carries over, from the song as its input 0.
      {"song.wav", {"-ac", "1", "-ar", "22050", "-c:a", "pcm_s16le"}},
  };
  std::string sine = work_.file("sine.wav");
  testing::MakeSine(sine, 2.0, 330, 44100, 2, 0.5);
  renderFFmpeg r{realFFmpeg()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string song = work_.file(c.name), by_mixer = work_.file("mixer.mp3"),
                by_program = work_.file("program.mp3");
    std::vector<std::string> make{
        "-i", sine, "-i", chapters, "-map", "0:a", "-map_metadata", "1", "-map_chapters", "1"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    make.insert(make.end(), {"-y", song});
    testing::RunFFmpeg(make);
    RenderPlan plan = PlanRender(words, {}, RepeatPlan{}, {});
    SynthesizedOverlays synth = SynthesizedOverlaysOf(plan);
    std::string graph = SynthesizedGraph(plan, 1);
    ASSERT_FALSE(synth.empty());
    std::promise<Result<OverlaySources>> loaded;
    loaded.set_value(LoadOverlaySources(r, ctx_, 44100, ""));
    std::shared_future<Result<OverlaySources>> sources = loaded.get_future().share();

    Result<std::unique_ptr<OverlayStream>> overlays = OverlayStream::Start(r, ctx_, synth, sources, song);
    ASSERT_TRUE(overlays) << overlays.error().message();
    Status st = executeAudioGraphWithProgress(r, ctx_, song, by_mixer, graph, "mp3",
                                              rawPCMInputArgs(kSynthRate, (*overlays)->path()), {},
                                              [&] { return (*overlays)->Finish(); });
    ASSERT_TRUE(st) << st.error().message();

    Result<std::unique_ptr<PipeFeed>> muted = StartMutedSongFeed(r, ctx_, song, synth.silence, kSynthRate);
    ASSERT_TRUE(muted) << muted.error().message();
    Result<std::unique_ptr<OverlayStream>> mix =
        OverlayStream::Start(r, ctx_, synth, sources, song, {}, {}, std::move(*muted));
    ASSERT_TRUE(mix) << mix.error().message();
    st = executeProgramMix(r, ctx_, song, by_program, "mp3", **mix);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_TRUE(testing::ReadFile(by_program) == testing::ReadFile(by_mixer));
    EXPECT_THAT(tagsOf(by_program), HasSubstr("title=Mixed song"));
    if (c.name == "song.mp3") {  // WAV keeps no chapters
      EXPECT_THAT(tagsOf(by_program), HasSubstr("title=Two"));
    }
    EXPECT_EQ(tagsOf(by_program), tagsOf(by_mixer));
    overlays->reset();
    mix->reset();
    EXPECT_TRUE(filesIn(tmp_.path()).empty());
  }
}

// The program's mix fails as a render through the mixer does: a song that cannot be decoded
// reports the decoder's complaint, and a cancelled render stops every run; neither leaves an
// output or a temporary file.
TEST_F(ExecuteTest, TheProgramsMixFailsWithoutOutput) {
  std::string bad = work_.Write("bad.mp3", std::string(4096, '\x17'));
  std::vector<Word> words{testing::FlaggedWord(0.2, 0.4, "beep")};
  renderFFmpeg r{realFFmpeg()};
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "undecodable");
    work_.Write("out/in (clean).mp3", "previous output");
    Context ctx = ctx_.WithCancel();
    std::string song = cancelled ? input_ : bad;
    SynthesizedOverlays synth = SynthesizedOverlaysOf(PlanRender(words, {}, RepeatPlan{}, {}));
    std::promise<Result<OverlaySources>> loaded;
    loaded.set_value(LoadOverlaySources(r, ctx_, 44100, ""));
    Result<std::unique_ptr<PipeFeed>> muted = StartMutedSongFeed(r, ctx, song, synth.silence, kSynthRate);
    ASSERT_TRUE(muted) << muted.error().message();
    Result<std::unique_ptr<OverlayStream>> mix =
        OverlayStream::Start(r, ctx, synth, loaded.get_future().share(), song, {}, {}, std::move(*muted));
    ASSERT_TRUE(mix) << mix.error().message();
    if (cancelled) ctx.Cancel();
    Status st = executeProgramMix(r, ctx, song, output_, "mp3", **mix);
    ASSERT_FALSE(st);
    if (cancelled) {
      EXPECT_NE(st.error().find<Cancelled>(), nullptr) << st.error().message();
    } else {
      EXPECT_THAT(st.error().message(), StartsWith("error executing ffmpeg: exit status 1\nFFmpeg output: "));
      EXPECT_THAT(st.error().message(), HasSubstr("bad.mp3: "));
    }
    mix->reset();
    EXPECT_EQ(testing::ReadFile(output_), "previous output");
    EXPECT_THAT(filesIn(out_dir_), ElementsAre("in (clean).mp3"));
    ExpectInputUntouchedAndNoLeftovers();
  }
}

// The feed's pipe lives in the temporary directory; without one, the encode decodes the song itself.
TEST_F(ExecuteTest, WithoutATemporaryDirectoryTheEncodeReadsTheSongItself) {
  {
    testing::ScopedEnv missing_tmp("TMPDIR", (tmp_.path() / "missing").string());
    Status st = executeAudioGraphWithProgress(renderFFmpeg{realFFmpeg()}, ctx_, input_, output_,
                                              "[0:a]anull[out]", "mp3", {});
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_NEAR(testing::ProbeStream(output_).duration, 1.0, 0.06);
  ExpectInputUntouchedAndNoLeftovers();
}

TEST_F(ExecuteTest, CrashMidRenderLeavesNoOutput) {
  // Probes go to the real ffmpeg; the encode writes half a file and dies.
  std::string crashing =
      fakeFFmpeg(work_,
                 "for a in \"$@\"; do last=\"$a\"; done\n"
                 "case \" $* \" in *' -h '*) exec " +
                     realFFmpeg() +
                     " \"$@\";; esac\n"
                     "echo 'half an mp3' > \"$last\"; echo 'about to crash' >&2; kill -SEGV $$");
  std::string graph = "[0:a]anull[out]" + std::string(kGraphScriptBytes, ' ');
  Status st = executeAudioGraphWithProgress(renderFFmpeg{crashing}, ctx_, input_, output_, graph, "mp3", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "error executing ffmpeg: signal: segmentation fault\nFFmpeg output: about to crash");
  EXPECT_NE(st.error().find<ProcessExit>(), nullptr);
  EXPECT_TRUE(filesIn(out_dir_).empty());
  ExpectInputUntouchedAndNoLeftovers();
}

TEST_F(ExecuteTest, CancelledRenderKillsFFmpegAndLeavesNoOutput) {
  std::string slow = fakeFFmpeg(work_,
                                "for a in \"$@\"; do last=\"$a\"; done\n"
                                "echo 'half an mp3' > \"$last\"; sleep 30");
  Context ctx = ctx_.WithTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Status st =
      executeAudioGraphWithProgress(renderFFmpeg{slow}, ctx, input_, output_, "[0:a]anull[out]", "mp3", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find<Cancelled>(), nullptr) << st.error().message();
  EXPECT_TRUE(filesIn(out_dir_).empty());
  ExpectInputUntouchedAndNoLeftovers();
}

TEST_F(ExecuteTest, UnwritableOutputDirectory) {
  std::vector<std::string> outputs{(work_.path() / "missing" / "x.mp3").string()};
  if (geteuid() != 0) {  // root writes anywhere
    fs::permissions(out_dir_, fs::perms::owner_read | fs::perms::owner_exec);
    outputs.push_back(output_);
  }
  for (const std::string& out : outputs) {
    Status st =
        executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, input_, out, "[0:a]anull[out]", "mp3", {});
    ASSERT_FALSE(st) << out;
    // Named by the output and the reason, before ffmpeg starts: never by the temporary file.
    EXPECT_THAT(st.error().message(), ::testing::AnyOf("error writing " + out + ": no such file or directory",
                                                       "error writing " + out + ": permission denied"));
    ASSERT_NE(st.error().find<OutputWriteFailed>(), nullptr);
    EXPECT_EQ(st.error().find<OutputWriteFailed>()->step, OutputWriteFailed::Step::kAudio);
  }
  fs::permissions(out_dir_, fs::perms::owner_all);
  ExpectInputUntouchedAndNoLeftovers();
}

TEST_F(ExecuteTest, RefusesToOverwriteTheInput) {
  std::string link = work_.file("same.wav");
  fs::create_hard_link(input_, link);
  Status st = executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, input_, link, "[0:a]anull[out]", "mp3", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "output " + link + " is the input file");
  ExpectInputUntouchedAndNoLeftovers();
}

TEST_F(ExecuteTest, ReplacesAnExistingOutputKeepingItsPermissions) {
  work_.Write("out/in (clean).mp3", "old");
  fs::permissions(output_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::string big_graph = "[0:a]anull[out]" + std::string(kGraphScriptBytes, ' ');
  Status st = executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, input_, output_, big_graph, "mp3", {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::ProbeStream(output_).codec, "mp3");
  EXPECT_EQ(fs::status(output_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_THAT(filesIn(out_dir_), ElementsAre("in (clean).mp3"));
  ExpectInputUntouchedAndNoLeftovers();
}

// Where no file was when the encode started, the finished one takes the name only if it is still
// free: a file that another program put there meanwhile is never lost.
TEST_F(ExecuteTest, NewOutputNeverReplacesAFileThatCameMeanwhile) {
  Status st =
      executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, input_, output_, "[0:a]anull[out]", "mp3", {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(static_cast<mode_t>(fs::status(output_).permissions() & fs::perms::all), NewFileMode());
  fs::remove(output_);

  std::string intruder =
      fakeFFmpeg(work_, "'" + realFFmpeg() + "' \"$@\"; rc=$?; echo theirs > '" + output_ + "'; exit $rc");
  st = executeAudioGraphWithProgress(renderFFmpeg{intruder}, ctx_, input_, output_, "[0:a]anull[out]", "mp3",
                                     {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "save output: create " + output_ + ": file exists");
  EXPECT_EQ(testing::ReadFile(output_), "theirs\n");
  EXPECT_THAT(filesIn(out_dir_), ElementsAre("in (clean).mp3"));
  ExpectInputUntouchedAndNoLeftovers();
}

TEST_F(ExecuteTest, CarriesMp3TagsOverToMp3OutputsOnly) {
  std::string tagged = work_.file("tagged.mp3");
  testing::RunFFmpeg({"-i", input_, "-metadata", "title=Song", "-metadata", "TBPM=120", "-id3v2_version", "3",
                      "-write_id3v1", "1", "-y", tagged});
  std::string tagged_bytes = testing::ReadFile(tagged);
  Result<ID3> in_tags = CaptureID3(tagged);
  ASSERT_TRUE(in_tags && !in_tags->prefix.empty() && !in_tags->suffix.empty());

  Status st =
      executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, tagged, output_, "[0:a]anull[out]", "mp3", {});
  ASSERT_TRUE(st) << st.error().message();
  Result<ID3> out_tags = CaptureID3(output_);
  ASSERT_TRUE(out_tags);
  EXPECT_EQ(out_tags->prefix, in_tags->prefix);
  EXPECT_EQ(out_tags->suffix, in_tags->suffix);

  std::string opus = (out_dir_ / "in (clean).opus").string();
  st = executeAudioGraphWithProgress(renderFFmpeg{}, ctx_, tagged, opus, "[0:a]anull[out]", "opus", {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::ReadFile(opus).substr(0, 4), "OggS");
  EXPECT_THAT(filesIn(out_dir_), ElementsAre("in (clean).mp3", "in (clean).opus"));
  EXPECT_EQ(testing::ReadFile(tagged), tagged_bytes);
  ExpectInputUntouchedAndNoLeftovers();
}

// Every way a write can fail after ffmpeg started: the earlier output stays as it was, no
// temporary file is left beside it or in TMPDIR, and the caller learns which step failed.
TEST_F(ExecuteTest, FailedWritesNeverReplaceTheOutput) {
  // A tagged MP3 with cover art, whose tags the tag step writes back.
  std::string song = work_.file("song.mp3"), cover = work_.file("cover.png"),
              tagged = work_.file("tagged.mp3");
  testing::MakeSine(song, 6.0);
  testing::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x160", "-frames:v", "1", "-y", cover});
  testing::RunFFmpeg({"-i", song, "-i", cover, "-map", "0", "-map", "1", "-c", "copy", "-id3v2_version", "3",
                      "-metadata", "title=Song", "-disposition:v", "attached_pic", "-y", tagged});
  std::string run_real = "for out; do :; done; case \" $* \" in *' -h '*) exec '" + realFFmpeg() +
                         "' \"$@\";; esac; '" + realFFmpeg() + "' \"$@\" || exit $?; ";
  using Step = OutputWriteFailed::Step;
  struct Case {
    std::string name;
    std::string ffmpeg;      // a stand-in's script, or "" for the real ffmpeg
    std::string tmpfs_size;  // the output folder on a tmpfs this small, or ""
    std::optional<Step> step;
    std::string says;
  } cases[] = {
      {"ffmpeg exits with 0 after a failed trailer",
       run_real + "echo \"[mp3 @ 0x1] Error writing trailer of $out: No space left on device\" >&2", "",
       Step::kAudio, "No space left on device"},
      {"the file is cut short without a word", run_real + "truncate -s 20000 \"$out\"", "", Step::kAudio,
       "s of 6.0 s written"},
      {"a disk too small for the encode", "", "100k", Step::kAudio, ""},
      {"room for the encode but not for the tags", "", "400k", Step::kTags, "error writing the ID3 tags of "},
      {"room for everything", "", "2m", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = out_dir_ / "case";
    fs::create_directories(dir);
    std::optional<testing::SmallTmpfs> small;
    if (!c.tmpfs_size.empty()) {
      small.emplace(dir.string(), c.tmpfs_size);
      if (!small->mounted()) {
        std::cout << "[  SKIPPED ] " << c.name << ": " << small->why() << "\n";
        continue;
      }
    }
    std::string output = (dir / "song (clean).mp3").string();
    work_.Write("out/case/song (clean).mp3", "previous output");
    renderFFmpeg r{c.ffmpeg.empty() ? realFFmpeg() : fakeFFmpeg(work_, c.ffmpeg)};
    Status st = executeAudioGraphWithProgress(r, ctx_, tagged, output, "[0:a]anull[out]", "mp3", {});
    EXPECT_THAT(filesIn(dir), ElementsAre("song (clean).mp3"));
    EXPECT_TRUE(filesIn(tmp_.path()).empty());
    if (!c.step) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_NEAR(testing::ProbeStream(output).duration, 6.0, 0.1);
      EXPECT_EQ(CaptureID3(output)->prefix, CaptureID3(tagged)->prefix);
    } else {
      ASSERT_FALSE(st) << "a broken write was reported as a success";
      EXPECT_EQ(testing::ReadFile(output), "previous output");
      const OutputWriteFailed* failed = st.error().find<OutputWriteFailed>();
      ASSERT_NE(failed, nullptr) << st.error().message();
      EXPECT_EQ(failed->step, *c.step);
      EXPECT_EQ(failed->output, output);
      EXPECT_THAT(st.error().message(), HasSubstr(c.says));
      EXPECT_THAT(st.error().message(), Not(HasSubstr(std::string(kTempOutputSuffix))));
    }
    small.reset();
    fs::remove_all(dir);
  }
}

TEST_F(ExecuteTest, CancelledRenderRemovesEveryTemporaryFile) {
  // Records the mode of its output and its arguments (the test cancels once they are there), writes
  // part of its output and waits to be killed.
  std::string args_log = work_.file("args.log");
  std::string slow = fakeFFmpeg(work_,
                                "case \" $* \" in *' -h '*) echo '-filter_complex_script '; exit 0;; esac\n"
                                "for out; do :; done; stat -c %a \"$out\" > '" +
                                    args_log +
                                    ".mode'\n"
                                    "printf '%s\\n' \"$@\" > '" +
                                    args_log + ".part'; mv '" + args_log + ".part' '" + args_log +
                                    "'\n"
                                    "echo 'half an mp3' > \"$out\"; sleep 30");
  std::string big_graph = "[0:a]anull[out]" + std::string(kGraphScriptBytes, ' ');
  Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    while (!fs::exists(args_log)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = executeAudioGraphWithProgress(renderFFmpeg{slow}, ctx, input_, output_, big_graph, "mp3", {});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find<Cancelled>(), nullptr) << st.error().message();
  EXPECT_TRUE(filesIn(out_dir_).empty());
  ExpectInputUntouchedAndNoLeftovers();  // the graph script too

  // The temporary output was hidden, named so that no folder scan takes it for audio and short
  // whatever the output is called, and private while ffmpeg wrote it.
  std::vector<std::string> args;
  std::istringstream in(testing::ReadFile(args_log));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  std::string tmp_name = fs::path(args.back()).filename().string();
  EXPECT_TRUE(std::regex_match(tmp_name,
                               std::regex("\\." + std::to_string(getpid()) + "-[0-9a-f]{16}\\.quelvox-tmp")))
      << tmp_name;
  EXPECT_EQ(testing::ReadFile(args_log + ".mode"), "600\n");
  EXPECT_EQ(fs::path(args.back()).parent_path(), out_dir_);
  EXPECT_THAT(args, ::testing::IsSupersetOf({"-hide_banner", "-f", "mp3", "-filter_complex_script"}));
}

}  // namespace
}  // namespace quelvox
