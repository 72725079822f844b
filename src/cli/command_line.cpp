/*
 * Turns the words after the program name into an Invocation and builds the help screens from the
 * same flag tables. ParseCommandLine turns down an unknown first word, rewrites short flags,
 * checks boolean values, takes the persistent flags out and hands what is left to CLI11; the order
 * matters, because the later steps look for spellings that the rewrite produces. Flag values
 * travel as strings: the parse checks them against their FlagSpec, and FlagInt, FlagFloat and
 * FlagBool convert them when a caller asks. Failures carry a message that ends by naming the help
 * command to run.
 */
#include "cli/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/build_info.h"
#include "base/strings.h"
#include "cli/help_text.h"
#include "config/config.h"
#include "words/output_format.h"

namespace quelvox {
namespace {

const char kRootShort[] = "Quelvox CLI — Profanity removal tool for audio files";

// One row of the command table. `use` is what follows "quelvox " on the usage line, and
// `short_help` is the text beside the name in the root's command list.
struct CommandInfo {
  Command command;
  std::string_view name;
  std::string_view use;
  std::string_view short_help;
};

// Sub-commands as the help lists them (sorted by name).
const CommandInfo kCommands[] = {
    {Command::kClean, "clean", "clean <input> [flags]", "Clean profanity from audio files"},
    {Command::kCompletion, "completion", "completion [bash|zsh|fish]",
     "Generate the autocompletion script for the specified shell"},
    {Command::kExitCodes, "exitcodes", "exitcodes", "Exit codes and JSON output schema"},
    {Command::kHelp, "help", "help [command]", "Help about any command"},
    {Command::kSetup, "setup", "setup", "Interactive setup — configure provider and API key"},
    {Command::kVersion, "version", "version", "Print the quelvox version"},
};

// The match is exact, case included, so "Clean" finds nothing. The pointer leads into the static
// table and stays valid for the whole run.
const CommandInfo* FindCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The root has no row, so kRoot gives nullptr. usageError and HelpScreen treat the root apart and
// then use the result untested, so a new Command value needs a row in kCommands.
const CommandInfo* InfoOf(Command command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return &c;
  }
  return nullptr;
}

// Gives "-r, --recursive", or just "--effect" for a flag without a shorthand.
std::string FlagLabel(const FlagSpec& f) {
  return f.shorthand.empty() ? fmt::format("--{}", f.name) : fmt::format("-{}, --{}", f.shorthand, f.name);
}

// Checks a typed value; the message follows the usual "invalid argument" form.
Status CheckValue(const FlagSpec& f, const std::string& value) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", value, FlagLabel(f), why));
  };
  switch (f.type) {
    case FlagType::kInt: {
      // A long long is wider than the accepted range, so 3000000000 is still read as a number and
      // gets the range message instead of "expected an integer".
      long long v = 0;
      std::string_view s = value;
      // std::from_chars takes a minus sign but no plus, so "+5" is cut to "5". The stored value
      // keeps its plus, which is why FlagInt and FlagFloat cut it again.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // from_chars stops at the first character it cannot use and still reports success, so "12x"
      // is only caught by `p` standing short of the end.
      if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return bad("expected an integer");
      // These limits let FlagInt read the same text into an int later.
      if (v < INT32_MIN || v > INT32_MAX) return bad("value out of range");
      return {};
    }
    case FlagType::kFloat: {
      double v = 0;
      std::string_view s = value;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // from_chars also understands "inf" and "nan"; isfinite turns them away.
      if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
        return bad("expected a number");
      }
      return {};
    }
    default:
      // A string may hold anything, and a boolean arrives here as the "true" or "false" that
      // ParseCommandLine wrote for it.
      return {};
  }
}

// Turns CLI11's messages into ours where they would read oddly.
std::string ParserMessage(const CLI::ParseError& e) {
  std::string msg = e.what();
  // An error without text falls back on its CLI11 name, so the message is not left blank.
  if (msg.empty()) msg = e.get_name();
  return msg;
}

// The number of single-character edits that turn `a` into `b`.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough: before round i, row[j] is the distance between
  // the first i-1 characters of `a` and the first j of `b`. It starts as 0, 1, 2, ..., the
  // insertions needed to build `b` from nothing.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous round's value one column to the left, which row[j - 1] no
    // longer holds once it is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The three candidates are a deletion, an insertion and a replacement, the last one free
      // when the characters agree. Two swapped letters cost 2: "claen" is 2 away from "clean".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The one of `names` closest to `word`, when it is near enough to be a slip of the keyboard.
