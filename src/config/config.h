#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/backend_url.h"
#include "base/error.h"

namespace quelvox {

// Defined by the instrumental subsystem; the configuration only carries the loaded list.
struct InstrumentalPiece;

// Every setting of a clean run. Zero values (empty text, empty list, 0, false) mean "not set":
// Merge never copies them over an earlier layer. The comment names the config.yaml key; fields
// without one are never read from or written to the file.
struct CLIConfig {
  // Pieces loaded from --instrumental-manifest. Null when no manifest was given; an empty list
  // is a manifest without pieces. Set by the command layer after the merge.
  std::shared_ptr<const std::vector<InstrumentalPiece>> instrumental_pieces;
  std::string provider;              // provider: openai, assemblyai, elevenlabs or quelvox
  std::string openai_api_key;        // openai_api_key
  std::string assemblyai_api_key;    // assemblyai_api_key
  std::string elevenlabs_api_key;    // elevenlabs_api_key
  std::string quelvox_api_key;       // quelvox_api_key
  std::string quelvox_api_base_url;  // quelvox_api_base_url
  std::string output_format;         // format: mp3 or opus
  // Literal text before the output extension; nullopt keeps the default " (clean)" naming.
  std::optional<std::string> output_suffix;
  std::string effect;                  // effect
  std::string pad_ms;                  // pad_ms: "BEFORE[,AFTER]" milliseconds; empty: each effect's own
  std::string profanity_list_path;     // profanity_list
  std::vector<std::string> bad_words;  // bad_words: when not empty, replaces the sourced list
  std::string bad_words_file;          // --badwords-file
  std::string allowlist_path;          // allowlist
  bool no_preprocess = false;          // no_preprocess
  std::string language;                // language
  std::string local_engine;            // local_engine: whisper or pocketsphinx; "" picks
  std::string local_model;             // local_model: a ggml whisper model file
  int local_threads = 0;               // local_threads: whisper's threads per file
  bool dry_run = false;
  bool verbose = false;
  double confidence_threshold = 0;  // confidence_threshold, 0.0 to 1.0
  int rate_limit_rpm = 0;           // rate_limit_rpm; negative switches the limit off
  std::string output_dir;           // output_dir; "." means next to each input
  bool recursive = false;           // recursive
  int concurrency = 0;              // concurrency
  bool json = false;
  std::string output;  // --output (single-file mode)
  // --review: the HTML review page of the single input. Set by the command layer after the merge.
  std::string review_path;
  // The ffmpeg that the start-up check found, which the review page decodes with. Set by the
  // command layer after the merge.
  std::string ffmpeg_path;
  bool force_transcribe = false;  // force_transcribe
  // --overwrite renders up-to-date outputs again; --keep-tree mirrors folder inputs under
  // output_dir. Set by the command layer after the merge.
  bool overwrite = false;
  bool keep_tree = false;
  bool use_flac_intermediate = false;  // use_flac_intermediate
  bool ai_review_enabled = false;
  std::string ai_base_url;
  std::string ai_model;
  std::string ai_instructions;
  std::string ai_api_key;

  // Field by field; instrumental_pieces compares by identity.
  bool operator==(const CLIConfig&) const = default;
};

// The built-in defaults, the first layer: provider elevenlabs, format mp3, effect mute, language
// en, concurrency 1, rate limit 50 per minute, output dir ".", the default backend URL.
CLIConfig DefaultConfig();

// `over` laid on `base`: every non-zero field of `over` replaces base's (bad_words as a whole
// list, booleans only switch on, negative numbers count as set). output_suffix and
// instrumental_pieces always stay base's. An absent `over` gives a copy of `base`.
//
// A clean run builds its configuration as
//   Merge(Merge(Merge(DefaultConfig(), LoadEnv()), LoadYAMLDefault()), flagConfig(flags))
CLIConfig Merge(const CLIConfig& base, const std::optional<CLIConfig>& over);

// True when `text`, trimmed and lower-cased, is "1", "yes" or "true".
bool parseBool(std::string_view text);

// The environment layer: the provider keys and the QUELVOX_* variables (read through
// base/env.h). Unset or empty variables and numbers that do not parse leave their field unset.
// Never fails.
CLIConfig LoadEnv();

// The typed flags the user gave on `clean`: long name -> value as typed ("true"/"false" for
// booleans). The parser has checked the values against the flags' types.
using FlagValues = std::map<std::string, std::string>;

// The command-line layer: a fresh record holding the given flags' values, whatever they are
// (a flag given as false or 0 still merges as "not set"). Flags that are not settings are ignored.
CLIConfig flagConfig(const FlagValues& flags);

// The file layer. Reads and parses `path`: "reading config \"<path>\": <cause>" when it cannot
// be read, "parsing config \"<path>\": <cause>" when it is not a YAML mapping or a known key has
// a value of the wrong type (the whole file is then rejected). Unknown keys are ignored. A file
// that is not a regular file cannot be read: it is refused unread, as ReadUserFile does.
Result<CLIConfig> LoadYAML(const std::string& path);

// LoadYAML of ~/.quelvox/config.yaml, or nullopt (silently) when the home directory is unknown
// or the file is missing, unreadable or malformed.
std::optional<CLIConfig> LoadYAMLDefault();

// $HOME/.quelvox; "cannot determine home directory: <cause>" without a home directory.
Result<std::string> ConfigDir();
// ConfigDir()/config.yaml; ConfigDir's error unchanged.
Result<std::string> ConfigPath();

// Writes `cfg` merged over the existing config file (so unset fields keep the file's values),
// creating ~/.quelvox with mode 0700 (and narrowing an existing one to 0700). The file is
// written to a 0600 temporary file beside it and renamed over it, so it is never left
// truncated and never readable by others. Errors: "cannot create config directory: ...",
// "cannot read existing config: ...", "cannot parse existing config: ...",
// "cannot serialize config: ...", "cannot write config: ..."; on error the old file is intact.
Status Save(const CLIConfig& cfg);

}  // namespace quelvox
