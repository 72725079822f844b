/*
 * Sorts a song's words into those the effect graph handles and those replaced by instrumental
 * audio. planInstrumental offers each instrumental word to the pieces in turn and calls
 * decodeInstrumentalPiece the first time a piece's core contains one. The outcome stays in the
 * entry of plan.decoded at the piece's index, so later words reuse it. decodeInstrumentalPiece
 * removes its temporary file on failure; after success the path travels out in the plan.
 */
#include "instrumental/plan.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "base/strings.h"
#include "base/temporaries.h"
#include "media/tools.h"

namespace quelvox {

namespace {

// The channel layout line of ffmpeg's stream description names a mono input.
bool probedMono(const std::string& probe) {
  size_t pos = 0;
  while (pos <= probe.size()) {
    size_t end = probe.find('\n', pos);
    if (end == std::string::npos) end = probe.size();
    std::string_view line(probe.data() + pos, end - pos);
    // The first audio stream line decides, matching the 0:a:0 that the decode maps.
    if (line.find("Stream #0:") != std::string_view::npos && line.find("Audio:") != std::string_view::npos) {
      return line.find(", mono,") != std::string_view::npos ||
             line.find(", 1 channels,") != std::string_view::npos;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

int64_t sampleAt(double seconds, int rate) { return std::llround(seconds * rate); }

std::vector<std::string> rawPCMInputArgs(int rate, const std::string& path) {
  return {"-f", "f32le", "-ar", std::to_string(rate), "-ac", "2", "-i", path};
}

Result<DecodedPCM> decodeInstrumentalPiece(const renderFFmpeg& r, const Context& ctx, const std::string& file,
                                           int rate) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Fail(SysError("stat", file, errno, ReasonCase::kLower));
  if (!S_ISREG(st.st_mode)) return Fail("expected a regular WAV file");

  std::string tmp = TempFileTemplate("quelvox-instrumental-", ".pcm");
  // The 4 is the length of ".pcm", which mkstemps leaves after the random part. The file exists
  // from here on, so ffmpeg needs -y to write to it.
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return Fail(SysError("open", tmp, errno, ReasonCase::kLower));
  if (::close(fd) != 0) {
    Error e = SysError("close", tmp, errno, ReasonCase::kLower);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  auto failed = [&tmp](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };

  std::string in = toolFileArg(file);
  // With -t 0 no audio is decoded; the info level is needed because the stream description goes to
  // standard error.
  ToolRun probe = r.run(ctx, {"-hide_banner", "-v", "info", "-nostdin", "-f", "wav", "-i", in, "-map",
                              "0:a:0", "-t", "0", "-f", "null", "-"});
  if (!probe.ok()) {
    return failed(ToolRunError(probe, "read WAV layout"));
  }
  std::vector<std::string> args{"-v", "error", "-nostdin", "-xerror", "-f", "wav", "-i", in, "-map", "0:a:0"};
  // Copies the single channel to both sides at full gain, leaving -ac 2 nothing to convert.
  if (probedMono(probe.stderr_text)) args.insert(args.end(), {"-af", "pan=stereo|c0=c0|c1=c0"});
  args.insert(args.end(), {"-ac", "2", "-ar", std::to_string(rate), "-f", "f32le", "-y", tmp});
  ToolRun decode = r.run(ctx, args);
  std::optional<Error> err = decode.error;
  if (!err && ::stat(tmp.c_str(), &st) != 0) err = SysError("stat", tmp, errno, ReasonCase::kLower);
  if (err) {
    return failed(
        Error(fmt::format("decode WAV: {} {}", err->message(), TrimSpace(decode.stderr_text)), *err));
  }
  // A frame is two 4-byte floats: 384000 bytes are 48000 frames.
  return DecodedPCM{tmp, static_cast<int64_t>(st.st_size) / 8};
}

InstrumentalPlan planInstrumental(const renderFFmpeg& r, const Context& ctx, const std::vector<Word>& words,
                                  const std::vector<InstrumentalPiece>& pieces, int rate) {
  InstrumentalPlan plan;
  plan.decoded.resize(pieces.size());
  plan.words.reserve(words.size());
  for (const Word& w : words) {
    if (w.effect() != Effect::kInstrumental) {
      plan.words.push_back(w);
      continue;
    }
    bool placed = false;
    for (size_t i = 0; i < pieces.size() && !placed; ++i) {
      const InstrumentalPiece& piece = pieces[i];
      decodedPiece& d = plan.decoded[i];
      if (!(piece.core_start <= w.start && w.start < w.end && w.end <= piece.core_end)) continue;
      // Empty path with 0 samples means not tried yet. A failure sets samples to -1, so it is
      // neither decoded nor reported again.
      if (d.path.empty() && d.samples == 0) {
        Result<DecodedPCM> pcm = decodeInstrumentalPiece(r, ctx, piece.file, rate);
        if (!pcm) {
          Diagnostic(
              fmt::format("warning: instrumental piece {}: {}", Quote(piece.file), pcm.error().message()));
          d.samples = -1;
          continue;
        }
        d.path = pcm->path;
        d.samples = pcm->samples;
      }
      // For a word at 10.0-10.4 s in a core of 8-10.5 s, the window is 9.75-10.5 s, its end cut
      // from 10.55 by the core.
      double start = std::max(piece.core_start, w.start - 0.25);
      double end = std::min(piece.core_end, w.end + 0.15);
      int64_t s = sampleAt(start, rate), e = sampleAt(end, rate), p = sampleAt(piece.piece_start, rate);
      // Skips a piece that failed for an earlier word, and a window that rounds to no frames.
      if (d.samples < 0 || e <= s) continue;
      // Counted from the file's first sample, not from the window's start: with piece_start 7 s, a
      // window ending at 10.5 s needs 168000 frames at 48 kHz. A short piece can therefore still
      // serve earlier words.
      int64_t need = e - p;
      if (d.samples >= need) {
        d.windows.push_back({{start, end}, w.start, w.end});
        placed = true;
      } else {
        Diagnostic(fmt::format("warning: instrumental piece {} is too short: need {} samples, decoded {}",
                               Quote(piece.file), need, d.samples));
      }
    }
    if (placed) continue;
    plan.words.push_back(w);
    plan.words.back().action = EffectName(Effect::kMute);
    ++plan.fallbacks;
  }
  return plan;
}

}  // namespace quelvox
