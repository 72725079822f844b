#include "render/synth/overlays.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "media/tools.h"
#include "effects/sound.h"
#include "render/synth/cuts.h"
#include "render/graph/graph_args.h"
#include "render/synth/tone.h"

namespace quelvox {

namespace {

// ffmpeg's standard output for `args`, or its error with its trimmed standard error.
Result<std::string> ffmpegOutput(const renderFFmpeg& r, const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-nostdin"});
  ToolRun run = r.run(ctx, args);
  if (!run.ok()) return Fail(ToolRunError(run));
  return std::move(run.stdout_text);
}

// The frames of the longest tone in `sounds` (0 when none is a tone) and whether one is a scratch.
std::pair<int64_t, bool> soundsNeed(const std::vector<placedSound>& sounds) {
  int64_t longest_tone = 0;
  bool scratch = false;
  for (const placedSound& s : sounds) {
    if (s.effect == Effect::kBeep) longest_tone = std::max(longest_tone, s.length);
    scratch = scratch || s.effect == Effect::kScratch;
  }
  return {longest_tone, scratch};
}

// Whether `sources` hold what `sounds` are made from.
Status coverSounds(const OverlaySources& sources, const std::vector<placedSound>& sounds) {
  auto [longest_tone, scratch] = soundsNeed(sounds);
  if (static_cast<int64_t>(sources.tone.size()) < longest_tone) return Fail("tone: too few samples");
  if (scratch && sources.scratch.empty()) return Fail("scratch sound: no audio decoded");
  return {};
}

// The white noise, drawn in the order the sounds are made.
struct noiseSource {
  std::mt19937 next{0x5eed};
};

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
std::vector<float> soundSamples(const placedSound& s, double level, const OverlaySources& src,
                                noiseSource& noise) {
  std::vector<float> out(static_cast<size_t>(s.length) * 2);
  size_t scratch_frames = src.scratch.size() / 2;
  const double amplitude = SoundOf(Effect::kWhiteNoise).noise_amplitude;
  for (int64_t i = 0; i < s.length; ++i) {
    float left = 0, right = 0;
    switch (s.effect) {
      case Effect::kBeep:
        left = right = src.tone[static_cast<size_t>(i)];
        break;
      case Effect::kWhiteNoise:
        left = right = static_cast<float>((static_cast<double>(noise.next()) / 4294967295.0 * 2 - 1) * amplitude);
        break;
      default: {
        size_t at = static_cast<size_t>(i) % scratch_frames;
        left = src.scratch[2 * at];
        right = src.scratch[2 * at + 1];
        break;
      }
    }
    double g = level * fadeGain(s.fade_in, s.fade_out_start, s.fade_out, i);
    out[2 * i] = static_cast<float>(left * g);
    out[2 * i + 1] = static_cast<float>(right * g);
  }
  return out;
}

// Where the synthesised stream goes, in order: `write` takes the next frames (stereo,
// interleaved) and fails with the sink's error.
using frameSink = std::function<Status(const float* frames, size_t count)>;

// Mixes pieces of sound into one stream written in order to a sink. A piece may only be added at
// or after the frames written so far; `Flush` writes up to a frame that no piece still to come
// starts before. Finished pieces wait until the write reaches them, so memory holds only what is
// waiting, not the stream.
class orderedMix {
 public:
  explicit orderedMix(frameSink sink) : sink_(std::move(sink)) {}

  void Add(int64_t start, std::vector<float> stereo) {
    if (stereo.empty()) return;
    end_ = std::max(end_, start + static_cast<int64_t>(stereo.size() / 2));
    waiting_.emplace(start, std::move(stereo));
  }

  // The end of the last piece added.
  int64_t End() const { return end_; }
  // The frames written so far.
  int64_t Written() const { return written_; }

