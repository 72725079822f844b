// Times one render against a plain ffmpeg re-encode of the same song to the same format, for a
// growing number of flagged words, and reports the peak memory of the ffmpeg child of each.
//
//   render_bench [--seconds 240] [--counts 10,50,200,1000]
//                [--actions mute,beep,white_noise,scratch,repeat,mixed] [--format mp3] [--runs 1]
//
// With --runs N every row is measured N times (re-encode, render and the output's re-encode in
// turn). Each run gives its own ratios, of the render to the re-encodes measured just before and
// after it, and the row reports the median run by that ratio, with the largest memory of all: a
// shared machine's speed drifts by 20% and more within seconds, which pairs taken close together
// cancel out, and the fastest times of separate runs do not. Each row also re-encodes the render's own output
// the same way as the song: the encoder's cost depends on what it encodes (a song full of short beeps or
// donors costs it more than the song), so the render over that figure is what the render adds to encoding its
// result. The CPU columns add up the user and system time of each measurement's ffmpeg children
// and of the program's own threads: the work a render does beside the encoder, which the second
// core hides until it is full.
//
// "mixed" cycles the words through beep, white_noise, scratch, reverse, repeat and lowpass. The
// render includes its analysis decode (level-matched gains, the repeat tempo). With the action
// "instrumental" every word gets a piece of its own, cut from the song: 1 s of margin on each side
// and a core of 0.5 s around the word, as the instrumental service delivers them.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "instrumental/piece.h"
#include "media/tools.h"
#include "render/encode/encode.h"
#include "render/graph/graph.h"
#include "render/plan/analysis.h"
#include "render/plan/path.h"
#include "render/render.h"

namespace {

using quelvox::Word;

struct Options {
  double seconds = 240;
  std::vector<int> counts{10, 50, 200, 1000};
  std::vector<std::string> actions{"mute", "beep", "white_noise", "scratch", "repeat", "mixed"};
  std::string format = "mp3";
  int runs = 1;
  bool floor = false;
};

struct Measure {
  double seconds = 0;
  double peak_mb = 0;  // largest resident set of any child process
  double self_mb = 0;  // largest resident set of the program itself (the render's own mix and overlays)
  double cpu = 0;      // user + system seconds of the child processes and of the program's own threads
  bool ok = false;
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") o.seconds = std::stod(value);
    if (flag == "--format") o.format = value;
    if (flag == "--runs") o.runs = std::max(1, std::stoi(value));
    if (flag == "--floor") o.floor = value == "1";
    if (flag == "--actions") o.actions = split(value);
    if (flag == "--counts") {
      o.counts.clear();
      for (const std::string& c : split(value)) o.counts.push_back(std::stoi(c));
    }
  }
  return o;
}

// Runs `work` in a forked child, so that RUSAGE_CHILDREN there covers only the ffmpeg runs of
// this one measurement.
Measure measured(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    bool ok = work();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{}, self{};
    getrusage(RUSAGE_CHILDREN, &ru);
    getrusage(RUSAGE_SELF, &self);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double cpu =
        seconds(ru.ru_utime) + seconds(ru.ru_stime) + seconds(self.ru_utime) + seconds(self.ru_stime);
    std::string line = fmt::format("{} {} {} {} {}\n", secs, ru.ru_maxrss, cpu, ok ? 1 : 0, self.ru_maxrss);
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[128] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  Measure m;
  long maxrss_kb = 0, self_kb = 0;
  int ok = 0;
  if (n > 0 && std::sscanf(buf, "%lf %ld %lf %d %ld", &m.seconds, &maxrss_kb, &m.cpu, &ok, &self_kb) == 5) {
    m.peak_mb = static_cast<double>(maxrss_kb) / 1024;
    m.self_mb = static_cast<double>(self_kb) / 1024;
    m.ok = ok == 1;
  }
  return m;
}

// One run of a row: the re-encode of the song, the render, the re-encode of the render's output
// and, with --floor, the analysis decode of the song and the encoder alone on the render's output.
struct Run {
  Measure plain, render, again, analysis, encode;
  double ratio() const { return render.seconds / plain.seconds; }
};

