#include "cli/run_clean.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/gofmt.h"
#include "cli/find_ffmpeg.h"
#include "cli/batch.h"
#include "cli/inputs.h"
#include "cli/modes.h"
#include "cli/setup.h"
#include "cli/words_file.h"

#include "detect/badwords_sources.h"
#include "detect/profanity_detector.h"
#include "instrumental/manifest.h"
#include "progress/reporter.h"

namespace quelvox {
namespace {

constexpr size_t kMaxStdinLine = 1 << 20;

const char kFFmpegMissing[] =
    "ffmpeg not found in $PATH. Install it:\n"
    "  macOS:  brew install ffmpeg\n"
    "  Linux:  sudo apt install ffmpeg\n"
    "  Windows: winget install ffmpeg";

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string absolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// Step 10: the detector from the replacement list, the config file's list, or the sourced list
// plus the user's profanity list.
Result<ProfanityDetector> buildDetector(const CLIConfig& cfg, bool refresh) {
  if (!cfg.bad_words_file.empty()) {
    auto words = LoadBadWordsFile(cfg.bad_words_file);
    if (!words) return Fail(ExitError(4, fmt::format("badwords-file error: {}", words.error().message())));
    return NewProfanityDetectorFromWords(*words);
  }
  if (!cfg.bad_words.empty()) return NewProfanityDetectorFromWords(cfg.bad_words);
  auto detector = NewProfanityDetectorWithRefreshAndAuth(refresh, cfg.quelvox_api_base_url, cfg.quelvox_api_key);
  if (!detector) return Fail(Wrap(detector.error(), "failed to initialise profanity detector"));
  if (!cfg.profanity_list_path.empty()) {
    if (auto s = detector->LoadFile(cfg.profanity_list_path); !s) {
      return Fail(ExitError(4, fmt::format("profanity list error: {}. Verify the file exists and is valid JSON "
                                           "(format: [{{\"word\":\"...\"}}]) or plaintext (one word per line).",
                                           s.error().message())));
    }
  }
  return detector;
}

}  // namespace

Status appendStdinPaths(std::istream& in, std::vector<std::string>& args) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxStdinLine) return Fail("reading stdin: line too long (over 1 MiB)");
    std::string path = Trim(line);
    if (!path.empty()) args.push_back(std::move(path));
  }
  if (in.bad()) return Fail("reading stdin: read error");
  return {};
}

Status checkOutputSuffix(const std::string& suffix) {
  for (unsigned char c : suffix) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return Fail(ExitError(1, "--output-suffix contains invalid filename characters"));
    }
  }
  return {};
}

CleanFlagValues cleanFlagValues(const Invocation& inv) {
  CleanFlagValues v;
  auto str = [&](const char* name, std::optional<std::string>& field) {
    if (FlagSet(inv, name)) field = FlagString(inv, name);
  };
  auto boolean = [&](const char* name, std::optional<bool>& field) {
    if (FlagSet(inv, name)) field = FlagBool(inv, name);
  };
  auto integer = [&](const char* name, std::optional<int>& field) {
    if (FlagSet(inv, name)) field = FlagInt(inv, name);
  };
  str("format", v.format);
  str("effect", v.effect);
  str("provider", v.provider);
  str("profanity-list", v.profanity_list);
  str("badwords-file", v.badwords_file);
  str("allowlist", v.allowlist);
  boolean("no-preprocess", v.no_preprocess);
  str("language", v.language);
  boolean("dry-run", v.dry_run);
  if (FlagSet(inv, "confidence-threshold")) v.confidence_threshold = FlagFloat(inv, "confidence-threshold");
  integer("rate-limit-rpm", v.rate_limit_rpm);
  str("output-dir", v.output_dir);
  boolean("recursive", v.recursive);
  integer("concurrency", v.concurrency);
  str("output", v.output);
  boolean("force-transcribe", v.force_transcribe);
  boolean("ai-review", v.ai_review);
  return v;
}

ProviderKey apiKeyFor(const CLIConfig& cfg, const std::string& provider) {
  if (provider == "openai") return {cfg.openai_api_key, "OPENAI_API_KEY"};
  if (provider == "assemblyai") return {cfg.assemblyai_api_key, "ASSEMBLY_API_KEY"};
  if (provider == "elevenlabs") return {cfg.elevenlabs_api_key, "ELEVENLABS_API_KEY"};
  if (provider == "quelvox") return {cfg.quelvox_api_key, "QUELVOX_API_KEY"};
  return {};
}