  // Writes frames up to `to` (at least kBlock of them, unless `all`).
  Status Flush(int64_t to, bool all = false) {
    constexpr int64_t kBlock = 8192;
    while (to - written_ >= (all ? 1 : kBlock)) {
      int64_t upto = std::min(to, written_ + kBlock);
      buf_.assign(static_cast<size_t>(upto - written_) * 2, 0.0f);
      // Pieces reaching into this block, from those started earlier and those waiting.
      while (!waiting_.empty() && waiting_.begin()->first < upto) {
        auto node = waiting_.extract(waiting_.begin());
        playing_.push_back({node.key(), std::move(node.mapped())});
      }
      for (const piece& p : playing_) {
        int64_t from = std::max(p.start, written_);
        int64_t stop = std::min(p.start + static_cast<int64_t>(p.samples.size() / 2), upto);
        for (int64_t f = from; f < stop; ++f) {
          size_t in = static_cast<size_t>(f - p.start) * 2, out = static_cast<size_t>(f - written_) * 2;
          buf_[out] += p.samples[in];
          buf_[out + 1] += p.samples[in + 1];
        }
      }
      std::erase_if(playing_, [&](const piece& p) {
        return p.start + static_cast<int64_t>(p.samples.size() / 2) <= upto;
      });
      if (Status st = sink_(buf_.data(), buf_.size() / 2); !st) return st;
      written_ = upto;
    }
    return {};
  }

 private:
  struct piece {
    int64_t start;
    std::vector<float> samples;
  };
  frameSink sink_;
  std::multimap<int64_t, std::vector<float>> waiting_;
  std::vector<piece> playing_;
  std::vector<float> buf_;
  int64_t written_ = 0;
  int64_t end_ = 0;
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

// Writes overlays in order into a sink. The sounds are made as the write reaches them. The repeat
// donors that come later are asked of `donors` while what lies before the first cut or donor is
// written, with the decode below already started. The cuts come from one decode of the song by
// ffmpeg (stereo 32-bit float at the synthesis rate: the song as it is for reverse and lowpass
// cuts, silenced like the main stream for repeat donors, side by side when both are needed), each
// as soon as the decode has passed its end, and the write goes up to the first cut still
// unfinished. Holds only the cuts being read and the pieces waiting to be written.
class overlayWriter {
 public:
  overlayWriter(const Context& ctx, const SynthesizedOverlays& overlays, const OverlaySources& sources,
                const SoundLevel& level_of, const LaterDonors& donors, frameSink sink)
      : ctx_(ctx),
        overlays_(overlays),
        src_(sources),
        level_of_(level_of),
        donors_(donors),
        mix_(std::move(sink)),
        cuts_(overlays.cuts),
        chosen_(!overlays.donorsLater()),
        decode_ctx_(ctx.WithCancel()) {}

  Status Run(const renderFFmpeg& r, const std::string& source);

 private:
  // The decode's layout: the song's channels, then the silenced song's, as far as they are needed.
  struct layout {
    std::string graph;
    size_t channels = 2;
    size_t donor_channel = 0;
  };
  struct reading {
    const placedCut* cut;
    std::vector<float> samples;
  };

  layout decodeLayout() const;
  Status flush(int64_t to, bool all);
  int64_t soundsEnd() const;
  Status chooseDonors();
  void finish(reading& a);
  void frames(const float* data, int64_t n);
  void bytes(std::string_view data);
  Status finishAll();