std::optional<std::string> closestName(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // The test below is a strict "less than", so the 1 added here makes the limit itself acceptable.
  // Words of up to 11 characters, dashes included, may be 2 edits off; "--concurency" has 12 and
  // may be 3 off.
  size_t best_distance = std::max<size_t>(2, word.size() / 4) + 1;
  for (const std::string& name : names) {
    size_t d = editDistance(word, name);
    // Of several equally near names the first in the list stays. When none is near enough, the
    // result remains empty and the caller suggests nothing.
    if (d < best_distance) best = name, best_distance = d;
  }
  return best;
}

// Every long flag of `command` (the root's own with Command::kRoot), with its dashes.
std::vector<std::string> flagNames(Command command) {
  // The names carry their dashes because parseFailure compares them with the flag as typed.
  // --verbose and --json are spelled out here and in extractPersistentFlags, so a new persistent
  // flag has to be added in both places as well as in PersistentFlagSpecs.
  std::vector<std::string> names{"--help", "--verbose", "--json"};
  if (command == Command::kRoot) names.push_back("--version");
  if (command == Command::kClean) {
    for (const FlagSpec& f : CleanFlagSpecs()) names.push_back("--" + std::string(f.name));
  }
  return names;
}

// The command a mistyped command line was for: the first word that names one, else the root.
Command commandOf(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    if (a == "--") break;
    // Flags are stepped over without looking at their values; the next word without a dash
    // decides, and later words are not considered. "-v clean x.mp3" gives kClean.
    if (a.empty() || a[0] == '-') continue;
    const CommandInfo* info = FindCommand(a);
    return info ? info->command : Command::kRoot;
  }
  return Command::kRoot;
}

// A usage error: `message`, then where the usage of `command` is shown.
Error usageError(std::string message, Command command) {
  // For clean the second line reads "Run 'quelvox clean --help' for usage."
  std::string help =
      command == Command::kRoot ? "quelvox --help" : fmt::format("quelvox {} --help", InfoOf(command)->name);
  return Error(fmt::format("{}\nRun '{}' for usage.", message, help));
}

// The parser's complaint about `e`, with a suggestion for a flag it does not know.
Error parseFailure(const CLI::ParseError& e, Command command) {
  std::string msg = ParserMessage(e);
  // This must match the start of CLI11's own message for a single unexpected argument. Any other
  // wording, or an argument without two dashes, passes through as the parser wrote it.
  constexpr std::string_view kExtra = "The following argument was not expected: ";
  if (msg.rfind(kExtra, 0) == 0 && msg.compare(kExtra.size(), 2, "--") == 0) {
    std::string flag = msg.substr(kExtra.size());
    // The value is dropped so that it does not count as edits: "--recursve=true" becomes
    // "--recursve", one edit from "--recursive". Without a '=' find gives npos and the whole word
    // stays.
    flag = flag.substr(0, flag.find('='));
    msg = "unknown flag " + flag;
    if (auto near = closestName(flag, flagNames(command))) msg += fmt::format("; did you mean {}?", *near);
  }
  return usageError(std::move(msg), command);
}

// "unknown command ..." for a first word that names no command, with the nearest command.
Error unknownCommand(const std::string& word) {
  // Commands are compared without dashes, as the user types them: "claen" leads to "did you mean
  // clean?".
  std::vector<std::string> names;
  for (const auto& c : kCommands) names.emplace_back(c.name);
  std::string msg = fmt::format("unknown command \"{}\" for \"quelvox\"", word);
  if (auto near = closestName(word, names)) msg += fmt::format("; did you mean {}?", *near);
  return usageError(std::move(msg), Command::kRoot);
}

// What CLI11 fills in for one command, keyed by the long flag name. A flag has its entry in
// `bools` or in `values` according to its type, and in `options` in either case; the Option
// pointers belong to the CLI::App and must not be used after it is gone.
struct Parsed {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> bools;
  std::map<std::string, CLI::Option*> options;
};

