/*
 * Extends an ffmpeg filter graph so that instrumental pieces take over from the effect output
 * around the chosen words. Word windows become sorted, non-overlapping sample spans, and touching
 * spans form a run with one envelope. That envelope scales the pieces, and one minus it scales the
 * effect output, so the two gains add up to one before the mix. Positions are samples at `rate` on
 * the song's timeline, shifted only where a piece is cut.
 */
#include "instrumental/splice.h"

#include <fmt/format.h>

#include <algorithm>

#include "effects/filters.h"
#include "instrumental/plan.h"

namespace quelvox {

// Writes the gain as an expression in `n`, where sample 0 lies at `offset`. With start and offset
// 1000 and a fade-in of 100, sample 50 gets 0.5. A zero fade becomes a plain comparison, which
// avoids dividing by zero and makes a hard edge; `end` itself is excluded.
std::string sampleEnvelope::weight(int64_t offset) const {
  std::string in = fadeIn > 0 ? fmt::format("clip((n-({}))/{},0,1)", start - offset, fadeIn)
                              : fmt::format("gte(n,{})", start - offset);
  std::string out = fadeOut > 0 ? fmt::format("clip((({})-n)/{},0,1)", end - offset, fadeOut)
                                : fmt::format("lt(n,{})", end - offset);
  return fmt::format("min({},{})", in, out);
}

namespace {

// Nests the comparisons as a binary tree, so 8 envelopes take 3 tests per sample instead of a
// scan. Envelopes must be sorted and disjoint: a sample in a gap goes to the earlier one, whose
// weight is 0 after its end.
std::string duckTree(const std::vector<sampleEnvelope>& envelopes, size_t from, size_t to) {
  if (to - from == 1) return envelopes[from].weight(0);
  size_t mid = from + (to - from) / 2;
  return fmt::format("if(lt(n,{}),{},{})", envelopes[mid].start, duckTree(envelopes, from, mid),
                     duckTree(envelopes, mid, to));
}

}  // namespace

// Needs at least one envelope, as the recursion stops only at a single one; instrumentalGraph()
// returns early when there are no spans.
std::string duckWeight(const std::vector<sampleEnvelope>& envelopes) {
  return duckTree(envelopes, 0, envelopes.size());
}

std::vector<pieceSpan> instrumentalSpans(const std::vector<decodedPiece>& decoded, int rate) {
  // The longest fade is 30 ms, or 1440 samples at 48000 Hz.
  const int64_t limit = static_cast<int64_t>(rate) * 30 / 1000;
  std::vector<pieceSpan> all;
  for (size_t i = 0; i < decoded.size(); ++i) {
    for (const instrumentalWindow& w : decoded[i].windows) {
      int64_t s = sampleAt(w.window.start, rate), e = sampleAt(w.window.end, rate);
      int64_t ws = sampleAt(w.word_start, rate), we = sampleAt(w.word_end, rate);
      // The fade fills the gap between window edge and word, up to the limit: at 48000 Hz a gap of
      // 480 samples stays 480 and 4800 becomes 1440. A word starting before its window gives 0.
      int64_t fade_in = std::min(ws - s < 1 ? 0 : ws - s, limit);
      int64_t fade_out = std::min(e - we < 1 ? 0 : e - we, limit);
      all.push_back({static_cast<int>(i), s, e, fade_in, fade_out});
    }
  }
  // Stability keeps piece order among equal starts, so the earlier piece holds the contested
  // stretch.
  std::stable_sort(all.begin(), all.end(),
                   [](const pieceSpan& a, const pieceSpan& b) { return a.start < b.start; });

  std::vector<pieceSpan> out;
  for (pieceSpan span : all) {
    if (!out.empty()) {
      pieceSpan& last = out.back();
      // Spans of one piece that overlap or touch merge. The farther end brings its own fade-out,
      // and on equal edges the shorter fade wins.
      if (last.end >= span.start && last.piece == span.piece) {
        if (last.start == span.start) last.fadeIn = std::min(last.fadeIn, span.fadeIn);
        if (span.end > last.end) {
          last.end = span.end;
          last.fadeOut = span.fadeOut;
        } else if (span.end == last.end) {
          last.fadeOut = std::min(last.fadeOut, span.fadeOut);
        }
        continue;
      }
      // Where two pieces overlap, the earlier keeps the shared part: 0 to 1000 and 800 to 1500
      // become 0 to 1000 and 1000 to 1500. A span wholly covered ends up empty and is dropped
      // below.
      span.start = std::max(span.start, last.end);
    }
    if (span.start < span.end) out.push_back(span);
  }
  return out;
}

SplicedGraph instrumentalGraph(const std::string& graph, const std::vector<std::string>& input_args,
                               int next_input, int rate, bool normalize,
                               const std::vector<InstrumentalPiece>& pieces,
                               const std::vector<decodedPiece>& decoded) {
  SplicedGraph result{graph, input_args, {}};
  std::vector<pieceSpan> spans = instrumentalSpans(decoded, rate);
  // Without spans the graph and inputs go back unchanged, and no piece is listed as used.
  if (spans.empty()) return result;

  std::vector<std::string> filters;
  std::vector<std::string> labels(decoded.size());
  std::vector<int> per_piece(decoded.size());
  for (size_t k = 0; k < spans.size(); ++k) {
    labels[spans[k].piece] += fmt::format("[instInput{}]", k);
    ++per_piece[spans[k].piece];
  }
  int input = next_input;
  for (size_t i = 0; i < decoded.size(); ++i) {
    // Unused pieces add no input, so `input` advances only for files really appended. `next_input`
    // must therefore be the index right after the existing inputs.
    if (per_piece[i] == 0) continue;
    result.used_pieces.push_back(static_cast<int>(i));
    std::vector<std::string> args = rawPCMInputArgs(rate, decoded[i].path);
    result.input_args.insert(result.input_args.end(), args.begin(), args.end());
    // A filter output can be consumed once, so a piece serving spans 0 and 2 is split into
    // [instInput0] and [instInput2].
    std::string splitter = per_piece[i] == 1 ? "anull" : fmt::format("asplit={}", per_piece[i]);
    filters.push_back(fmt::format("[{}:a]{}{}", input++, splitter, labels[i]));
  }

  std::vector<sampleEnvelope> envelopes;
  std::vector<std::string> mixed;
  for (size_t first = 0; first < spans.size();) {
    size_t last = first;
    while (last + 1 < spans.size() && spans[last + 1].start == spans[last].end) ++last;
    // Only the run's outer fades are kept; a join between two pieces has no ramp, so the effect
    // output does not rise there.
    sampleEnvelope env{spans[first].start, spans[last].end, spans[first].fadeIn, spans[last].fadeOut};
    // No word lies under a ramp: a word under way at the run's edge makes that edge hard.
    for (const decodedPiece& d : decoded) {
      for (const instrumentalWindow& w : d.windows) {
        int64_t ws = sampleAt(w.word_start, rate), we = sampleAt(w.word_end, rate);
        // With a start of 1000 and a fade-in of 400, a word at 1100 cuts the fade to 100. Words of
        // all pieces are considered, not just those in the run.
        if (env.start < we && ws < env.start + env.fadeIn) env.fadeIn = std::max<int64_t>(ws - env.start, 0);
        if (ws < env.end && env.end - env.fadeOut < we) env.fadeOut = std::max<int64_t>(env.end - we, 0);
      }
    }
    envelopes.push_back(env);
    for (size_t k = first; k <= last; ++k) {
      const pieceSpan& span = spans[k];
      // Trimming counts from the piece's own start: for a piece at 48000, the span 96000 to 120000
      // is its samples 48000 to 72000.
      int64_t p = sampleAt(pieces[span.piece].piece_start, rate);
      std::string label = fmt::format("[instPiece{}]", k);
      // After the trim `n` restarts at 0, hence the weight's offset of span.start; the delay then
      // moves the result back to its place in the song.
      filters.push_back(fmt::format(
          "[instInput{}]atrim=start_sample={}:end_sample={},asetpts=N/SR/TB,aeval='val(ch)*({})':c=stereo,"
          "adelay={}S|{}S{}",
          k, span.start - p, span.end - p, env.weight(span.start), span.start, span.start, label));
      mixed.push_back(label);
    }
    first = last + 1;
  }

  // Resampling comes before the weight because the envelopes count samples at `rate`.
  filters.push_back(fmt::format(
      "[instEffectOutput]aformat=sample_fmts=dbl:sample_rates={}:channel_layouts=stereo,asetpts=N/SR/TB,"
      "aeval='val(ch)*(1-({}))':c=stereo[instDuck]",
      rate, duckWeight(envelopes)));
  filters = appendFixedMix(std::move(filters), "[instDuck]", mixed, normalize, "instMix", "[instMixed]");
  filters.push_back("[instMixed]aformat=channel_layouts=stereo[out]");

  // The old output is renamed before the new filters are appended, since they define their own
  // [out].
  size_t out = result.graph.find("[out]");
  if (out != std::string::npos) result.graph.replace(out, 5, "[instEffectOutput]");
  for (const std::string& f : filters) result.graph += ";" + f;
  return result;
}

}  // namespace quelvox