  const Context& ctx_;
  const SynthesizedOverlays& overlays_;
  const OverlaySources& src_;
  const SoundLevel& level_of_;
  const LaterDonors& donors_;
  noiseSource noise_;
  orderedMix mix_;
  size_t next_sound_ = 0;
  std::vector<placedCut> cuts_;
  bool chosen_;
  layout layout_;
  std::vector<reading> active_;
  std::multiset<int64_t> unfinished_;  // where the cuts not yet made start
  size_t next_ = 0;
  int64_t pos_ = 0;
  std::string carry_;
  std::vector<float> block_;
  Status written_;  // the first failure to write ends the work
  Context decode_ctx_;
};

overlayWriter::layout overlayWriter::decodeLayout() const {
  // Donors that come later are expected to be found: the decode for them starts before they are
  // known, and cuts none of them when none is.
  bool original = std::any_of(cuts_.begin(), cuts_.end(),
                              [](const placedCut& c) { return c.effect != Effect::kRepeat; });
  bool silenced = overlays_.donorsLater() || std::any_of(cuts_.begin(), cuts_.end(), [](const placedCut& c) {
                    return c.effect == Effect::kRepeat;
                  });
  // Float stereo at the synthesis rate before anything else: a song at that rate keeps its frames,
  // so the donors' silencing works on the same frames as the main stream's.
  std::string stereo =
      fmt::format("aformat=sample_fmts=flt:sample_rates={}:channel_layouts=stereo", kSynthRate);
  layout l;
  if (original && silenced) {
    l.graph = fmt::format(
        "[0:a]asetpts=PTS-STARTPTS,{},asplit=2[original][toSilence];"
        "[toSilence]{}[silenced];[original][silenced]amerge=inputs=2[cuts]",
        stereo, overlays_.silence);
    l.channels = 4;
    l.donor_channel = 2;
  } else if (original) {
    l.graph = fmt::format("[0:a]{}[cuts]", stereo);
  } else {
    l.graph = fmt::format("[0:a]asetpts=PTS-STARTPTS,{},{}[cuts]", stereo, overlays_.silence);
  }
  return l;
}

// Makes the sounds that start before `to` (in start order, so the noise is drawn in that order)
// and writes up to it.
Status overlayWriter::flush(int64_t to, bool all) {
  const std::vector<placedSound>& sounds = overlays_.sounds;
  // A second of sounds at most is made ahead of the write, so that memory never holds them all.
  for (;;) {
    int64_t step = std::min(to, mix_.Written() + kSynthRate);
    for (; next_sound_ < sounds.size() && sounds[next_sound_].start < step; ++next_sound_) {
      const placedSound& s = sounds[next_sound_];
      if (s.length > 0) mix_.Add(s.start, soundSamples(s, level_of_ ? level_of_(s, ctx_) : s.level, src_, noise_));
    }
    if (step >= to) return mix_.Flush(to, all);
    if (Status st = mix_.Flush(step, true); !st) return st;
  }
}

int64_t overlayWriter::soundsEnd() const {
  int64_t end = 0;
  for (const placedSound& s : overlays_.sounds) end = std::max(end, s.start + s.length);
  return end;
}

// With donors that come later, what lies before the first cut and donor is written while they
// are chosen, a tenth of a second at a time (asked with an ended context, the source answers at
// once); then they join the cuts. Meanwhile the decode has started and waits on its full pipe,
// so that its start costs the write no time once they are known.
Status overlayWriter::chooseDonors() {
  chosen_ = true;
  int64_t before = overlays_.donors_from;
  for (const placedCut& c : cuts_) before = std::min(before, c.start);
  Context now = ctx_.WithCancel();
  now.Cancel();
  std::optional<std::vector<placedCut>> later;
  while (!(later = donors_(now)) && mix_.Written() < before) {
    if (Status st = flush(std::min(before, mix_.Written() + kSynthRate / 10), true); !st) return st;
  }
  if (!later) later = donors_(ctx_);
  if (!later) return Fail(ctx_.ErrOrCanceled());
  // After the other cuts among those cut from the same sample, as the plan lists them.
  cuts_.insert(cuts_.end(), later->begin(), later->end());
  SortCutsByFrom(cuts_);
  for (const placedCut& c : *later) unfinished_.insert(c.start);
  return {};
}

void overlayWriter::finish(reading& a) {
  mix_.Add(a.cut->start, cutSamples(*a.cut, std::move(a.samples)));
  unfinished_.erase(unfinished_.find(a.cut->start));
}

// Hands the frames [pos, pos + n) of `data` to the cuts that hold them.
void overlayWriter::frames(const float* data, int64_t n) {
  while (next_ < cuts_.size() && cuts_[next_].from < pos_ + n) active_.push_back({&cuts_[next_++], {}});
  for (reading& a : active_) {
    int64_t lo = std::max(a.cut->from, pos_), hi = std::min(a.cut->to, pos_ + n);
    size_t ch = a.cut->effect == Effect::kRepeat ? layout_.donor_channel : 0;
    for (int64_t f = lo; f < hi; ++f) {
      const float* frame = data + static_cast<size_t>(f - pos_) * layout_.channels;
      a.samples.push_back(frame[ch]);
      a.samples.push_back(frame[ch + 1]);
    }
  }
  pos_ += n;
  for (reading& a : active_) {
    if (a.cut->to <= pos_) finish(a);
  }
  std::erase_if(active_, [&](const reading& a) { return a.cut->to <= pos_; });
  if (!written_) return;
  written_ = flush(unfinished_.empty() ? mix_.End() : *unfinished_.begin(), false);
  if (!written_) decode_ctx_.Cancel();
}

// Takes the decode's output as it arrives, whole frames at a time.
void overlayWriter::bytes(std::string_view data) {
  if (!written_) return;
  if (!chosen_) written_ = chooseDonors();
  // A failure, or no donor found and nothing else to cut: the decode is not needed.
  if (!written_ || cuts_.empty()) {
    decode_ctx_.Cancel();
    return;
  }
  const size_t frame_bytes = layout_.channels * sizeof(float);
  if (!carry_.empty()) {
    size_t take = std::min(data.size(), frame_bytes - carry_.size());
    carry_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (carry_.size() < frame_bytes) return;
    block_.resize(layout_.channels);
    std::memcpy(block_.data(), carry_.data(), frame_bytes);
    carry_.clear();
    frames(block_.data(), 1);
  }
  size_t whole = data.size() / frame_bytes;
  if (whole > 0) {
    block_.resize(whole * layout_.channels);
    std::memcpy(block_.data(), data.data(), whole * frame_bytes);
    frames(block_.data(), static_cast<int64_t>(whole));
  }
  carry_.assign(data.substr(whole * frame_bytes));
}

// After the decode: cuts that reach past the song's end play what there is of them.
Status overlayWriter::finishAll() {
  // A decode that wrote nothing (a song without audio) still needs the donors chosen.
  if (!chosen_) {
    if (Status st = chooseDonors(); !st) return st;
  }
  for (reading& a : active_) finish(a);
  for (; next_ < cuts_.size(); ++next_) {
    reading a{&cuts_[next_], {}};
    finish(a);
  }
  return flush(std::max(mix_.End(), soundsEnd()), true);
}

Status overlayWriter::Run(const renderFFmpeg& r, const std::string& source) {
  if (Status st = coverSounds(src_, overlays_.sounds); !st) return st;
  if (overlays_.donorsLater() && !donors_) return Fail("no source for the repeat donors");
  if (!overlays_.donorsLater() && cuts_.empty()) return flush(soundsEnd(), true);
  for (const placedCut& c : cuts_) unfinished_.insert(c.start);
  layout_ = decodeLayout();
  // The silencing of thousands of words outgrows a command-line argument: a long graph goes
  // through a script file.
  Result<GraphArgs> graph_args = audioGraphArgs(r, ctx_, layout_.graph);
  if (!graph_args) return Fail(Wrap(graph_args.error(), "decode for cut sounds"));
  ScopeGuard remove_script([&] { graph_args->cleanup(); });
  std::vector<std::string> args{"-v", "error", "-nostdin", "-i", toolFileArg(source)};
  args.insert(args.end(), graph_args->args.begin(), graph_args->args.end());
  args.insert(args.end(), {"-map", "[cuts]", "-flush_packets", "0", "-f", "f32le", "pipe:1"});
  OutputHandlers handlers;
  handlers.stdout_data = [this](std::string_view data) { bytes(data); };
  ToolRun run = r.stream(decode_ctx_, args, handlers);
  if (!written_) return written_;
  if (chosen_ && cuts_.empty()) return flush(soundsEnd(), true);
  if (!run.ok()) return Fail(ToolRunError(run, "decode for cut sounds"));
  return finishAll();
}

// Writes the overlays into `sink` (overlayWriter), once their sources are loaded.
Status writeOverlays(const renderFFmpeg& r, const Context& ctx, const SynthesizedOverlays& overlays,
                     const std::shared_future<Result<OverlaySources>>& sources, const std::string& source,
                     const SoundLevel& level_of, const LaterDonors& donors, frameSink sink) {
  const Result<OverlaySources>& loaded = sources.get();
  if (!loaded) return Fail(loaded.error());
  overlayWriter writer(ctx, overlays, *loaded, level_of, donors, std::move(sink));
  return writer.Run(r, source);
}

// The reader of the stream went away (ffmpeg ended or was stopped): the writer ends quietly.
struct readerGone : ErrorPayload {};

// The song that the stream mixes into ended: so does the stream, whatever overlays are left.
struct songEnded : ErrorPayload {};

}  // namespace

Result<OverlaySources> LoadOverlaySources(const renderFFmpeg& r, const Context& ctx, int64_t tone_frames,
                                          const std::string& scratch_path) {
  OverlaySources out;
  if (tone_frames > 0) {
    // Every tone starts at the sine's first sample, so the longest one holds them all (with one
    // sample to spare, as the graph's tone asked of ffmpeg for it had).
    std::vector<int16_t> sine = SineSamples(SoundOf(Effect::kBeep).tone_hz, kSynthRate, tone_frames + 1);
    out.tone.resize(sine.size());
    for (size_t i = 0; i < sine.size(); ++i) out.tone[i] = static_cast<float>(sine[i]) / 32768.0f;
  }
  if (!scratch_path.empty()) {
    Result<std::string> pcm =
        ffmpegOutput(r, ctx,
                     {"-i", toolFileArg(scratch_path), "-map", "0:a:0", "-ac", "2", "-ar",
                      std::to_string(kSynthRate), "-flush_packets", "0", "-f", "f32le", "pipe:1"});
    if (!pcm) return Fail(Wrap(pcm.error(), "scratch sound"));
    out.scratch.resize(pcm->size() / 8 * 2);
    std::memcpy(out.scratch.data(), pcm->data(), out.scratch.size() * sizeof(float));
  }
  return out;
}

Result<std::string> WriteSynthesizedOverlays(const renderFFmpeg& r, const Context& ctx,
                                             const SynthesizedOverlays& overlays, const std::string& scratch_path,
                                             const std::string& source) {
  std::string path = TempDirPath() + "/quelvox-overlays-XXXXXX.pcm";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno, ReasonCase::kLower), "synthesise overlays"));
  ScopeGuard remove([&] { ::unlink(path.c_str()); });
  ScopeGuard close_fd([&] { ::close(fd); });
  auto sink = [&](const float* frames, size_t count) {
    return WriteAll(fd, {reinterpret_cast<const char*>(frames), count * 2 * sizeof(float)}, path,
                    ReasonCase::kLower);
  };
  auto [longest_tone, scratch] = soundsNeed(overlays.sounds);
  std::promise<Result<OverlaySources>> loaded;
  loaded.set_value(LoadOverlaySources(r, ctx, longest_tone, scratch ? scratch_path : ""));
  if (Status st = writeOverlays(r, ctx, overlays, loaded.get_future().share(), source, {}, {}, sink); !st) {
    return Fail(Wrap(st.error(), "synthesise overlays"));
  }
  close_fd.Dismiss();
  if (::close(fd) != 0) {
    return Fail(Wrap(SysError("close", path, errno, ReasonCase::kLower), "synthesise overlays"));
  }
  remove.Dismiss();
  return path;
}