// Registers each spec with CLI11. Numbers are bound as plain strings too, so their checking and
// its error text stay with CheckValue.
void AddFlags(CLI::App* app, const std::vector<FlagSpec>& specs, Parsed& parsed) {
  for (const auto& f : specs) {
    std::string names =
        f.shorthand.empty() ? fmt::format("--{}", f.name) : fmt::format("-{},--{}", f.shorthand, f.name);
    std::string key(f.name);
    CLI::Option* opt;
    if (f.type == FlagType::kBool) {
      // CLI11 keeps a reference to the map's element and writes to it during the parse. Elements
      // of a std::map do not move when others are added, so the references from earlier rounds
      // stay good; a container that relocates its elements would break this.
      opt = app->add_flag(names, parsed.bools[key], std::string(f.usage));
    } else {
      opt = app->add_option(names, parsed.values[key], std::string(f.usage));
      // The option takes one value and no more, so in "-o out.mp3 song.mp3" the second file
      // remains an input.
      opt->allow_extra_args(false);
    }
    // A flag given twice takes its last value, as users of such tools expect.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    parsed.options[key] = opt;
  }
}

// The flag of `specs` whose shorthand is `c`, or nullptr.
const FlagSpec* findShort(char c, std::initializer_list<const std::vector<FlagSpec>*> specs) {
  for (const auto* list : specs) {
    for (const FlagSpec& f : *list) {
      // The size test comes first, since most flags have an empty shorthand.
      if (f.shorthand.size() == 1 && f.shorthand[0] == c) return &f;
    }
  }
  return nullptr;
}

// Short flags as the usual conventions allow them, rewritten into long ones before parsing:
// "-r=false" becomes "--recursive=false", "-j=2" and "-j2" become "--concurrency=2", and
// combined booleans "-rv" become "-r -v" (a flag that takes a value ends the group and takes the
// rest: "-rj2"). Words after "--" and groups holding an unknown letter are left alone, so the
// parser reports them.
std::vector<std::string> expandShortFlags(const std::vector<std::string>& argv) {
  const auto& clean = CleanFlagSpecs();
  const auto& persistent = PersistentFlagSpecs();
  std::vector<std::string> out;
  bool literal = false;
  for (const std::string& a : argv) {
    // Words shorter than three characters, such as "-r" or a lone "-", have nothing to split, and
    // long flags and plain words are already in their final form.
    if (literal || a == "--" || a.size() < 3 || a[0] != '-' || a[1] == '-') {
      literal = literal || a == "--";
      out.push_back(a);
      continue;
    }
    std::vector<std::string> expanded;
    bool known = true;
    for (size_t i = 1; i < a.size(); ++i) {
      // "-rj2" runs like this: r is boolean and its rest "j2" has no '=', so "-r" is added; then j
      // takes a value and its rest is "2", so "--concurrency=2" is added and the loop ends.
      const FlagSpec* f = findShort(a[i], {&clean, &persistent});
      if (!f) {
        // What was expanded so far is thrown away, so the word goes on whole and not half
        // rewritten. The letter h is in neither table, so "-rh" also takes this way.
        known = false;
        break;
      }
      std::string rest = a.substr(i + 1);
      bool joined = !rest.empty() && rest[0] == '=';
      if (joined) rest.erase(0, 1);
      // After a '=' the rest is a value even for a boolean, and even when it is empty: "-o="
      // becomes "--output=". The long spelling is what checkBoolValues and extractPersistentFlags
      // look for when a value is attached.
      if (joined || (f->type != FlagType::kBool && !rest.empty())) {
        expanded.push_back(fmt::format("--{}={}", f->name, rest));
        break;
      }
      expanded.push_back(fmt::format("-{}", f->shorthand));
      if (f->type != FlagType::kBool) break;  // its value is the next word
    }
    if (!known) {
      out.push_back(a);
      continue;
    }
    out.insert(out.end(), expanded.begin(), expanded.end());
  }
  return out;
}

// The value of a boolean flag written "--flag=<value>": true/false, 1/0 or t/f in any case.
std::optional<bool> boolFlagValue(std::string_view value) {
  std::string lower = AsciiLower(value);
  // Other common words such as "yes" or "on" give nullopt, which the callers report as an invalid
  // argument.
  if (lower == "true" || lower == "1" || lower == "t") return true;
  if (lower == "false" || lower == "0" || lower == "f") return false;
  return std::nullopt;
}

