#include "run/words_file.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/build_info.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"
#include "detect/profanity_detector.h"
#include "media/duration.h"
#include "net/rate_limiter.h"
#include "progress/reporter.h"
#include "run/classify.h"
#include "run/outputs.h"
#include "run/pipeline.h"
#include "run/stages.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;

// One element of the words file: missing keys leave zero values, keys match ignoring case.
Result<Word> entryToWord(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("entry is not an object");
  Word w;
  auto str = [&](const char* key, std::string& out) -> Status {
    const auto* v = FindMember(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return Fail(fmt::format("field {} must be a string", Quote(key)));
    out = v->get<std::string>();
    return {};
  };
  auto num = [&](const char* key, double& out) -> Status {
    const auto* v = FindMember(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_number()) return Fail(fmt::format("field {} must be a number", Quote(key)));
    out = v->get<double>();
    return {};
  };
  Status s;
  if (!(s = str("word", w.word)) || !(s = num("start", w.start)) || !(s = num("end", w.end)) ||
      !(s = str("action", w.action)) || !(s = num("confidence", w.confidence))) {
    return Fail(s.error());
  }
  // An entry must say where the word ends: one without an end would cover nothing.
  const auto* end = FindMember(j, "end");
  if (!end || end->is_null()) return Fail(fmt::format("{} has no end time", Quote(w.word)));
  if (!(w.start >= 0 && w.start < w.end)) {
    return Fail(fmt::format("{} has invalid timing {:.3f}-{:.3f}", Quote(w.word), w.start, w.end));
  }
  return w;
}

}  // namespace

Result<std::vector<Word>> decodeWordsFile(const std::string& text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail("not a JSON array");
  std::vector<Word> words;
  for (size_t i = 0; i < doc->size(); ++i) {
    auto w = entryToWord((*doc)[i]);
    if (!w) return Fail(Wrap(w.error(), fmt::format("entry {}", i)));
    words.push_back(std::move(*w));
  }
  return words;
}

namespace {

// The effect name an entry's action asks for: "mute" when it is empty, else the effect of that name
// in any case ("BEEP" is "beep"). Fails with ParseEffect's error, which quotes the action as written
// and lists the valid names: a misspelt action must not silently become a mute.
Result<std::string> entryAction(const std::string& action) {
  if (action.empty()) return std::string(EffectName(Effect::kMute));
  if (auto effect = FindEffect(AsciiLower(action))) return std::string(EffectName(*effect));
  return Fail(ParseEffect(action).error());
}

// The words of the file at `path` with their actions, or the error of the mode (code 4).
Result<std::vector<Word>> loadWordsFile(const std::string& path, const std::string& effect_override) {
  auto text = ReadUserFile(path);
  if (!text && text.error().has<NotRegularFile>()) {
    return Fail(ExitError(4, NotRegularFileText("--words-file", path)));
  }
  if (!text) {
    return Fail(
        ExitError(4, fmt::format("cannot read words file {}: {}", Quote(path), text.error().message())));
  }
  auto words = decodeWordsFile(*text);
  if (!words) {
    return Fail(ExitError(4, fmt::format("invalid words file {}: expected a JSON array of "
                                         "{{word,start,end,action,confidence}}: {}",
                                         Quote(path), words.error().message())));
  }
  if (words->empty())
    return Fail(ExitError(4, fmt::format("words file {} contains no entries", Quote(path))));
  for (size_t i = 0; i < words->size(); ++i) {
    Word& w = (*words)[i];
    if (!effect_override.empty()) {
      w.action = effect_override;
      continue;
    }
    auto action = entryAction(w.action);
    if (!action) {
      return Fail(ExitError(4, fmt::format("invalid words file {}: entry {} ({}): {}", Quote(path), i,
                                           Quote(w.word), action.error().message())));
    }
    w.action = std::move(*action);
  }
  return words;
}

// `words` without the entries that start at or after the end of the audio, each left out with a
// warning: nothing of the song lies there to cover. When the length cannot be measured, all stay.
std::vector<Word> dropPastTheEnd(std::optional<double> length, std::vector<Word> words) {
  if (!length) return words;
  std::vector<Word> kept;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.start >= *length) {
      Diagnostic(
          fmt::format("warning: skipping words-file entry {} ({}): it starts at {:.3f}s, after the end of "
                      "the audio ({:.3f}s)",
                      i, Quote(w.word), w.start, *length));
      continue;
    }
    kept.push_back(w);
  }
  return kept;
}