Result<std::unique_ptr<OverlayStream>> OverlayStream::Start(
    const renderFFmpeg& r, const Context& ctx, const SynthesizedOverlays& overlays,
    std::shared_future<Result<OverlaySources>> sources, const std::string& source, SoundLevel level_of,
    LaterDonors donors, std::unique_ptr<PipeFeed> song) {
  Result<std::string> fifo = MakePrivatePipe("quelvox-overlays-", "overlays.pcm");
  if (!fifo) return Fail(Wrap(fifo.error(), "synthesise overlays"));
  std::unique_ptr<OverlayStream> s(new OverlayStream(ctx.WithCancel(), *fifo));
  s->mixes_ = song != nullptr;
  s->song_ = std::move(song);
  s->writer_ = std::thread(
      [s = s.get(), r, overlays, sources, source, level_of = std::move(level_of), donors = std::move(donors)] {
        // A write after ffmpeg closed its end fails with EPIPE instead of ending the program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        s->result_ = s->write(r, overlays, sources, source, level_of, donors);
      });
  return s;
}

OverlayStream::OverlayStream(Context ctx, std::string path) : ctx_(std::move(ctx)), path_(std::move(path)) {}

OverlayStream::~OverlayStream() {
  (void)Finish();
  RemovePrivatePipe(path_);
}

