#include "instrumental/plan.h"

namespace quelvox {

InstrumentalPlan planInstrumental(const renderFFmpeg& /*r*/, const std::vector<Word>& words,
                                  const std::vector<InstrumentalPiece>& pieces, int /*rate*/) {
  InstrumentalPlan plan;
  plan.decoded.resize(pieces.size());
  plan.words.reserve(words.size());
  for (const Word& w : words) {
    plan.words.push_back(w);
    if (w.effect() != Effect::kInstrumental) continue;
    plan.words.back().action = EffectName(Effect::kMute);
    ++plan.fallbacks;
  }
  return plan;
}

}  // namespace quelvox
