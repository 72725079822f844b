#include "cli/run_clean.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "base/build_info.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "cli/find_ffmpeg.h"
#include "cli/interrupt.h"
#include "cli/setup.h"
#include "config/settings.h"
#include "detect/badwords_sources.h"
#include "detect/profanity_detector.h"
#include "effects/window.h"
#include "instrumental/manifest.h"
#include "progress/reporter.h"
#include "run/batch.h"
#include "run/inputs.h"
#include "run/modes.h"
#include "run/outputs.h"
#include "run/review_page.h"
#include "run/words_file.h"
#include "transcribe/provider.h"
#include "words/input_format.h"

namespace quelvox {
namespace {

// 1 << 20 is 1,048,576 bytes; a line of exactly that size still passes, since the check is for
// more.
constexpr size_t kMaxStdinLine = 1 << 20;

const char kFFmpegMissing[] =
    "ffmpeg not found in $PATH. Install it:\n"
    "  macOS:  brew install ffmpeg\n"
    "  Linux:  sudo apt install ffmpeg\n"
    "  Windows: winget install ffmpeg";

// `p` made absolute, or `p` itself when the working directory cannot be read.
std::string absoluteOrAsIs(const std::string& p) { return AbsolutePath(p).value_or(p); }

// The error with `code` of the file at `path` given as `flag`: a file that is not a regular file
// is refused in so many words; any other failure reads as `otherwise`.
Error flagFileError(const Error& err, int code, std::string_view flag, const std::string& path,
                    std::string otherwise) {
  if (err.has<NotRegularFile>()) return ExitError(code, NotRegularFileText(flag, path));
  return ExitError(code, std::move(otherwise));
}

// Step 10: the detector from the replacement list, the config file's list, or the sourced list
// plus the user's profanity list.
Result<ProfanityDetector> buildDetector(const CLIConfig& cfg, bool refresh) {
  if (!cfg.bad_words_file.empty()) {
    auto words = LoadBadWordsFile(cfg.bad_words_file);
    if (!words) {
      return Fail(flagFileError(words.error(), 4, "--badwords-file", cfg.bad_words_file,
                                fmt::format("badwords-file error: {}", words.error().message())));
    }
    return NewProfanityDetectorFromWords(*words);
  }
  if (!cfg.bad_words.empty()) return NewProfanityDetectorFromWords(cfg.bad_words);
  // An offline provider makes no network call, unless --refresh-badwords asks for the list.
  const Provider* provider = FindProvider(cfg.provider);
  Result<ProfanityDetector> detector =
      provider != nullptr && !provider->remote && !refresh
          ? NewOfflineProfanityDetector()
          : NewProfanityDetectorWithRefreshAndAuth(refresh, cfg.quelvox_api_base_url, cfg.quelvox_api_key);
  if (!detector) return Fail(Wrap(detector.error(), "failed to initialise profanity detector"));
  if (!cfg.profanity_list_path.empty()) {
    if (auto s = detector->LoadFile(cfg.profanity_list_path); !s) {
      return Fail(
          flagFileError(s.error(), 4, "--profanity-list", cfg.profanity_list_path,
                        fmt::format("profanity list error: {}. Verify the file exists and is valid JSON "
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
    // Trimming also removes the carriage return of a CRLF line, and blank lines are skipped.
    // Spaces at either end of a file name are lost.
    std::string path(TrimSpace(line));
    if (!path.empty()) args.push_back(std::move(path));
  }
  // The loop also ends on a normal end of input, which sets eofbit and failbit; badbit tells a
  // real read error apart.
  if (in.bad()) return Fail("reading stdin: read error");
  return {};
}

Status checkOutputSuffix(const std::string& suffix) {
  // The bytes must be unsigned: as a signed char the UTF-8 byte 0xC3 would be -61, fall below 0x20
  // and make a suffix such as "é" invalid.
  for (unsigned char c : suffix) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return Fail(ExitError(1, "--output-suffix contains invalid filename characters"));
    }
  }
  return {};
}

namespace {

// Steps 1-2: the positional arguments and, with --stdin, the paths on standard input.
Result<std::vector<std::string>> inputArgs(const Invocation& inv) {
  std::vector<std::string> args = inv.args;
  if (FlagBool(inv, "stdin")) {
    if (auto s = appendStdinPaths(std::cin, args); !s) return Fail(s.error());
  }
  if (args.empty()) return Fail("no input files specified (use positional args or --stdin)");
  if (auto s = refuseNonRegularFiles(args); !s) return Fail(s.error());
  return args;
}

// Steps 3-5: the configuration layers (defaults, environment, config file, typed flags), each
// checked where it enters, then the settings only the command line sets.
Result<CLIConfig> runConfig(const Invocation& inv) {
  CLIConfig env = LoadEnv();
  if (auto s = ValidateLayer(env, Layer::kEnvironment); !s) return Fail(s.error());
  std::optional<CLIConfig> file = LoadYAMLDefault();
  if (file) {
    auto path = ConfigPath();
    if (auto s = ValidateLayer(*file, Layer::kFile, path ? *path : "config.yaml"); !s) return Fail(s.error());
  }
  CLIConfig flags = flagConfig(inv.flags);
  if (auto s = ValidateLayer(flags, Layer::kFlags); !s) return Fail(s.error());
  CLIConfig cfg = Merge(Merge(Merge(DefaultConfig(), env), file), flags);
  cfg.verbose = inv.verbose;
  SetVerbose(cfg.verbose);
  // Validated with its layer; every window of the run takes it.
  if (!cfg.pad_ms.empty()) SetPadding(ParsePadding(cfg.pad_ms).value_or(Padding{}));
  cfg.json = inv.json;
  if (FlagSet(inv, "output-suffix")) {
    std::string suffix = FlagString(inv, "output-suffix");
    if (auto s = checkOutputSuffix(suffix); !s) return Fail(s.error());
    cfg.output_suffix = suffix;
  }
  if (FlagBool(inv, "flac-intermediate")) cfg.use_flac_intermediate = true;
  cfg.overwrite = FlagBool(inv, "overwrite");
  cfg.keep_tree = FlagBool(inv, "keep-tree");
  return cfg;
}

// The folder arguments as absolute paths: the trees that --keep-tree mirrors.
std::vector<std::string> folderArgs(const std::vector<std::string>& args) {
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto& arg : args) {
    if (std::filesystem::is_directory(arg, ec)) folders.push_back(absoluteOrAsIs(arg));
  }
  return folders;
}

// Step 6: the local instrumental manifest, for exactly one plain input file.
Status loadManifest(const Invocation& inv, bool one_plain_file, CLIConfig& cfg) {
  // An empty path names no manifest.
  if (FlagString(inv, "instrumental-manifest").empty()) return {};
  if (!one_plain_file) return Fail(ExitError(1, "--instrumental-manifest requires exactly one input file"));
  std::string manifest = FlagString(inv, "instrumental-manifest");
  auto pieces = LoadInstrumentalManifest(manifest);
  if (!pieces) {
    return Fail(flagFileError(
        pieces.error(), 1, "--instrumental-manifest", manifest,
        fmt::format("invalid --instrumental-manifest {}: {}", Quote(manifest), pieces.error().message())));
  }
  cfg.instrumental_pieces = std::make_shared<const std::vector<InstrumentalPiece>>(
      pieces->value_or(std::vector<InstrumentalPiece>{}));
  return {};
}

// --review: one page for one plain input, never in place of the input itself or of a file that
// is not an earlier page (checkReviewPage). An empty path names no page.
Status reviewOption(const Invocation& inv, bool one_plain_file, const std::vector<std::string>& args,
                    CLIConfig& cfg) {
  std::string page = FlagString(inv, "review");
  if (page.empty()) return {};
  if (FlagSet(inv, "words-file")) return Fail(ExitError(1, "--review cannot be combined with --words-file"));
  if (!one_plain_file) {
    return Fail(ExitError(1, "--review requires exactly one input file (no globs or directories)"));
  }
  // The clean copy's name is not planned yet: runPipeline checks the page against it.
  if (Status usable = checkReviewPage(page, args[0], ""); !usable) {
    return Fail(ExitError(1, usable.error().message()));
  }
  cfg.review_path = page;
  return {};
}

// Step 8: the words-file mode, which needs no detector.
Status wordsFileMode(const Context& ctx, const Invocation& inv, const CLIConfig& cfg,
                     const std::vector<std::string>& args, bool one_plain_file) {
  if (FlagSet(inv, "transcript"))
    return Fail(ExitError(1, "--words-file and --transcript cannot be combined"));
  if (cfg.dry_run) return Fail(ExitError(1, "--words-file cannot be combined with --dry-run"));
  if (!one_plain_file) {
    return Fail(ExitError(1, "--words-file requires exactly one input file (no globs or directories)"));
  }
  // Only an --effect typed on the command line overrides the entries' own actions.
  std::string effect_override = FlagSet(inv, "effect") ? cfg.effect : "";
  return runWordsFile(ctx, cfg, absoluteOrAsIs(args[0]), FlagString(inv, "words-file"), effect_override);
}

// Steps 10-11: the detector and the allowlist.
Result<ProfanityDetector> detectorFor(const CLIConfig& cfg, bool refresh) {
  auto detector = buildDetector(cfg, refresh);
  if (!detector) return Fail(detector.error());
  if (!cfg.allowlist_path.empty()) {
    if (auto s = detector->LoadAllowlist(cfg.allowlist_path); !s) {
      return Fail(flagFileError(s.error(), 4, "--allowlist", cfg.allowlist_path,
                                fmt::format("allowlist error: {}. Verify the file exists and contains one "
                                            "word or phrase per line.",
                                            s.error().message())));
    }
  }
  return detector;
}

// A paid transcription is cached so that it is never paid for twice: the cache folder must take
// files before the first one is bought. Providers that cost nothing, and dry runs, which cache
// nothing, need no cache.
Status checkCacheFolder(const CLIConfig& cfg) {
  const Provider* provider = FindProvider(cfg.provider);
  if (cfg.dry_run || !provider || !provider->needs_key()) return {};
  if (Status writable = checkWritableFolder(CacheDir()); !writable) {
    return Fail(ExitError(1, fmt::format("{}. Transcripts are cached in {}; make it writable or set HOME to "
                                         "a writable folder.",
                                         writable.error().message(), CacheDir())));
  }
  return {};
}

// Steps 16-17: the provider and its API key.
Result<std::string> providerKey(const CLIConfig& cfg) {
  const Provider* provider = FindProvider(cfg.provider);
  if (!provider) {
    return Fail(ExitError(
        1, fmt::format("invalid provider {}; must be one of: {}", Quote(cfg.provider), ProviderNames())));
  }
  // A provider that needs no key yields an empty string as a success, so callers must not read an
  // empty key as a failure.
  if (!provider->needs_key()) return std::string();
  // provider->key is a pointer to a member of CLIConfig, so the provider's table entry selects
  // which configuration field holds its key.
  const std::string& key = cfg.*provider->key;
  if (key.empty()) {
    // A user without any account can still clean a file: point at the offline provider.
    return Fail(fmt::format(
        "API key not set for provider {}. Run 'quelvox setup' or set the {} environment variable\n"
        "No account? '--provider local' transcribes offline on this machine, with no key and no network.",
        Quote(cfg.provider), provider->key_variable));
  }
  return key;
}

}  // namespace

namespace {

// The clean command's steps, under the run's context.
Status cleanSteps(const Context& ctx, const Invocation& inv) {
  auto args = inputArgs(inv);
  if (!args) return Fail(args.error());
  auto cfg = runConfig(inv);
  if (!cfg) return Fail(cfg.error());
  bool one_plain_file = args->size() == 1 && isPlainFile((*args)[0]);
  if (auto s = loadManifest(inv, one_plain_file, *cfg); !s) return s;
  auto ffmpeg = findFFmpeg();
  if (!ffmpeg) return Fail(ExitError(3, kFFmpegMissing));
  cfg->ffmpeg_path = *ffmpeg;
  if (auto s = reviewOption(inv, one_plain_file, *args, *cfg); !s) return s;
  OutputOptions out_opts{cfg->output,        cfg->output_dir,
                         cfg->output_format, cfg->output_suffix,
                         cfg->dry_run,       cfg->keep_tree ? folderArgs(*args) : std::vector<std::string>{}};
  // What killed runs left goes before this run writes anything; a dry run writes nothing at all.
  if (one_plain_file && !cfg->dry_run) removeStaleTemporaries({absoluteOrAsIs((*args)[0])}, out_opts, true);
  if (FlagSet(inv, "words-file")) return wordsFileMode(ctx, inv, *cfg, *args, one_plain_file);
  bool transcript = FlagSet(inv, "transcript");
  if (transcript && !one_plain_file) {
    return Fail(ExitError(1, "--transcript requires exactly one input file (no globs or directories)"));
  }
  auto detector = detectorFor(*cfg, FlagBool(inv, "refresh-badwords"));
  if (!detector) return Fail(detector.error());
  if (transcript) {
    return runTranscriptFile(ctx, *cfg, absoluteOrAsIs((*args)[0]), FlagString(inv, "transcript"), *detector);
  }

  std::vector<std::string> inputs =
      skipPlannedOutputs(expandInputs(*args, cfg->recursive), out_opts, one_plain_file);
  if (inputs.empty()) {
    return Fail("no audio files found. Check the path, supported formats: " + AudioExtensionList());
  }
  // One request limiter for the whole run, and the reporter: in JSON mode its meta event comes
  // first, before any later check can fail.
  RateLimiter limiter(cfg->rate_limit_rpm);
  auto reporter = NewReporterWithMeta(cfg->json, static_cast<int>(inputs.size()), kVersion, kCommit);
  auto plan = planCleanOutputs(inputs, out_opts, one_plain_file);
  if (!plan) return Fail(plan.error());
  auto key = providerKey(*cfg);
  if (!key) return Fail(key.error());
  if (auto s = checkCacheFolder(*cfg); !s) return s;
  if (!one_plain_file && !cfg->dry_run) removeStaleTemporaries(inputs, out_opts, false);
  if (cfg->concurrency < 1) cfg->concurrency = 1;

  PipelineEnv env{*cfg, *detector, limiter, *key, *reporter, ProviderWords()};
  if (cfg->dry_run) return runDryRun(ctx, env, inputs);
  if (one_plain_file) return processSingleFile(ctx, env, inputs[0], 1, *plan);
  return processBatch(ctx, env, inputs, *plan);
}

}  // namespace

Status runClean(const Invocation& inv) {
  Context ctx = Context::Background().WithCancel();
  Status result;
  int signal = 0;
  {
    // A signal that stops the run cancels it: children end, temporary files go, earlier outputs
    // stay.
    InterruptGuard interrupts(ctx);
    result = cleanSteps(ctx, inv);
    signal = interrupts.received();
  }
  ctx.Cancel();
  if (signal != 0) {
    return Fail(ExitError(128 + signal, std::string(StopText(signal))));
  }
  return result;
}

Status runSetupCommand() { return runSetup(); }

}  // namespace quelvox