// A boolean flag given a value ("--recursive=false") must take one of boolFlagValue's.
Status checkBoolValues(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a == "--") break;
    auto eq = a.find('=');
    // A boolean without '=' needs no check, as its presence alone means true. Short forms with a
    // value have become long ones by now, so looking for "--" is enough.
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    // Between the dashes and the '=': for "--recursive=no" the '=' is at 11, and 9 characters from
    // position 2 give "recursive".
    std::string_view name = std::string_view(a).substr(2, eq - 2);
    std::string value = a.substr(eq + 1);
    for (const auto* list : {&CleanFlagSpecs(), &PersistentFlagSpecs()}) {
      for (const FlagSpec& f : *list) {
        // Names found in neither table are passed over here; reporting them is left to the parser.
        if (f.name != name || f.type != FlagType::kBool) continue;
        if (!boolFlagValue(value)) {
          return Fail(fmt::format("invalid argument \"{}\" for \"{}\" flag: expected true or false", value,
                                  FlagLabel(f)));
        }
      }
    }
  }
  return {};
}

// The persistent flags apply to every command wherever they stand (before "--"), so they are
// taken out before the command's own parse.
Result<std::vector<std::string>> extractPersistentFlags(const std::vector<std::string>& argv,
                                                        Invocation& inv) {
  std::vector<std::string> rest;
  bool literal = false;
  for (const auto& a : argv) {
    if (literal || a == "--") {
      // From "--" on, words are data, so a "--json" behind it stays in place. The "--" itself is
      // kept as well, because the parser needs it to draw the same line.
      literal = true;
      rest.push_back(a);
      continue;
    }
    bool* target = nullptr;
    // A bare flag counts as if it were written "=true".
    std::string value = "true";
    std::string name = a;
    // The value is split off for long spellings only, so a plain argument such as "a=b" keeps its
    // whole text as its name and goes on to the parser.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // Each occurrence overwrites the one before: "--json --json=false" leaves json off.
    if (name == "--verbose" || name == "-v") target = &inv.verbose;
    if (name == "--json") target = &inv.json;
    if (!target) {
      rest.push_back(a);
      continue;
    }
    auto on = boolFlagValue(value);
    if (!on)
      return Fail(
          fmt::format("invalid argument \"{}\" for \"{}\" flag: expected true or false", value, name));
    *target = *on;
  }
  return rest;
}

}  // namespace

