#include "render/overlays.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "media/tools.h"
#include "render/cuts.h"

namespace quelvox {

namespace {

// ffmpeg's standard output for `args`, or its error with its trimmed standard error.
Result<std::string> ffmpegOutput(const renderFFmpeg& r, const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-nostdin"});
  ToolRun run = r.run(ctx, args);
  if (!run.ok()) {
    return Fail(Error(fmt::format("{}: {}", run.error->message(), TrimSpace(run.stderr_text)), *run.error));
  }
  return std::move(run.stdout_text);
}

// The sounds as samples: the tone (mono), the scratch sound (stereo, interleaved), decoded only
// when some sound uses them.
struct soundSources {
  std::vector<float> tone;
  std::vector<float> scratch;
  std::mt19937 noise{0x5eed};
};

Status loadSources(const renderFFmpeg& r, const Context& ctx, const std::vector<placedSound>& sounds,
                   const std::string& scratch_path, soundSources& out) {
  int64_t longest_tone = 0;
  bool scratch = false;
  for (const placedSound& s : sounds) {
    if (s.effect == Effect::kBeep) longest_tone = std::max(longest_tone, s.length);
    scratch = scratch || s.effect == Effect::kScratch;
  }
  if (longest_tone > 0) {
    // Every tone starts at the sine's first sample, so the longest one holds them all.
    std::string source = fmt::format("sine=f=800:r={}:d={:.6f}", kSynthRate,
                                     static_cast<double>(longest_tone + 1) / kSynthRate);
    Result<std::string> pcm = ffmpegOutput(r, ctx, {"-f", "lavfi", "-i", source, "-f", "s16le", "pipe:1"});
    if (!pcm) return Fail(Wrap(pcm.error(), "tone"));
    out.tone.resize(pcm->size() / 2);
    for (size_t i = 0; i < out.tone.size(); ++i) {
      int16_t v;
      std::memcpy(&v, pcm->data() + 2 * i, 2);
      out.tone[i] = static_cast<float>(v) / 32768.0f;
    }
    if (static_cast<int64_t>(out.tone.size()) < longest_tone) return Fail("tone: too few samples decoded");
  }
  if (scratch) {
    Result<std::string> pcm = ffmpegOutput(r, ctx,
                                           {"-i", toolFileArg(scratch_path), "-map", "0:a:0", "-ac", "2",
                                            "-ar", std::to_string(kSynthRate), "-f", "f32le", "pipe:1"});
    if (!pcm) return Fail(Wrap(pcm.error(), "scratch sound"));
    out.scratch.resize(pcm->size() / 8 * 2);
    std::memcpy(out.scratch.data(), pcm->data(), out.scratch.size() * sizeof(float));
    if (out.scratch.empty()) return Fail("scratch sound: no audio decoded");
  }
  return {};
}

// The fades' gain at sample `i` of a sound: linear in from 0 over `in` samples, linear out to 0
// over `out` samples from `out_start`, silent after that (ffmpeg's afade, curve "tri").
double fadeGain(int64_t in, int64_t out_start, int64_t out, int64_t i) {
  double g = 1;
  if (i < in) g = static_cast<double>(i) / static_cast<double>(in);
  if (i >= out_start) {
    int64_t k = i - out_start;
    g *= k < out ? static_cast<double>(out - k) / static_cast<double>(out) : 0;
  }
  return g;
}

// The samples of `s` (stereo frames), at its level and with its fades.
std::vector<float> soundSamples(const placedSound& s, soundSources& src) {
  std::vector<float> out(static_cast<size_t>(s.length) * 2);
  size_t scratch_frames = src.scratch.size() / 2;
  for (int64_t i = 0; i < s.length; ++i) {
    float left = 0, right = 0;
    switch (s.effect) {
      case Effect::kBeep:
        left = right = src.tone[static_cast<size_t>(i)];
        break;
      case Effect::kWhiteNoise:
        left = right = static_cast<float>((static_cast<double>(src.noise()) / 4294967295.0 * 2 - 1) * 0.3);
        break;
      default: {
        size_t at = static_cast<size_t>(i) % scratch_frames;
        left = src.scratch[2 * at];
        right = src.scratch[2 * at + 1];
        break;
      }
    }
    double g = s.level * fadeGain(s.fade_in, s.fade_out_start, s.fade_out, i);
    out[2 * i] = static_cast<float>(left * g);
    out[2 * i + 1] = static_cast<float>(right * g);
  }
  return out;
}

// The raw file being written: sounds are added into what it already holds, so overlapping ones
// are summed wherever they come from; stretches never written are holes that read back as zero.
class pcmCanvas {
 public:
  pcmCanvas(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Status Add(int64_t start, const std::vector<float>& stereo) {
    if (stereo.empty()) return {};
    size_t bytes = stereo.size() * sizeof(float);
    std::vector<float> have(stereo.size(), 0.0f);
    off_t at = static_cast<off_t>(start) * 8;
    ssize_t got = ::pread(fd_, have.data(), bytes, at);
    if (got < 0) return Fail(SysError("read", path_, errno, ReasonCase::kLower));
    for (size_t i = 0; i < stereo.size(); ++i) have[i] += stereo[i];
    if (::lseek(fd_, at, SEEK_SET) < 0) return Fail(SysError("seek", path_, errno, ReasonCase::kLower));
    return WriteAll(fd_, {reinterpret_cast<const char*>(have.data()), bytes}, path_, ReasonCase::kLower);
  }

 private:
  int fd_;
  std::string path_;
};

// The cut of a word, shaped, faded and brought to its length, as its chain in the graph plays it.
std::vector<float> cutSamples(const placedCut& c, std::vector<float> cut) {
  ShapeCut(c.effect, cut);
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(c.length, 0)) * 2, 0.0f);
  int64_t have = static_cast<int64_t>(cut.size() / 2);
  for (int64_t i = 0; i < c.length && have > 0; ++i) {
    if (!c.loop && i >= have) break;
    int64_t at = c.loop ? i % have : i;
    double g = fadeGain(c.fade_in, c.fade_out_start, c.fade_out, i);
    out[2 * i] = static_cast<float>(cut[2 * at] * g);
    out[2 * i + 1] = static_cast<float>(cut[2 * at + 1] * g);
  }
  return out;
}

// Decodes `source` once (stereo 32-bit float at the synthesis rate: the song as it is for reverse
// and lowpass cuts, silenced with `silence` like the main stream for repeat donors, side by side
// when both are needed) and adds every cut of `cuts` (sorted by `from`) to `canvas` as soon as
// the decode has passed its end. Holds only the cuts being read.
Status addCuts(const renderFFmpeg& r, const Context& ctx, const std::vector<placedCut>& cuts,
               const std::string& silence, const std::string& source, pcmCanvas& canvas) {
  if (cuts.empty()) return {};
  bool original =
      std::any_of(cuts.begin(), cuts.end(), [](const placedCut& c) { return c.effect != Effect::kRepeat; });
  bool silenced =
      std::any_of(cuts.begin(), cuts.end(), [](const placedCut& c) { return c.effect == Effect::kRepeat; });
  // Float stereo at the synthesis rate before anything else: a song at that rate keeps its frames,
  // so the donors' silencing works on the same frames as the main stream's.
  std::string stereo =
      fmt::format("aformat=sample_fmts=flt:sample_rates={}:channel_layouts=stereo", kSynthRate);
  std::string graph;
  if (original && silenced) {
    graph = fmt::format(
        "[0:a]asetpts=PTS-STARTPTS,{},asplit=2[original][toSilence];"
        "[toSilence]{}[silenced];[original][silenced]amerge=inputs=2[cuts]",
        stereo, silence);
  } else if (original) {
    graph = fmt::format("[0:a]{}[cuts]", stereo);
  } else {
    graph = fmt::format("[0:a]asetpts=PTS-STARTPTS,{},{}[cuts]", stereo, silence);
  }
  const size_t channels = original && silenced ? 4 : 2;
  const size_t donor_channel = original && silenced ? 2 : 0;
  const size_t frame_bytes = channels * sizeof(float);

  struct reading {
    const placedCut* cut;
    std::vector<float> samples;
  };
  std::vector<reading> active;
  size_t next = 0;
  int64_t pos = 0;
  std::string carry;
  Status written;  // the first failure to add a cut ends the adding
  auto finish = [&](reading& a) {
    if (written) written = canvas.Add(a.cut->start, cutSamples(*a.cut, std::move(a.samples)));
  };
  // Hands the frames [pos, pos + n) of `data` to the cuts that hold them.
  auto frames = [&](const float* data, int64_t n) {
    while (next < cuts.size() && cuts[next].from < pos + n) active.push_back({&cuts[next++], {}});
    for (reading& a : active) {
      int64_t lo = std::max(a.cut->from, pos), hi = std::min(a.cut->to, pos + n);
      size_t ch = a.cut->effect == Effect::kRepeat ? donor_channel : 0;
      for (int64_t f = lo; f < hi; ++f) {
        const float* frame = data + static_cast<size_t>(f - pos) * channels;
        a.samples.push_back(frame[ch]);
        a.samples.push_back(frame[ch + 1]);
      }
    }
    pos += n;
    for (reading& a : active) {
      if (a.cut->to <= pos) finish(a);
    }
    std::erase_if(active, [&](const reading& a) { return a.cut->to <= pos; });
  };
  OutputHandlers handlers;
  handlers.stdout_data = [&](std::string_view bytes) {
    if (!carry.empty()) {
      size_t take = std::min(bytes.size(), frame_bytes - carry.size());
      carry.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry.size() < frame_bytes) return;
      std::vector<float> one(channels);
      std::memcpy(one.data(), carry.data(), frame_bytes);
      carry.clear();
      frames(one.data(), 1);
    }
    size_t whole = bytes.size() / frame_bytes;
    if (whole > 0) {
      std::vector<float> block(whole * channels);
      std::memcpy(block.data(), bytes.data(), whole * frame_bytes);
      frames(block.data(), static_cast<int64_t>(whole));
    }
    carry.assign(bytes.substr(whole * frame_bytes));
  };
  ToolRun run = r.stream(ctx,
                         {"-v", "error", "-nostdin", "-i", toolFileArg(source), "-filter_complex", graph,
                          "-map", "[cuts]", "-f", "f32le", "pipe:1"},
                         handlers);
  if (!run.ok()) {
    return Fail(
        Error(fmt::format("decode for cut sounds: {}: {}", run.error->message(), TrimSpace(run.stderr_text)),
              *run.error));
  }
  // Cuts that reach past the song's end play what there is of them.
  for (reading& a : active) finish(a);
  for (; next < cuts.size(); ++next) {
    reading a{&cuts[next], {}};
    finish(a);
  }
  return written;
}

}  // namespace

