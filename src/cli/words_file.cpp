/*
 * Renders one input from a hand-supplied list of words in place of a transcription. The words file
 * is read whole, decoded into Word records and completed with an action for each entry; the output
 * path is then settled, and renderCleanAudio does the audio work. Everything that can be refused
 * from the arguments or the words file is refused before the reporter starts and before the output
 * folder is made. From then on a failure is both shown through the reporter and returned to the
 * caller.
 */
#include "cli/words_file.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "cli/inputs.h"
#include "cli/render_clean.h"
#include "progress/reporter.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;

// One element of the words file: missing keys leave zero values, keys match ignoring case.
Result<Word> entryToWord(const nlohmann::json& j) {
  // Checked first because the lookups below expect an object; an element such as 5 or "damn" stops
  // here.
  if (!j.is_object()) return Fail("entry is not an object");
  Word w;
  auto str = [&](const char* key, std::string& out) -> Status {
    const auto* v = FindMember(j, key);
    // A JSON null is treated like a missing key, so the field keeps the value it has in a fresh
    // Word.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return Fail(fmt::format("field {} must be a string", Quote(key)));
    out = v->get<std::string>();
    return {};
  };
  auto num = [&](const char* key, double& out) -> Status {
    const auto* v = FindMember(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_number()) return Fail(fmt::format("field {} must be a number", Quote(key)));
    // Integers pass is_number too, so "start": 3 is stored as 3.0.
    out = v->get<double>();
    return {};
  };
  Status s;
  // The chain stops at the first field that fails, and s then holds that field's error. With
  // {"word": 5, "start": "x"} only "word" is reported.
  if (!(s = str("word", w.word)) || !(s = num("start", w.start)) || !(s = num("end", w.end)) ||
      !(s = str("action", w.action)) || !(s = num("confidence", w.confidence))) {
    return Fail(s.error());
  }
  return w;
}

// One bad element rejects the whole file, so a partly decoded list never reaches the renderer.
// Entries are numbered from 0 in the message: a fault in the third element reads "entry 2: ...".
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

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  // An empty file inserts nothing, which marks ss as failed but not in, so it comes back as empty
  // text and is left to the JSON parser.
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: read error", path));
  return ss.str();
}

}  // namespace

Status runWordsFile(const WordsFileRun& run) {
  std::error_code ec;
  auto st = fs::status(run.input, ec);
  // Testing ec as well means an input whose status cannot be read is reported as not found.
  if (ec || !fs::exists(st)) return Fail(ExitError(1, fmt::format("input file not found: {}", run.input)));
  if (fs::is_directory(st)) {
    return Fail(ExitError(1, fmt::format("--words-file requires a single file input, got directory: {}", run.input)));
  }
  auto text = readWholeFile(run.words_file);
  if (!text) {
    return Fail(ExitError(4, fmt::format("cannot read words file {}: {}", Quote(run.words_file), text.error().message())));
  }
  auto words = decodeWordsFile(*text);
  if (!words) {
    return Fail(ExitError(4, fmt::format("invalid words file {}: expected a JSON array of "
                                         "{{word,start,end,action,confidence}}: {}",
                                         Quote(run.words_file), words.error().message())));
  }
  // "[]" decodes without error, so it needs its own refusal; otherwise the run would go on with
  // nothing to act on.
  if (words->empty()) {
    return Fail(ExitError(4, fmt::format("words file {} contains no entries", Quote(run.words_file))));
  }
  // Settles the actions before both the render and the final report, which share this list. With
  // the override "beep", entries holding "mute" and "" both become "beep"; without one, "mute"
  // stays and "" turns into "mute".
  for (auto& w : *words) {
    if (!run.effect_override.empty()) {
      w.action = run.effect_override;
    } else if (w.action.empty()) {
      w.action = "mute";
    }
  }

  // Output name: a literal suffix never overwrites, and the output never replaces the input.
  bool reserve = run.output.empty() && run.output_suffix.has_value();
  OutputPlan plan;
  // The plan stays empty unless a suffix is in use. An explicit output path wins over the suffix,
  // and has_value makes a suffix of no characters still count as given.
  if (reserve) {
    auto planned = planSuffixedOutputs({run.input}, run.output_dir, run.output_format, *run.output_suffix);
    if (!planned) return Fail(ExitError(1, planned.error().message()));
    plan = *planned;
  }
  std::string output = outputPath(run.input, run.output, run.output_dir, run.output_format, true, plan);
  // Has to come before the folder is made and the render starts, while nothing has been written
  // yet.
  if (auto s = checkOutputsDistinctFromInputs({run.input}, {output}); !s) return Fail(ExitError(1, s.error().message()));

  auto reporter = NewReporterWithMeta(run.json, 1, kVersion, kCommit);
  reporter->Start(run.input, 1);
  reporter->Progress(run.input, "processing", 1);

  // Started before the folder is created, so the reported time covers that step and the render. A
  // steady clock is not disturbed by changes to the system time.
  auto started = std::chrono::steady_clock::now();
  if (auto s = makeOutputDir(fs::path(output).parent_path().string()); !s) {
    std::string msg = fmt::format("failed to create output directory: {}", s.error().message());
    reporter->Error(run.input, "processing", msg, 3, 1);
    return Fail(Error(msg, s.error()));
  }
  auto rendered = renderCleanAudio(Context::Background(), run.input, output, *words, run.output_format, reserve,
                                   run.pieces);
  if (!rendered) {
    reporter->Error(run.input, "processing", rendered.error().message(), 3, 1);
    // The reporter has shown the bare cause; only the returned error carries the prefix.
    return Fail(Wrap(rendered.error(), "audio processing failed"));
  }
  auto elapsed = std::chrono::steady_clock::now() - started;

  reporter->InstrumentalSpliced(rendered->used_pieces);
  reporter->InstrumentalFallback(run.input, 1, rendered->fallbacks);
  int count = static_cast<int>(words->size());
  reporter->DoneWithAI(run.input, output, count, 1, "", transcriptDuration(*words), *words, "");
  if (run.verbose && !run.json) {
    // Rounds to the nearest millisecond where a cast would cut off: 1234.6 ms becomes 1235 ms.
    auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
    reporter->WriteDiagnostic(fmt::format("  words-file: {} entries, {} muted, process {}\n", count, count,
                                          FormatDuration(ms)));
  }
  return {};
}

}  // namespace quelvox