const std::vector<FlagSpec>& CleanFlagSpecs() {
  // Built on the first call and kept until the program ends, so the pointers findShort hands out
  // stay valid. The order is that of the help screen. The fourth field is text for the help and is
  // not copied into an Invocation, so code that reads a flag supplies its own default when the
  // user typed none.
  static const std::vector<FlagSpec> specs = {
      {"output", "o", FlagType::kString, "", "Output file path (single file mode only)"},
      {"output-dir", "d", FlagType::kString, ".", "Output directory for all files"},
      {"output-suffix", "", FlagType::kString, " (clean)",
       "Literal suffix before the extension (empty for none); preserve existing files"},
      {"overwrite", "", FlagType::kBool, "",
       "Render every file again, also those whose clean copy is up to date"},
      {"keep-tree", "", FlagType::kBool, "",
       "With --output-dir and a folder input, mirror the folder's subfolders under the output directory"},
      {"effect", "", FlagType::kString, "mute",
       "Effect to apply: mute, beep, white_noise, scratch, reverse, repeat, lowpass, instrumental "
       "(instrumental uses the Quelvox provider or a local manifest)"},
      {"pad-ms", "", FlagType::kString, "",
       "Padding around each covered word in milliseconds, BEFORE[,AFTER] (default 100; 250 for reverse)"},
      {"provider", "", FlagType::kString, "elevenlabs",
       "Transcription provider: openai, assemblyai, elevenlabs, quelvox, local (offline, no key)"},
      {"format", "", FlagType::kString, kDefaultOutputFormat, "Output audio format: mp3, opus"},
      {"dry-run", "", FlagType::kBool, "",
       "Transcribe and print detected profanity without processing audio"},
      {"profanity-list", "", FlagType::kString, "", "Path to custom profanity JSON file"},
      {"allowlist", "", FlagType::kString, "", "Path to allowlist file (one word per line)"},
      {"no-preprocess", "", FlagType::kBool, "", "Skip FFmpeg preprocessing before transcription"},
      {"language", "", FlagType::kString, "en", "Language code for transcription"},
      {"local-engine", "", FlagType::kString, "",
       "Offline engine of --provider local: whisper, pocketsphinx (default: whisper when a model is found)"},
      {"local-model", "", FlagType::kString, "",
       "ggml whisper model file (default: the first in ~/.local/share/quelvox/models, then /usr/share/...)"},
      {"local-threads", "", FlagType::kInt, "0",
       "Whisper threads per file (0: the cores the batch leaves free)"},
      {"recursive", "r", FlagType::kBool, "", "Recurse into subdirectories when input is a directory"},
      {"concurrency", "j", FlagType::kInt, "1", "Number of files to process in parallel"},
      {"confidence-threshold", "", FlagType::kFloat, "0",
       "Skip profanity matching for words below this confidence (0.0-1.0)"},
      {"rate-limit-rpm", "", FlagType::kInt, "50", "Max transcription API requests per minute"},
      {"force-transcribe", "", FlagType::kBool, "",
       "Force re-transcription, ignoring any cached transcription"},
      {"instrumental-manifest", "", FlagType::kString, "",
       "JSON manifest of local instrumental WAV pieces for the input track"},
      {"words-file", "", FlagType::kString, "",
       "Path to a JSON words file (skips transcription + detection; single input only). Each entry keeps its "
       "own action; only an explicit --effect flag overrides it"},
      {"transcript", "", FlagType::kString, "",
       "Path to a transcript JSON file (skips transcription, still runs detection; single input only)"},
      {"review", "", FlagType::kString, "",
       "Write an HTML page to review the single input before rendering: its waveform, the flagged words, "
       "and a words file to download for --words-file"},
      {"flac-intermediate", "", FlagType::kBool, "",
       "Use FLAC instead of Opus for the intermediate file uploaded to transcription providers"},
      {"refresh-badwords", "", FlagType::kBool, "",
       "Force re-fetch of the bad-words list from PocketBase, ignoring cache"},
      {"stdin", "", FlagType::kBool, "",
       "Read input file paths from stdin (one per line), merged with positional args"},
      {"badwords-file", "", FlagType::kString, "",
       "Path to a file containing the exact bad-words list (one per line or JSON); when set, REPLACES the "
       "fetched list (no merge)"},
      {"ai-review", "", FlagType::kBool, "", "Enable internal AI lyric review", true},
  };
  return specs;
}

const std::vector<FlagSpec>& PersistentFlagSpecs() {
  static const std::vector<FlagSpec> specs = {
      {"verbose", "v", FlagType::kBool, "", "Enable verbose logging"},
      {"json", "", FlagType::kBool, "", "Output progress as JSON lines"},
  };
  return specs;
}

std::string VersionString() {
  return fmt::format("{} (commit: {}, built: {})", kVersion, kCommit, kBuildTime);
}