Status OverlayStream::openPipe() {
  Result<int> opened = OpenPipeWriter(ctx_, path_);
  if (!opened) {
    if (opened.error().has<Cancelled>())
      return Fail(Error::Typed("stopped before ffmpeg read the overlays", readerGone{}));
    return Fail(opened.error());
  }
  fd_ = *opened;
  return {};
}

Status OverlayStream::writePipe(const float* frames, size_t count) {
  if (fd_ < 0) {
    if (Status st = openPipe(); !st) return st;
  }
  const char* p = reinterpret_cast<const char*>(frames);
  size_t left = count * 2 * sizeof(float);
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EPIPE) return Fail(Error::Typed("ffmpeg stopped reading the overlays", readerGone{}));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(SysError("write", path_, errno, ReasonCase::kLower));
    if (ctx_.Done()) return Fail(Error::Typed("stopped while writing the overlays", readerGone{}));
    pollfd out{fd_, POLLOUT, 0};
    ::poll(&out, 1, 50);
  }
  return {};
}

// Adds `overlays` (none: silence) to the next `count` frames of the song read from `song_fd`, and
// writes the sum; at the song's end, what there was of them.
Status OverlayStream::mixInto(int song_fd, std::vector<float>& mixed, const float* overlays, size_t count) {
  mixed.resize(count * 2);
  Result<size_t> got = ReadPipe(ctx_, song_fd, song_->path(), reinterpret_cast<char*>(mixed.data()),
                                mixed.size() * sizeof(float));
  if (!got) {
    if (got.error().has<Cancelled>()) return Fail(Error::Typed("stopped while reading the song", readerGone{}));
    return Fail(got.error());
  }
  size_t frames = *got / (2 * sizeof(float));
  // amix starts each frame silent and adds its inputs in turn, the song first; the overlays
  // passed through a one-input amix of their own before.
  if (overlays) {
    for (size_t i = 0; i < frames * 2; ++i) mixed[i] = (0.0f + mixed[i]) + (0.0f + overlays[i]);
  } else {
    for (size_t i = 0; i < frames * 2; ++i) mixed[i] = 0.0f + mixed[i];
  }
  if (frames > 0) {
    if (Status st = writePipe(mixed.data(), frames); !st) return st;
  }
  if (frames < count) {
    song_ended_ = true;
    return Fail(Error::Typed("the song ended", songEnded{}));
  }
  return {};
}

