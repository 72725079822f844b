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

// The fades' gain at sample `i` of `s`: linear in from 0, linear out to 0, silent after.
double fadeGain(const placedSound& s, int64_t i) {
  double g = 1;
  if (i < s.fade_in) g = static_cast<double>(i) / static_cast<double>(s.fade_in);
  if (i >= s.fade_out_start) {
    int64_t k = i - s.fade_out_start;
    g *= k < s.fade_out ? static_cast<double>(s.fade_out - k) / static_cast<double>(s.fade_out) : 0;
  }
  return g;
}

// Adds `s` into `buf`, which holds stereo frames from song sample `base`.
void addSound(const placedSound& s, soundSources& src, std::vector<float>& buf, int64_t base) {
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
    double g = s.level * fadeGain(s, i);
    size_t at = static_cast<size_t>(s.start - base + i) * 2;
    buf[at] += static_cast<float>(left * g);
    buf[at + 1] += static_cast<float>(right * g);
  }
}

}  // namespace

Result<std::string> WriteSynthesizedOverlays(const renderFFmpeg& r, const Context& ctx,
                                             const std::vector<placedSound>& sounds,
                                             const std::string& scratch_path) {
  soundSources src;
  if (Status st = loadSources(r, ctx, sounds, scratch_path, src); !st) {
    return Fail(Wrap(st.error(), "synthesise overlays"));
  }
  std::string path = TempDirPath() + "/quelvox-overlays-XXXXXX.pcm";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno, ReasonCase::kLower), "synthesise overlays"));
  ScopeGuard remove([&] { ::unlink(path.c_str()); });
  ScopeGuard close_fd([&] { ::close(fd); });

  // Sounds that overlap are summed in memory; each run of them is written at its place, and the
  // silence between runs is left unwritten, which reads back as zero samples.
  std::vector<float> buf;
  int64_t base = 0;
  auto flush = [&]() -> Status {
    if (buf.empty()) return {};
    if (::lseek(fd, static_cast<off_t>(base) * 8, SEEK_SET) < 0) {
      return Fail(SysError("seek", path, errno, ReasonCase::kLower));
    }
    Status st = WriteAll(fd, {reinterpret_cast<const char*>(buf.data()), buf.size() * sizeof(float)}, path,
                         ReasonCase::kLower);
    buf.clear();
    return st;
  };
  for (const placedSound& s : sounds) {
    if (s.length <= 0) continue;
    if (!buf.empty() && s.start >= base + static_cast<int64_t>(buf.size() / 2)) {
      if (Status st = flush(); !st) return Fail(Wrap(st.error(), "synthesise overlays"));
    }
    if (buf.empty()) base = s.start;
    size_t need = static_cast<size_t>(s.start + s.length - base) * 2;
    if (buf.size() < need) buf.resize(need, 0.0f);
    addSound(s, src, buf, base);
  }
  if (Status st = flush(); !st) return Fail(Wrap(st.error(), "synthesise overlays"));
  close_fd.Dismiss();
  if (::close(fd) != 0) {
    return Fail(Wrap(SysError("close", path, errno, ReasonCase::kLower), "synthesise overlays"));
  }
  remove.Dismiss();
  return path;
}

}  // namespace quelvox