Result<Invocation> ParseCommandLine(const std::vector<std::string>& argv) {
  Invocation inv;
  // `root` owns the sub-commands and options created below, so everything read from them has to be
  // read before this function returns.
  CLI::App root(kRootShort, "quelvox");
  root.set_help_flag("-h,--help", "help for quelvox");
  // One command per run: a later word that names a command is an argument of the first.
  root.require_subcommand(0, 1);
  Parsed clean_flags;
  bool version = false;
  root.add_flag("--version", version, "version for quelvox");

  std::map<Command, CLI::App*> subs;
  std::vector<std::string> positional;
  for (const auto& c : kCommands) {
    CLI::App* sub = root.add_subcommand(std::string(c.name), std::string(c.short_help));
    sub->set_help_flag("-h,--help", fmt::format("help for {}", c.name));
    subs[c.command] = sub;
    // Only clean has flags of its own; any of them after another command is left to the parser to
    // complain about.
    if (c.command == Command::kClean) AddFlags(sub, CleanFlagSpecs(), clean_flags);
    // Lets the one positional option gather several inputs instead of a single one.
    if (c.command == Command::kClean) sub->add_option("args", positional)->allow_extra_args();
    // help and completion take their words as they come, even when a word names a command.
    if (c.command == Command::kHelp || c.command == Command::kCompletion) sub->prefix_command();
  }

  // An unknown first word reads better as an unknown command than as an unexpected argument.
  for (const auto& a : argv) {
    // Only the first word without a dash is tested. In "clean help" the second word is an argument
    // of clean and is not looked up.
    if (a == "--") break;
    if (a.empty() || a[0] == '-') continue;
    if (!FindCommand(a)) return Fail(unknownCommand(a));
    break;
  }
  std::vector<std::string> expanded = expandShortFlags(argv);
  // inv.command is not known until the parse has succeeded, so the errors up to there take the
  // command from the raw words through commandOf.
  if (auto s = checkBoolValues(expanded); !s) return Fail(usageError(s.error().message(), commandOf(argv)));
  auto rest = extractPersistentFlags(expanded, inv);
  if (!rest) return Fail(usageError(rest.error().message(), commandOf(argv)));
  // CLI11 wants the arguments in reverse order.
  std::vector<std::string> rev(rest->rbegin(), rest->rend());
  try {
    // CLI11 signals a help request by an exception. CallForHelp derives from ParseError, so its
    // handler has to stand first; in the other order "--help" would come back as a usage error.
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    inv.help = true;
  } catch (const CLI::ParseError& e) {
    return Fail(parseFailure(e, commandOf(argv)));
  }

  // At most one sub-command can have been parsed, so the order of the map has no effect. With
  // none, the command stays kRoot.
  for (const auto& [cmd, sub] : subs) {
    if (sub->parsed()) inv.command = cmd;
  }
  // Beside a sub-command --version has no effect: "--version setup" is a plain setup.
  inv.version = version && inv.command == Command::kRoot;
  inv.args = positional;
  // These two were set up as prefix commands, so CLI11 keeps their words in remaining() and not in
  // `positional`.
  if (inv.command == Command::kHelp || inv.command == Command::kCompletion) {
    inv.args = subs[inv.command]->remaining();
  }
  if (inv.command == Command::kClean) {
    for (const auto& f : CleanFlagSpecs()) {
      std::string key(f.name);
      // Flags the user did not type are left out, which is how FlagSet tells an explicit value
      // from a missing one.
      if (clean_flags.options[key]->count() == 0) continue;
      std::string value =
          f.type == FlagType::kBool ? (clean_flags.bools[key] ? "true" : "false") : clean_flags.values[key];
      if (auto s = CheckValue(f, value); !s) return Fail(usageError(s.error().message(), Command::kClean));
      // A boolean is stored even when switched off: after "--recursive=false" FlagSet is true and
      // FlagBool is false.
      inv.flags[key] = value;
    }
  }
  return inv;
}

bool FlagSet(const Invocation& inv, std::string_view name) { return inv.flags.count(std::string(name)) > 0; }

// Gives "" both for a flag that was not typed and for one typed with an empty value; use FlagSet
// where the two differ, as with --output-suffix, whose empty value asks for no suffix.
std::string FlagString(const Invocation& inv, std::string_view name) {
  auto it = inv.flags.find(std::string(name));
  return it == inv.flags.end() ? "" : it->second;
}

bool FlagBool(const Invocation& inv, std::string_view name) { return FlagString(inv, name) == "true"; }