// The run with the median render / re-encode ratio (the lower middle of an even count), with the
// largest memory of every run and whether all succeeded.
Run medianRun(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ratio() < b.ratio(); });
  Run m = runs[(runs.size() - 1) / 2];
  for (const Run& r : runs) {
    m.plain.peak_mb = std::max(m.plain.peak_mb, r.plain.peak_mb);
    m.render.peak_mb = std::max(m.render.peak_mb, r.render.peak_mb);
    m.render.self_mb = std::max(m.render.self_mb, r.render.self_mb);
    m.plain.ok = m.plain.ok && r.plain.ok;
    m.render.ok = m.render.ok && r.render.ok;
    m.again.ok = m.again.ok && r.again.ok;
    m.analysis.ok = m.analysis.ok && r.analysis.ok;
    m.encode.ok = m.encode.ok && r.encode.ok;
  }
  return m;
}

bool ffmpeg(const std::vector<std::string>& args) {
  quelvox::ToolRun run = quelvox::runToolWithFallback(quelvox::Context::Background(), "ffmpeg", args);
  if (!run.ok())
    std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", run.error->message().c_str(), run.stderr_text.c_str());
  return run.ok();
}

// The encoder on its own: `pcm` (32-bit float in NUT) encoded to `format` as the render encodes.
std::vector<std::string> encodeOnly(const std::string& pcm, const std::string& format,
                                    const std::string& target) {
  std::vector<std::string> args{"-v", "error", "-f", "nut", "-i", pcm, "-map", "0:a:0"};
  for (const std::string& a : quelvox::encoderArgs(format)) args.push_back(a);
  args.insert(args.end(), {"-y", target});
  return args;
}

// A song-like stereo track: a chord with a slow tremolo over quiet noise, as MP3 320k.
bool makeSong(const std::string& path, double seconds) {
  std::string d = fmt::format("{}", seconds);
  std::string src = fmt::format(
      "aevalsrc='0.25*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*2*t))+0.15*sin(2*PI*277.2*t)+0.1*sin(2*PI*329.6*t)|"
      "0.25*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*2*t+1))+0.15*sin(2*PI*277.2*t)+0.1*sin(2*PI*440*t)':"
      "s=44100:d={}[a];anoisesrc=d={}:c=pink:a=0.05:r=44100[n];[a][n]amix=inputs=2:normalize=0",
      d, d);
  return ffmpeg({"-hide_banner", "-v", "error", "-f", "lavfi", "-i", src, "-c:a", "libmp3lame", "-b:a",
                 "320k", "-y", path});
}

// `count` words spread evenly over the song, each with a window of its own (never merged).
std::vector<Word> words(int count, double seconds, const std::string& action) {
  double spacing = (seconds - 1) / count;
  double length = std::min(0.4, spacing - 0.23);
  std::vector<Word> out;
  for (int i = 0; i < count; ++i) {
    Word w;
    w.word = "x";
    w.start = 0.5 + i * spacing;
    w.end = w.start + std::max(0.005, length);
    static const char* const kMixed[] = {"beep", "white_noise", "scratch", "reverse", "repeat", "lowpass"};
    w.action = action == "mixed" ? kMixed[i % 6] : action;
    out.push_back(w);
  }
  return out;
}