Result<std::string> WriteSynthesizedOverlays(const renderFFmpeg& r, const Context& ctx,
                                             const LaneInputs& lanes, const std::string& scratch_path,
                                             const std::string& source) {
  soundSources src;
  if (Status st = loadSources(r, ctx, lanes.sounds, scratch_path, src); !st) {
    return Fail(Wrap(st.error(), "synthesise overlays"));
  }
  std::string path = TempDirPath() + "/quelvox-overlays-XXXXXX.pcm";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno, ReasonCase::kLower), "synthesise overlays"));
  ScopeGuard remove([&] { ::unlink(path.c_str()); });
  ScopeGuard close_fd([&] { ::close(fd); });

  pcmCanvas canvas(fd, path);
  for (const placedSound& s : lanes.sounds) {
    if (s.length <= 0) continue;
    if (Status st = canvas.Add(s.start, soundSamples(s, src)); !st) {
      return Fail(Wrap(st.error(), "synthesise overlays"));
    }
  }
  if (Status st = addCuts(r, ctx, lanes.cuts, lanes.silence, source, canvas); !st) {
    return Fail(Wrap(st.error(), "synthesise overlays"));
  }
  close_fd.Dismiss();
  if (::close(fd) != 0) {
    return Fail(Wrap(SysError("close", path, errno, ReasonCase::kLower), "synthesise overlays"));
  }
  remove.Dismiss();
  return path;
}

}  // namespace quelvox