// The mix: the song's decoder starts writing as soon as its pipe has a reader.
Status OverlayStream::writeMix(const renderFFmpeg& r, const SynthesizedOverlays& overlays,
                               const std::shared_future<Result<OverlaySources>>& sources,
                               const std::string& source, const SoundLevel& level_of,
                               const LaterDonors& donors) {
  Result<int> song_fd = OpenPipeReader(song_->path());
  if (!song_fd) return Fail(song_fd.error());
  ScopeGuard close_song([&song_fd] { ::close(*song_fd); });
  std::vector<float> mixed;
  auto mix = [&](const float* frames, size_t count) { return mixInto(*song_fd, mixed, frames, count); };
  Status written = writeOverlays(r, ctx_, overlays, sources, source, level_of, donors, mix);
  // The song after the last overlay.
  constexpr size_t kBlock = 8192;
  while (written) written = mix(nullptr, kBlock);
  if (written.error().has<songEnded>()) return {};
  return written;
}

Status OverlayStream::write(const renderFFmpeg& r, const SynthesizedOverlays& overlays,
                            const std::shared_future<Result<OverlaySources>>& sources,
                            const std::string& source, const SoundLevel& level_of,
                            const LaterDonors& donors) {
  // The pipe is opened when the first frames are ready, so that the decode for the cuts starts
  // while ffmpeg starts. Opened without blocking, so that a reader that never comes cannot hold
  // the writer: it waits for ffmpeg to open its end until it is stopped.
  ScopeGuard close_fd([this] {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  });
  auto sink = [this](const float* frames, size_t count) { return writePipe(frames, count); };
  Status written = song_ ? writeMix(r, overlays, sources, source, level_of, donors)
                         : writeOverlays(r, ctx_, overlays, sources, source, level_of, donors, sink);
  // A writer that ended before it wrote (it failed, had nothing to write, or the song was empty)
  // would leave ffmpeg waiting in its open: the pipe is opened and closed, and ffmpeg sees the
  // stream end.
  if (fd_ < 0) {
    if (Status st = openPipe(); written && !st) return st;
  }
  return written;
}

Status OverlayStream::Finish() {
  if (writer_.joinable()) {
    // Whatever ffmpeg has not read by now it will not read: stop the writer and its decode.
    ctx_.Cancel();
    writer_.join();
  }
  if (song_) {
    song_failed_ = song_->Finish(song_ended_);
    song_.reset();
  }
  // Stopped (by Finish, or with the render's context, which ends ffmpeg too), or ffmpeg read all it
  // needed and went away: nothing went wrong here. A failure of its own is never one of these.
  if (result_ || result_.error().has<readerGone>() || result_.error().has<Cancelled>()) return {};
  return Fail(Wrap(result_.error(), "synthesise overlays"));
}

}  // namespace quelvox