// One WAV piece per word, cut from `wav` (the song decoded once), named after the word's index.
std::vector<quelvox::InstrumentalPiece> pieces(const std::vector<Word>& ws, const std::string& wav,
                                               const std::filesystem::path& dir, double seconds) {
  std::vector<quelvox::InstrumentalPiece> out;
  for (size_t i = 0; i < ws.size(); ++i) {
    quelvox::InstrumentalPiece p;
    p.file = (dir / fmt::format("piece{}.wav", i)).string();
    p.piece_start = std::max(0.0, ws[i].start - 1);
    p.piece_end = std::min(seconds, ws[i].end + 1);
    p.core_start = std::max(p.piece_start, ws[i].start - 0.5);
    p.core_end = std::min(p.piece_end, ws[i].end + 0.5);
    if (!ffmpeg({"-hide_banner", "-v", "error", "-i", wav, "-af",
                 fmt::format("atrim=start={}:end={},asetpts=N/SR/TB", p.piece_start, p.piece_end), "-y",
                 p.file})) {
      return {};
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  quelvox::SetLogSink([](std::string_view) {});  // the render's "[effects]" lines would drown the table
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "quelvox-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  std::string song = (dir / "song.mp3").string();
  std::string out = (dir / ("out." + o.format)).string();
  if (!makeSong(song, o.seconds)) return 1;

  std::vector<std::string> reencode{"-i", song, "-map", "0:a"};
  for (const std::string& a : quelvox::encoderArgs(o.format)) reencode.push_back(a);
  reencode.insert(reencode.end(), {"-y", (dir / ("plain." + o.format)).string()});

  std::printf("song: %.0f s stereo MP3 320k, output %s\n\n", o.seconds, o.format.c_str());
  std::printf("%-11s %6s %11s %11s %7s %13s %13s %12s %12s %10s %10s %10s", "action", "words", "render s",
              "re-encode s", "ratio", "render MB", "re-encode MB", "graph bytes", "out re-enc s", "vs out",
              "render cpu", "re-enc cpu");
  if (o.floor) std::printf(" %10s %10s %7s %9s", "analysis s", "encode s", "floor", "floor+an");
  std::printf(" %10s\n", "program MB");
  for (const std::string& action : o.actions) {
    for (int count : o.counts) {
      std::vector<Word> ws = words(count, o.seconds, action);
      std::vector<quelvox::InstrumentalPiece> ps;
      if (action == "instrumental") {
        std::string wav = (dir / "song.wav").string();
        if (!fs::exists(wav) && !ffmpeg({"-hide_banner", "-v", "error", "-i", song, "-y", wav})) return 1;
        ps = pieces(ws, wav, dir, o.seconds);
        if (ps.empty()) return 1;
      }
      // The graph as the render builds it (with fixed levels and without a tempo).
      quelvox::RenderPlan plan = quelvox::PlanRender(ws, {}, {}, {});
      bool synthesized = quelvox::ChooseRenderPath(quelvox::FactsOf(ws, false, true, true)) !=
                         quelvox::RenderPath::kOneGraph;
      size_t graph_bytes =
          (synthesized ? quelvox::SynthesizedGraph(plan, 1) : quelvox::OneGraph(plan, true)).size();
      std::vector<std::string> reencode_out = reencode;
      reencode_out[1] = out;
      reencode_out.back() = (dir / ("plain-out." + o.format)).string();
      std::vector<Run> runs;
      for (int run = 0; run < o.runs; ++run) {
        Run r;
        r.plain = measured([&] { return ffmpeg(reencode); });
        r.render = measured([&] {
          quelvox::RenderResult res = quelvox::RenderAudioWithPiecesUsing(quelvox::Context::Background(),
                                                                          song, out, ws, o.format, ps);
          if (res.fallbacks > 0) std::fprintf(stderr, "%d word(s) fell back to mute\n", res.fallbacks);
          if (res.error) std::fprintf(stderr, "render failed: %s\n", res.error->message().c_str());
          return !res.error;
        });
        r.again = measured([&] { return ffmpeg(reencode_out); });
        if (o.floor) {
          // The least any render of this output can take: the encoder alone on the output, decoded
          // beforehand, and before it, for a render that needs the whole song's analysis first
          // (a tempo, or levels from the whole song), that decode on its own.
          std::string pcm = (dir / "out.nut").string();
          // The output is decoded again in every run: it can differ from run to run (the one
          // graph, used for mixed words up to 20, draws its white noise afresh). A failed decode
          // leaves the encode measured as failed.
          if (ffmpeg({"-v", "error", "-i", out, "-map", "0:a:0", "-c:a", "pcm_f32le", "-y", pcm}))
            r.encode = measured([&] { return ffmpeg(encodeOnly(pcm, o.format, reencode_out.back())); });
          r.analysis = measured([&] { return ffmpeg(quelvox::AnalysisDecodeArgs(song)); });
        }
        runs.push_back(r);
      }
      Run m = medianRun(runs);
      const Measure &plain = m.plain, &render = m.render, &again = m.again;
      bool ok = render.ok && plain.ok && again.ok && (!o.floor || (m.analysis.ok && m.encode.ok));
      std::printf("%-11s %6d %11.2f %11.2f %6.2fx %13.1f %13.1f %12zu %12.2f %9.2fx %10.2f %10.2f",
                  action.c_str(), count, render.seconds, plain.seconds, render.seconds / plain.seconds,
                  render.peak_mb, plain.peak_mb, graph_bytes, again.seconds, render.seconds / again.seconds,
                  render.cpu, plain.cpu);
      if (o.floor) {
        std::printf(" %10.2f %10.2f %6.2fx %8.2fx", m.analysis.seconds, m.encode.seconds,
                    m.encode.seconds / plain.seconds,
                    (m.analysis.seconds + m.encode.seconds) / plain.seconds);
      }
      std::printf(" %10.1f%s\n", render.self_mb, ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  return 0;
}
