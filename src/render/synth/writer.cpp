#include "render/synth/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "media/tools.h"
#include "render/graph/graph_args.h"

namespace quelvox {

namespace {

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
  // One stretch of the decode being read, and the cuts made from it: cuts of the same stretch
  // share its samples, and each is made only when the write reaches it.
  struct reading {
    int64_t from = 0;
    int64_t to = 0;
    bool donor = false;  // read from the silenced song
    std::shared_ptr<std::vector<float>> samples = std::make_shared<std::vector<float>>();
    std::vector<placedCut> cuts;
  };

  layout decodeLayout() const;
  Status flush(int64_t to, bool all);
  int64_t soundsEnd() const;
  Status chooseDonors();
  void finish(reading& a);
  void startReading(const placedCut& c);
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
  bool original =
      std::any_of(cuts_.begin(), cuts_.end(), [](const placedCut& c) { return c.effect != Effect::kRepeat; });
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
      if (s.length > 0)
        mix_.Add(s.start, soundSamples(s, level_of_ ? level_of_(s, ctx_) : s.level, src_, noise_));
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
  for (const placedCut& c : a.cuts) {
    mix_.AddLater(c.start, c.length, [c, samples = a.samples] { return cutSamples(c, *samples); });
    unfinished_.erase(unfinished_.find(c.start));
  }
}

void overlayWriter::startReading(const placedCut& c) {
  bool donor = c.effect == Effect::kRepeat;
  for (reading& a : active_) {
    if (a.from == c.from && a.to == c.to && a.donor == donor && a.samples->empty()) {
      a.cuts.push_back(c);
      return;
    }
  }
  reading a;
  a.from = c.from;
  a.to = c.to;
  a.donor = donor;
  a.cuts.push_back(c);
  active_.push_back(std::move(a));
}

// Hands the frames [pos, pos + n) of `data` to the cuts that hold them.
void overlayWriter::frames(const float* data, int64_t n) {
  while (next_ < cuts_.size() && cuts_[next_].from < pos_ + n) startReading(cuts_[next_++]);
  for (reading& a : active_) {
    int64_t lo = std::max(a.from, pos_), hi = std::min(a.to, pos_ + n);
    size_t ch = a.donor ? layout_.donor_channel : 0;
    for (int64_t f = lo; f < hi; ++f) {
      const float* frame = data + static_cast<size_t>(f - pos_) * layout_.channels;
      a.samples->push_back(frame[ch]);
      a.samples->push_back(frame[ch + 1]);
    }
  }
  pos_ += n;
  for (reading& a : active_) {
    if (a.to <= pos_) finish(a);
  }
  std::erase_if(active_, [&](const reading& a) { return a.to <= pos_; });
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
  for (; next_ < cuts_.size(); ++next_) startReading(cuts_[next_]);
  for (reading& a : active_) finish(a);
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

}  // namespace

Status writeOverlays(const renderFFmpeg& r, const Context& ctx, const SynthesizedOverlays& overlays,
                     const std::shared_future<Result<OverlaySources>>& sources, const std::string& source,
                     const SoundLevel& level_of, const LaterDonors& donors, frameSink sink) {
  const Result<OverlaySources>& loaded = sources.get();
  if (!loaded) return Fail(loaded.error());
  overlayWriter writer(ctx, overlays, *loaded, level_of, donors, std::move(sink));
  return writer.Run(r, source);
}

}  // namespace quelvox