// The one output of the mode: a literal suffix never overwrites, the output never replaces the
// input, and it can be written (checkWritableTarget).
Result<std::string> plannedOutput(const CLIConfig& cfg, const std::string& input) {
  OutputPlan plan;
  if (cfg.output.empty() && cfg.output_suffix) {
    auto planned = planSuffixedOutputs({input}, cfg.output_dir, cfg.output_format, *cfg.output_suffix);
    if (!planned) return Fail(ExitError(1, planned.error().message()));
    plan = *planned;
  }
  std::string output = outputPath(input, cfg.output, cfg.output_dir, cfg.output_format, true, plan);
  if (auto s = checkOutputsDistinctFromInputs({input}, {output}); !s)
    return Fail(ExitError(1, s.error().message()));
  if (auto s = checkWritableTarget(output); !s) return Fail(ExitError(1, s.error().message()));
  return output;
}

}  // namespace

Status runWordsFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                    const std::string& words_file, const std::string& effect_override) {
  std::error_code ec;
  auto st = fs::status(input, ec);
  if (ec || !fs::exists(st)) return Fail(ExitError(1, fmt::format("input file not found: {}", input)));
  if (fs::is_directory(st)) {
    return Fail(
        ExitError(1, fmt::format("--words-file requires a single file input, got directory: {}", input)));
  }
  WordSource source{WordOrigin::kWordsFile, {}};
  auto words = loadWordsFile(words_file, effect_override);
  if (!words) return Fail(words.error());
  // The audio's length, measured once: entries past it are dropped, and the reported length
  // never exceeds it.
  auto measured = ProbeAudioDuration(ctx, input);
  std::optional<double> length = measured ? std::optional<double>(*measured) : std::nullopt;
  source.words = dropPastTheEnd(length, std::move(*words));
  auto output = plannedOutput(cfg, input);
  if (!output) return Fail(output.error());

  auto reporter = NewReporterWithMeta(cfg.json, 1, kVersion, kCommit);
  auto detector = NewProfanityDetectorFromWords({});
  RateLimiter limiter(cfg.rate_limit_rpm);
  const std::string no_key;
  PipelineEnv env{cfg, detector, limiter, no_key, *reporter, source};
  reporter->Start(input, 1);

  // The words file's own stages: its words, their actions, the local pieces and the render.
  FileRun run(ctx, env, input, 1);
  auto prep = run.PrepareInstrumental(source.words);
  if (!prep) return Fail(prep.error());
  auto rendered = run.Render(*output, source.words, prep->pieces);
  if (!rendered) {
    const Error& err = rendered.error();
    if (IsCancellation(err)) {
      reporter->Cancelled(input, "processing", 1);
      return Fail(err);
    }
    bool dir = err.find<RenderStageFailure>()->output_dir;
    std::string msg =
        dir ? fmt::format("failed to create output directory: {}", err.message()) : err.message();
    reporter->Error(input, "processing", msg, classifyErrorCode(err), 1);
    // An input that is not audio is said so in a person's words already.
    if (err.has<UnreadableInput>()) return Fail(markShown(*reporter, err));
    return Fail(markShown(*reporter, dir ? Error(msg, err) : Wrap(err, "audio processing failed")));
  }
  run.ReportInstrumental(*rendered);
  int count = static_cast<int>(source.words.size());
  reporter->DoneWithAI(input, eventPath(*output), count, 1, "", reportedDuration(source.words, length),
                       source.words, "");
  if (cfg.verbose && !cfg.json) {
    auto ms = std::chrono::round<std::chrono::milliseconds>(run.timings().process);
    reporter->WriteDiagnostic(
        fmt::format("  words-file: {} entries, {} muted, process {}\n", count, count, FormatDuration(ms)));
  }
  return {};
}

}  // namespace quelvox
