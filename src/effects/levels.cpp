/*
 * Measures how loud a song is block by block and works out the gain that fits a replacement sound
 * to the music around it. SourceAnalysisReader turns samples into a LevelProfile of mean power per
 * block; GrowingContextLevels reads that profile on both sides of each window, leaving out
 * protected stretches, and can do so while the profile is still growing. PlanEffectGains combines
 * these context levels with the levels of the effects themselves. Averages are taken over power
 * and only then turned into dB.
 */
#include "effects/levels.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "effects/sound.h"

namespace quelvox {

namespace {

// Also stands for silence: EffectGain gives no gain for a reference sound at this level.
constexpr double kFloorDB = -120;
constexpr double kLowestTargetDB = -35;
constexpr double kPeakCeilingDB = -1;
// Seconds of music read on each side of a window.
constexpr double kContextReach = 2;
// In seconds. This minimum also keeps cleanLevelOutside from dividing by a count of 0.
constexpr double kShortestContext = 0.25;

// How far under the surrounding music a level-matched effect sits, in dB.
std::optional<double> targetOffset(Effect effect) {
  switch (effect) {
    case Effect::kBeep:
      return -6;
    case Effect::kWhiteNoise:
      return -8;
    case Effect::kScratch:
      return -3;
    case Effect::kMute:
    case Effect::kReverse:
    case Effect::kRepeat:
    case Effect::kLowpass:
    case Effect::kInstrumental:
      // Without an offset there is no level matching, and PlanEffectGains leaves the gain at 0.
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The factors 10 for power and 20 for amplitude make both scales agree: amplitude 0.5 and its
// power 0.25 each give about -6.02 dB.
double powerDB(double x) { return x <= 0 ? kFloorDB : std::max(kFloorDB, 10 * std::log10(x)); }
double amplitudeDB(double x) { return x <= 0 ? kFloorDB : std::max(kFloorDB, 20 * std::log10(x)); }

SoundLevels LevelProfile::Source() const {
  double sum = 0;
  for (double p : block_power) sum += p;
  double mean = block_power.empty() ? 0 : sum / static_cast<double>(block_power.size());
  return {powerDB(mean), amplitudeDB(peak)};
}

namespace {

// The windows of `excluded` as their sorted union, so that each block is looked up instead of
// being compared with every window: the whole song against every flagged word's windows made this
// the render's slowest step at 1000 words. (Windows with start > end or without finite bounds
// exclude nothing.)
std::vector<Window> sortedUnion(const std::vector<Window>& excluded) {
  std::vector<Window> kept;
  for (const Window& w : excluded) {
    // Also false when a bound is NaN, which could not be sorted.
    if (w.start <= w.end) kept.push_back(w);
  }
  return unionOfWindows(std::move(kept));
}

}  // namespace

std::optional<double> LevelProfile::cleanLevel(const std::vector<Window>& ranges,
                                               const std::vector<Window>& excluded) const {
  return cleanLevelOutside(ranges, sortedUnion(excluded));
}

// merged must be sorted and free of overlaps, as sortedUnion prepares it, because the lookup below
// is a binary search.
std::optional<double> LevelProfile::cleanLevelOutside(const std::vector<Window>& ranges,
                                                      const std::vector<Window>& merged) const {
  if (block_seconds <= 0) return std::nullopt;
  // Blocks already counted, when the ranges overlap.
  std::vector<std::pair<long long, long long>> visited;
  double sum = 0;
  size_t count = 0;
  for (const Window& range : ranges) {
    // The end is exclusive: with blocks of 0.25 s, a range from 1 to 2 gives first = 4 and last =
    // 8 - 1 = 7. A negative start is raised to block 0, and a range wholly before 0 gives last <
    // first, so nothing is read.
    auto first = static_cast<long long>(std::floor(std::max(0.0, range.start) / block_seconds));
    auto last = static_cast<long long>(std::ceil(range.end / block_seconds)) - 1;
    last = std::min(last, static_cast<long long>(block_power.size()) - 1);
    for (long long i = first; i <= last; ++i) {
      bool seen = std::any_of(visited.begin(), visited.end(), [&](const std::pair<long long, long long>& v) {
        return i >= v.first && i <= v.second;
      });
      if (seen) continue;
      double bs = static_cast<double>(i) * block_seconds, be = bs + block_seconds;
      // The first window that ends after the block starts is the only one it can overlap.
      auto w =
          std::partition_point(merged.begin(), merged.end(), [&](const Window& x) { return x.end <= bs; });
      // A block that overlaps a window even partly is left out whole; one that only touches its
      // edge counts.
      bool hit = w != merged.end() && w->start < be;
      if (hit) continue;
      sum += block_power[static_cast<size_t>(i)];
      ++count;
    }
    // Recorded after the loop, or the range would treat its own blocks as already seen.
    if (first <= last) visited.emplace_back(first, last);
  }
  if (static_cast<double>(count) * block_seconds < kShortestContext) return std::nullopt;
  return powerDB(sum / static_cast<double>(count));
}

std::optional<double> LevelProfile::ContextLevel(const std::vector<Window>& protected_windows, double ws,
                                                 double we) const {
  return ContextLevels(protected_windows, {{ws, we}}).front();
}

std::vector<std::optional<double>> LevelProfile::ContextLevels(const std::vector<Window>& protected_windows,
                                                               const std::vector<Window>& windows) const {
  // The whole profile decides every window at once.
  std::vector<std::optional<double>> levels(windows.size());
  for (auto& [i, level] : GrowingContextLevels(protected_windows, windows).Update(*this, true))
    levels[i] = level;
  return levels;
}

// windows_ has to be initialised before by_reach_, which takes its size from it. Sorting by end
// time lets Update stop at the first window whose following music has not arrived, since all later
// ones need at least as much.
GrowingContextLevels::GrowingContextLevels(const std::vector<Window>& protected_windows,
                                           std::vector<Window> windows)
    : merged_(sortedUnion(protected_windows)), windows_(std::move(windows)), by_reach_(windows_.size()) {
  std::iota(by_reach_.begin(), by_reach_.end(), size_t{0});
  std::stable_sort(by_reach_.begin(), by_reach_.end(),
                   [this](size_t a, size_t b) { return windows_[a].end < windows_[b].end; });
}

// Gives each window's index and level once over all calls, going on from next_. Between calls the
// profile may only gain blocks, because levels already given are not worked out again.
std::vector<std::pair<size_t, std::optional<double>>> GrowingContextLevels::Update(
    const LevelProfile& profile, bool ended) {
  std::vector<std::pair<size_t, std::optional<double>>> told;
  if (!ended && profile.block_seconds <= 0) return told;
  for (; next_ < by_reach_.size(); ++next_) {
    size_t i = by_reach_[next_];
    const Window& w = windows_[i];
    if (!ended) {
      // Every block that the 2 s after the window touch must be there, as ContextLevels reads them.
      auto needed = static_cast<long long>(std::ceil((w.end + kContextReach) / profile.block_seconds));
      // With blocks of 0.5 s, a window ending at 10 needs ceil(12 / 0.5) = 24 blocks. Once the
      // song has ended this test is skipped, as a late window may never have 2 s after it.
      if (static_cast<long long>(profile.block_power.size()) < needed) break;
    }
    std::optional<double> around = profile.cleanLevelOutside(
        {{w.start - kContextReach, w.start}, {w.end, w.end + kContextReach}}, merged_);
    if (around) {
      told.emplace_back(i, around);
    } else {
      // Too little clean music nearby; the level of the whole song can stand in only once all of
      // it is known.
      waiting_.push_back(i);
    }
  }
  if (ended && !waiting_.empty()) {
    std::optional<double> whole = profile.cleanLevelOutside(
        {{0, static_cast<double>(profile.block_power.size()) * profile.block_seconds}}, merged_);
    // The shared value can itself be empty, when the whole song has under 0.25 s of clean blocks.
    for (size_t i : waiting_) told.emplace_back(i, whole);
    waiting_.clear();
  }
  return told;
}

SourceAnalysisReader::SourceAnalysisReader(int sample_rate, bool tempo_wanted, double block_seconds)
    : sample_rate_(sample_rate), block_seconds_(block_seconds) {
  if (sample_rate_ > 0 && block_seconds_ > 0) {
    block_samples_ = std::max<size_t>(1, static_cast<size_t>(std::llround(block_seconds_ * sample_rate_)));
    // Taken from the rounded sample count, so that block times do not drift: 0.01 s at 11025 Hz is
    // 110.25 samples, rounded to 110, and block 10000 then starts at about 99.77 s, not 100 s.
    profile_.block_seconds = static_cast<double>(block_samples_) / sample_rate_;
  }
  if (tempo_wanted) tempo_.emplace(sample_rate);
}

void SourceAnalysisReader::Write(std::string_view bytes) {
  // Input is dropped here without an error; Finish reports the invalid settings.
  if (sample_rate_ <= 0 || block_seconds_ <= 0) return;
  if (tempo_) tempo_->Write(bytes);  // the estimator sees exactly the bytes the levels see
  bytes_ += bytes.size();
  samples_.Write(bytes, [this](int16_t s) { add(s); });
}

void SourceAnalysisReader::add(int16_t sample) {
  // Scales to -1 up to just under 1, as -32768 is the lowest 16-bit sample.
  double a = sample / 32768.0;
  profile_.peak = std::max(profile_.peak, std::abs(a));
  sum_ += a * a;
  if (++in_block_ < block_samples_) return;
  profile_.block_power.push_back(sum_ / static_cast<double>(block_samples_));
  sum_ = 0;
  in_block_ = 0;
}

Result<SourceAnalysis> SourceAnalysisReader::Finish() const {
  if (sample_rate_ <= 0 || block_seconds_ <= 0) return Fail("invalid level analysis settings");
  SourceAnalysis out;
  out.levels = profile_;
  // The last, partial block is divided by its own sample count, so it does not look quieter than
  // it is. It goes into the copy only, which leaves the reader's state unchanged.
  if (in_block_ > 0) out.levels.block_power.push_back(sum_ / static_cast<double>(in_block_));
  if (out.levels.block_power.empty()) return Fail("no audio decoded for level analysis");
  out.duration = static_cast<double>(bytes_ / 2) / sample_rate_;
  if (tempo_) out.tempo = tempo_->Estimate();
  return out;
}

// Moves the reference from its own RMS level to the target. For a beep with context -20, RMS -15
// and peak -12, the target is -26, d is -11 and the gain about 0.28. A context of -50 would give
// -56, which is raised to -35.
std::optional<double> EffectGain(Effect effect, double context_db, double rms_db, double peak_db) {
  std::optional<double> offset = targetOffset(effect);
  if (!offset || !std::isfinite(context_db) || !std::isfinite(rms_db) || rms_db <= kFloorDB)
    return std::nullopt;
  double d = std::max(*offset + context_db, kLowestTargetDB) - rms_db;
  // Peaks win over the target: with a peak of -6 and d = 15 the result would reach 9 dB, so d is
  // cut to 5.
  if (std::isfinite(peak_db) && peak_db + d > kPeakCeilingDB) d = kPeakCeilingDB - peak_db;
  return std::pow(10, d / 20);
}

std::optional<SoundLevels> GeneratedLevels(Effect effect) {
  switch (effect) {
    case Effect::kBeep: {  // a sine
      double a = SoundOf(effect).tone_amplitude;
      // The RMS of a sine is its peak divided by the square root of 2, about 3 dB lower.
      return SoundLevels{amplitudeDB(a / std::sqrt(2.0)), amplitudeDB(a)};
    }
    case Effect::kWhiteNoise: {  // uniform noise
      double a = SoundOf(effect).noise_amplitude;
      // Uniform noise between -a and a has an RMS of a divided by the square root of 3, about 4.8
      // dB under its peak.
      return SoundLevels{amplitudeDB(a / std::sqrt(3.0)), amplitudeDB(a)};
    }
    // kScratch ends up here too; PlanEffectGains takes its levels from the scratch argument.
    default:
      return std::nullopt;
  }
}

// Does not ask whether scratch levels are known, so it can be true while PlanEffectGains returns
// only zeros.
bool LevelMatchedActions(const std::vector<Word>& words) {
  return std::any_of(words.begin(), words.end(), [](const Word& w) {
    return targetOffset(w.effect()).has_value() && WindowForWord(w).has_value();
  });
}

// The result has one entry per word, in the same order. 0 means no matched gain, which
// GainAndFadeFilter answers with its fixed level text, if it has one.
std::vector<double> PlanEffectGains(const std::vector<Word>& words, const LevelProfile& source,
                                    const std::optional<SoundLevels>& scratch) {
  std::vector<double> gains(words.size(), 0);
  std::vector<size_t> matched;
  std::vector<Window> windows;
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<Window> win = WindowForWord(words[i]);
    Effect effect = words[i].effect();
    // Only words with known reference levels pass, which is what makes both dereferences in the
    // second loop valid.
    if (!win || !(effect == Effect::kScratch ? scratch : GeneratedLevels(effect))) continue;
    matched.push_back(i);
    windows.push_back(*win);
  }
  // Protected windows come from the full word list, so other words near a matched one are kept out
  // of its context too.
  std::vector<std::optional<double>> contexts = source.ContextLevels(ProtectedWindows(words), windows);
  for (size_t m = 0; m < matched.size(); ++m) {
    Effect effect = words[matched[m]].effect();
    SoundLevels ref = effect == Effect::kScratch ? *scratch : *GeneratedLevels(effect);
    if (!contexts[m]) continue;
    if (std::optional<double> gain = EffectGain(effect, *contexts[m], ref.rms_db, ref.peak_db))
      gains[matched[m]] = *gain;
  }
  return gains;
}

}  // namespace quelvox