Status runClean(const Invocation& inv) {
  // 1-2. Inputs from the arguments and, with --stdin, from standard input.
  std::vector<std::string> args = inv.args;
  if (FlagBool(inv, "stdin")) {
    if (auto s = appendStdinPaths(std::cin, args); !s) return s;
  }
  if (args.empty()) return Fail("no input files specified (use positional args or --stdin)");

  // 3. Configuration layers: defaults, environment, config file, typed flags.
  CLIConfig cfg = Merge(Merge(Merge(DefaultConfig(), LoadEnv()), LoadYAMLDefault()),
                        flagConfig(cleanFlagValues(inv)));
  cfg.verbose = inv.verbose;
  cfg.json = inv.json;

  // 4-5. Output suffix and intermediate format.
  if (FlagSet(inv, "output-suffix")) {
    std::string suffix = FlagString(inv, "output-suffix");
    if (auto s = checkOutputSuffix(suffix); !s) return s;
    cfg.output_suffix = suffix;
  }
  if (FlagBool(inv, "flac-intermediate")) cfg.use_flac_intermediate = true;

  bool one_plain_file = args.size() == 1 && isPlainFile(args[0]);

  // 6. Local instrumental manifest.
  if (FlagSet(inv, "instrumental-manifest")) {
    if (!one_plain_file) return Fail(ExitError(1, "--instrumental-manifest requires exactly one input file"));
    std::string manifest = FlagString(inv, "instrumental-manifest");
    auto pieces = LoadInstrumentalManifest(manifest);
    if (!pieces) {
      return Fail(ExitError(1, fmt::format("invalid --instrumental-manifest {}: {}", Quote(manifest),
                                           pieces.error().message())));
    }
    cfg.instrumental_pieces = std::make_shared<const std::vector<InstrumentalPiece>>(
        pieces->value_or(std::vector<InstrumentalPiece>{}));
  }

  // 7. ffmpeg must be there before anything is transcribed.
  if (!findFFmpeg()) return Fail(ExitError(3, kFFmpegMissing));

  // 8-9. Words-file and transcript modes.
  bool words_file = FlagSet(inv, "words-file");
  bool transcript = FlagSet(inv, "transcript");
  if (words_file) {
    if (transcript) return Fail(ExitError(1, "--words-file and --transcript cannot be combined"));
    if (cfg.dry_run) return Fail(ExitError(1, "--words-file cannot be combined with --dry-run"));
    if (!one_plain_file) {
      return Fail(ExitError(1, "--words-file requires exactly one input file (no globs or directories)"));
    }
    WordsFileRun run;
    run.input = absolutePath(args[0]);
    run.words_file = FlagString(inv, "words-file");
    run.output_dir = cfg.output_dir;
    run.output_format = cfg.output_format;
    run.verbose = cfg.verbose;
    if (FlagSet(inv, "effect")) run.effect_override = cfg.effect;
    run.output = FlagString(inv, "output");
    run.json = cfg.json;
    run.output_suffix = cfg.output_suffix;
    if (cfg.instrumental_pieces) run.pieces = *cfg.instrumental_pieces;
    return runWordsFile(run);
  }
  if (transcript && !one_plain_file) {
    return Fail(ExitError(1, "--transcript requires exactly one input file (no globs or directories)"));
  }

  // 10-11. Detector and allowlist.
  auto detector = buildDetector(cfg, FlagBool(inv, "refresh-badwords"));
  if (!detector) return Fail(detector.error());
  if (!cfg.allowlist_path.empty()) {
    if (auto s = detector->LoadAllowlist(cfg.allowlist_path); !s) {
      return Fail(ExitError(4, fmt::format("allowlist error: {}. Verify the file exists and contains one word or "
                                           "phrase per line.",
                                           s.error().message())));
    }
  }

  // 12. Transcript mode.
  if (transcript) {
    return runTranscriptFile(Context::Background(), cfg, absolutePath(args[0]), FlagString(inv, "transcript"),
                             *detector);
  }

  // 13. Expand the inputs.
  bool single_file = one_plain_file;
  std::vector<std::string> inputs = expandInputs(args, cfg.recursive);
  if (inputs.empty()) {
    return Fail("no audio files found. Check the path, supported formats: .mp3 .wav .opus .flac .ogg .m4a .aac .wma");
  }

  // 14. One request limiter for the whole run, and the reporter (its meta event comes first in JSON mode, before any later check fails).
  RateLimiter limiter(cfg.rate_limit_rpm);
  auto reporter = NewReporterWithMeta(cfg.json, static_cast<int>(inputs.size()), kVersion, kCommit);

  // 15. Output names.
  OutputOptions out_opts{cfg.output, cfg.output_dir, cfg.output_format, cfg.output_suffix};
  auto plan = planCleanOutputs(inputs, out_opts, single_file);
  if (!plan) return Fail(plan.error());

  // 16-17. Provider and its key.
  static const char* const kProviders[] = {"openai", "assemblyai", "elevenlabs", "quelvox"};
  if (std::find(std::begin(kProviders), std::end(kProviders), cfg.provider) == std::end(kProviders)) {
    return Fail(ExitError(1, fmt::format("invalid provider {}; must be one of: openai, assemblyai, elevenlabs, quelvox",
                                         Quote(cfg.provider))));
  }
  ProviderKey key = apiKeyFor(cfg, cfg.provider);
  if (key.key.empty()) {
    return Fail(fmt::format("API key not set for provider {}. Run 'quelvox setup' or set the {} environment variable",
                            Quote(cfg.provider), key.variable));
  }

  // 18. At least one file at a time.
  if (cfg.concurrency < 1) cfg.concurrency = 1;

  // 19. Run mode.
  Context ctx = Context::Background();
  PipelineEnv env{cfg, *detector, limiter, key.key, *reporter};
  if (cfg.dry_run) return runDryRun(ctx, env, inputs);
  if (single_file) return processSingleFile(ctx, env, inputs[0], 1, *plan);
  return processBatch(ctx, env, inputs, *plan);
}

Status runSetupCommand() { return runSetup(); }

}  // namespace quelvox