// A flag that was not typed leaves an empty string, from_chars then leaves `v` alone, and the
// result is 0, not the default the help shows: for concurrency that is 0, not 1.
int FlagInt(const Invocation& inv, std::string_view name) {
  std::string s = FlagString(inv, name);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Works like FlagInt, again with 0 for a flag that was not typed.
double FlagFloat(const Invocation& inv, std::string_view name) {
  std::string s = FlagString(inv, name);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

namespace {

// Lays out the visible flags in two columns. All lines are collected first, because the width of
// the left column is known only after the last flag.
std::string FlagLines(const std::vector<FlagSpec>& specs, const std::vector<FlagSpec>& extra) {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  for (const auto* list : {&specs, &extra}) {
    for (const auto& f : *list) {
      if (f.hidden) continue;
      // Six blanks take the place of "  -r, ", so the long names line up with or without a
      // shorthand.
      std::string left = f.shorthand.empty() ? fmt::format("      --{}", f.name)
                                             : fmt::format("  -{}, --{}", f.shorthand, f.name);
      const char* type_name = f.type == FlagType::kString  ? " string"
                              : f.type == FlagType::kInt   ? " int"
                              : f.type == FlagType::kFloat ? " float"
                                                           : "";
      left += type_name;
      std::string right(f.usage);
      // String defaults are quoted so that the leading blank of " (clean)" can be seen. A numeric
      // default of "0" is left out.
      if (f.type == FlagType::kString && !f.default_value.empty()) {
        right += fmt::format(" (default \"{}\")", f.default_value);
      } else if ((f.type == FlagType::kInt || f.type == FlagType::kFloat) && f.default_value != "0") {
        right += fmt::format(" (default {})", f.default_value);
      }
      lines.push_back({left, right});
    }
  }
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  // The inner braces take their number from `width`, so the arguments must keep the order text,
  // width, text.
  for (const auto& l : lines) out += fmt::format("{:<{}}   {}\n", l.left, width, l.right);
  return out;
}

std::string LongHelp(Command command) {
  // There is no default branch, so a compiler that checks enum switches can point at a command
  // without a text; such a command would get an empty one.
  switch (command) {
    case Command::kRoot:
      return RootLongHelp(kDefaultQuelvoxAPIBaseURL);
    case Command::kClean:
      return CleanLongHelp();
    case Command::kSetup:
      return SetupLongHelp();
    case Command::kExitCodes:
      return ExitCodesLongHelp();
    case Command::kVersion:
      return "Print the quelvox version, commit hash, and build time as injected at build time.";
    case Command::kHelp:
      return "Help provides help for any command in the application.\n"
             "Simply type quelvox help [path to command] for full details.";
    case Command::kCompletion:
      return "Generate the autocompletion script for quelvox for the specified shell (bash, zsh or fish).\n"
             "For example: source <(quelvox completion bash)";
  }
  return "";
}

}  // namespace

std::string HelpScreen(Command command) {
  std::string out = LongHelp(command) + "\n\nUsage:\n";
  std::vector<FlagSpec> help_flag;
  if (command == Command::kRoot) {
    out += "  quelvox [flags]\n  quelvox [command]\n\nAvailable Commands:\n";
    // Eleven columns fit the longest name, "completion", with one to spare; a longer command name
    // needs a wider field.
    for (const auto& c : kCommands) out += fmt::format("  {:<11} {}\n", c.name, c.short_help);
    std::vector<FlagSpec> flags = {{"help", "h", FlagType::kBool, "", "help for quelvox"}};
    for (const auto& f : PersistentFlagSpecs()) flags.push_back(f);
    flags.push_back({"version", "", FlagType::kBool, "", "version for quelvox"});
    out += "\nFlags:\n" + FlagLines(flags, {});
    out += "\nUse \"quelvox [command] --help\" for more information about a command.\n";
    return out;
  }
  const CommandInfo* info = InfoOf(command);
  out += fmt::format("  quelvox {}\n", info->use);
  // FlagSpec holds views and not strings, so this text needs a variable that lives until FlagLines
  // has read `own`. Formatting it inside the push_back would leave the view pointing at a
  // destroyed string.
  std::string help_usage = fmt::format("help for {}", info->name);
  std::vector<FlagSpec> own;
  // Copied, because the help flag is added behind the command's own and the shared table must stay
  // as it is.
  if (command == Command::kClean) own = CleanFlagSpecs();
  own.push_back({"help", "h", FlagType::kBool, "", help_usage});
  out += "\nFlags:\n" + FlagLines(own, {});
  out += "\nGlobal Flags:\n" + FlagLines(PersistentFlagSpecs(), {});
  return out;
}

std::string HelpTopic(const std::vector<std::string>& topic) {
  if (topic.empty()) return HelpScreen(Command::kRoot);
  const CommandInfo* info = FindCommand(topic[0]);
  // No command has sub-commands, so a second word makes the topic unknown even after a valid
  // first: "help clean foo" reports [`clean foo`] and shows the root's help.
  if (!info || topic.size() > 1) {
    std::string words;
    for (const auto& t : topic) words += (words.empty() ? "" : " ") + t;
    return fmt::format("Unknown help topic [`{}`]\n", words) + HelpScreen(Command::kRoot);
  }
  return HelpScreen(info->command);
}

}  // namespace quelvox
