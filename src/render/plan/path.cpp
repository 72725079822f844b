/*
 * Reduces a word list to a few facts and picks the render path from those alone. No state is kept,
 * so a caller can ask again with another `normalize` and get the path for that answer.
 */
#include "render/plan/path.h"

#include <algorithm>

#include "effects/levels.h"
#include "effects/repeat.h"
#include "effects/window.h"

namespace quelvox {

RenderFacts FactsOf(const std::vector<Word>& words, bool instrumental, bool render_rate, bool normalize) {
  RenderFacts f;
  f.overlaid_words = std::count_if(words.begin(), words.end(), [](const Word& w) {
    Cover c = InfoOf(w.effect()).cover;
    bool overlaid =
        c == Cover::kGenerated || c == Cover::kScratchSound || c == Cover::kSourceCut || c == Cover::kDonor;
    return overlaid && WindowForWord(w).has_value();
  });
  f.level_matched = LevelMatchedActions(words);
  f.repeat = HasRepeat(words);
  f.instrumental = instrumental;
  f.render_rate = render_rate;
  f.normalize = normalize;
  return f;
}

RenderPath ChooseRenderPath(const RenderFacts& f) {
  if (!f.normalize) return RenderPath::kOneGraph;
  bool streamed = f.level_matched && !f.repeat && !f.instrumental;
  // Without streaming, 20 overlaid words stay in the one graph and 21 leave it. A single beep with
  // a window leaves it too when nothing repeats and no piece is spliced in, because `streamed` is
  // then true.
  if (f.overlaid_words <= kSynthesizedOverlays && !streamed) return RenderPath::kOneGraph;
  if (f.instrumental || !f.render_rate) return RenderPath::kSynthesizedInput;
  return RenderPath::kProgramMix;
}

bool StreamsAnalysis(RenderPath path, const RenderFacts& facts) {
  return path != RenderPath::kOneGraph && !facts.instrumental;
}

std::string_view RenderPathName(RenderPath path) {
  switch (path) {
    case RenderPath::kOneGraph:
      return "one graph";
    case RenderPath::kSynthesizedInput:
      return "synthesized input";
    case RenderPath::kProgramMix:
      return "program mix";
  }
  return "";
}

}  // namespace quelvox
