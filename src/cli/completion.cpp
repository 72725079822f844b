/*
 * Writes the completion scripts for bash, zsh and fish as text for the user's shell to load.
 * CompletionScript picks the shell; the helpers turn the program's own tables of flags, providers,
 * effects, formats and extensions into word lists and patterns, so a new entry there reaches the
 * scripts without a change here. The bash and zsh scripts are templates that receive the same
 * eight pieces by number, while the fish script is put together flag by flag. Hidden flags are
 * left out of all three.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <cctype>

#include "cli/command_line.h"
#include "transcribe/provider.h"
#include "words/effect.h"
#include "words/input_format.h"
#include "words/output_format.h"

namespace quelvox {
namespace {

// Kept by hand: these must be the names in the command table of command_line.cpp, which cannot be
// reached from here.
const char kCommandWords[] = "clean completion exitcodes help setup version";

// The values of --provider, separated by blanks.
std::string ProviderWords() {
  // The lists are split at blanks by the shells, so a name must not contain one.
  std::string words;
  for (const Provider& p : Providers()) words += (words.empty() ? "" : " ") + std::string(p.name);
  return words;
}

// The values of --effect, separated by blanks.
std::string EffectWords() {
  std::string words;
  for (const EffectInfo& e : Effects()) words += (words.empty() ? "" : " ") + std::string(e.name);
  return words;
}

// The values of --format, separated by blanks.
std::string FormatWords() {
  std::string words;
  for (const OutputFormat& f : OutputFormats()) words += (words.empty() ? "" : " ") + std::string(f.name);
  return words;
}

std::string CleanFlagWords() {
  std::string words;
  for (const auto& f : CleanFlagSpecs()) {
    if (f.hidden) continue;
    words += fmt::format("--{} ", f.name);
    if (!f.shorthand.empty()) words += fmt::format("-{} ", f.shorthand);
  }
  // ParseCommandLine accepts the persistent flags after the command too, so they are offered along
  // with clean's own.
  for (const auto& f : PersistentFlagSpecs()) {
    words += fmt::format("--{} ", f.name);
    if (!f.shorthand.empty()) words += fmt::format("-{} ", f.shorthand);
  }
  // The help flag is in neither table and is added by hand. Each word before it already ends in a
  // blank.
  return words + "--help -h";
}

// The input extensions without their dots, joined by `sep`.
std::string ExtensionWords(std::string_view sep) {
  std::string words;
  for (std::string_view e : AudioExtensions()) {
    // Bash passes "|*." as `sep`: .mp3 and .wav give "mp3|*.wav", and with the "*." in the
    // template the pattern reads "*.mp3|*.wav". An extension must not be empty, since substr(1)
    // would throw.
    words += (words.empty() ? "" : std::string(sep)) + std::string(e.substr(1));
  }
  return words;
}

// The extensions in lower and upper case, joined by "|", for a zsh glob without EXTENDED_GLOB.
std::string ExtensionsBothCases() {
  std::string both;
  for (std::string_view e : AudioExtensions()) {
    std::string lower(e.substr(1)), upper = lower;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For .mp3 and .wav this gives "mp3|MP3|wav|WAV".
    both += (both.empty() ? "" : "|") + lower + "|" + upper;
  }
  return both;
}

// Whether the value of the flag `name` is a file (the others take words or numbers).
bool takesFile(std::string_view name) {
  // Decided by parts of the name, so a new flag whose name contains one of these words counts as a
  // file unless it is excluded below. "output" also matches --output-dir, which has its own branch
  // in the scripts, and --output-suffix, which is plain text.
  for (std::string_view word : {"output", "list", "manifest", "file", "transcript", "review"}) {
    if (name.find(word) != std::string_view::npos) return name != "output-dir" && name != "output-suffix";
  }
  return false;
}

// The flags of clean whose value is a file (`files`) or something else, as case patterns.
std::string FlagCases(bool files) {
  std::string cases;
  for (const auto& f : CleanFlagSpecs()) {
    // Booleans are skipped because no value follows them; the word after one is completed as an
    // input. Neither list may come out empty, as a case branch without a pattern is a shell syntax
    // error.
    if (f.hidden || f.type == FlagType::kBool || takesFile(f.name) != files) continue;
    cases += (cases.empty() ? "" : "|") + ("--" + std::string(f.name));
    if (!f.shorthand.empty()) cases += "|-" + std::string(f.shorthand);
  }
  return cases;
}

std::string Bash() {
  // fmt reads this text, so each brace meant for the shell is doubled and {0} to {7} stand for the
  // arguments after it. The branches for --effect, --provider, --format and --output-dir must stay
  // above {7}, which holds those flags again: the first match wins, and {7} offers nothing. File
  // names are lowered by ",," before the comparison, so extensions in lower case are enough here.
  return fmt::format(R"BASH(# bash completion for quelvox; load with: source <(quelvox completion bash)
# Inputs: folders, and the audio files quelvox reads; names with blanks stay one word.
_quelvox_inputs() {{
  local IFS=$'\n' f
  for f in $(compgen -f -- "$1"); do
    if [[ -d "$f" ]]; then COMPREPLY+=("$f"); continue; fi
    case "${{f,,}}" in
      *.{5}) COMPREPLY+=("$f") ;;
    esac
  done
}}
_quelvox() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}"
  local prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  local IFS=$'\n' cmd="" i
  COMPREPLY=()
  # The command is the first word that is not a global flag.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -v|--verbose|--json|--verbose=*|--json=*) ;;
      *) cmd="${{COMP_WORDS[i]}}"; break ;;
    esac
  done
  if [[ -z "$cmd" ]]; then
    IFS=' ' COMPREPLY=($(compgen -W "{0} --help --version --verbose --json" -- "$cur"))
    return
  fi
  case "$cmd" in
    clean)
      case "$prev" in
        --effect) IFS=' ' COMPREPLY=($(compgen -W "{3}" -- "$cur")); return ;;
        --provider) IFS=' ' COMPREPLY=($(compgen -W "{2}" -- "$cur")); return ;;
        --format) IFS=' ' COMPREPLY=($(compgen -W "{4}" -- "$cur")); return ;;
        -d|--output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        {6}) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        {7}) return ;;
      esac
      if [[ "$cur" == -* ]]; then
        IFS=' ' COMPREPLY=($(compgen -W "{1}" -- "$cur"))
      else
        _quelvox_inputs "$cur"
      fi
      ;;
    help) IFS=' ' COMPREPLY=($(compgen -W "{0}" -- "$cur")) ;;
    completion) IFS=' ' COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")) ;;
  esac
}}
complete -o filenames -F _quelvox quelvox
)BASH",
                     kCommandWords, CleanFlagWords(), ProviderWords(), EffectWords(), FormatWords(),
                     ExtensionWords("|*."), FlagCases(true), FlagCases(false));
}

std::string Zsh() {
  // Takes the same arguments as Bash except for {5}, where the glob needs both cases. The loop
  // starts at 2 because zsh counts `words` from 1 and the program name comes first. The test at
  // the end tells the two ways of loading apart: run as the completion function the script
  // completes at once, and when sourced it registers itself. The raw string needs its ZSH
  // delimiter, as the text contains a parenthesis followed by a quote.
  return fmt::format(R"ZSH(#compdef quelvox
# zsh completion for quelvox; load with: source <(quelvox completion zsh)
_quelvox() {{
  local cmd="" i
  # The command is the first word that is not a global flag.
  for ((i = 2; i < CURRENT; i++)); do
    case "${{words[i]}}" in
      -v|--verbose|--json|--verbose=*|--json=*) ;;
      *) cmd="${{words[i]}}"; break ;;
    esac
  done
  if [[ -z "$cmd" ]]; then
    compadd -- {0} --help --version --verbose --json
    return
  fi
  case "$cmd" in
    clean)
      case "${{words[CURRENT-1]}}" in
        --effect) compadd -- {3}; return ;;
        --provider) compadd -- {2}; return ;;
        --format) compadd -- {4}; return ;;
        -d|--output-dir) _files -/; return ;;
        {6}) _files; return ;;
        {7}) return ;;
      esac
      if [[ "${{words[CURRENT]}}" == -* ]]; then
        compadd -- {1}
      else
        _files -g "*.({5})"
      fi
      ;;
    help) compadd -- {0} ;;
    completion) compadd -- bash zsh fish ;;
  esac
}}
if [[ "$funcstack[1]" = "_quelvox" ]]; then
  _quelvox "$@"
else
  compdef _quelvox quelvox
fi
)ZSH",
                     kCommandWords, CleanFlagWords(), ProviderWords(), EffectWords(), FormatWords(),
                     ExtensionsBothCases(), FlagCases(true), FlagCases(false));
}

std::string Fish() {
  std::string out =
      "# fish completion for quelvox; load with: quelvox completion fish | source\n"
      "complete -c quelvox -f\n";
  out += fmt::format("complete -c quelvox -n '__fish_use_subcommand' -a '{}'\n", kCommandWords);
  // The script's first rule turns file names off for the whole program; -F brings them back for
  // clean, whose arguments are files and folders.
  out += "complete -c quelvox -n '__fish_seen_subcommand_from clean' -F\n";
  out += "complete -c quelvox -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n";
  for (const auto& f : CleanFlagSpecs()) {
    if (f.hidden) continue;
    std::string line =
        fmt::format("complete -c quelvox -n '__fish_seen_subcommand_from clean' -l {}", f.name);
    if (!f.shorthand.empty()) line += fmt::format(" -s {}", f.shorthand);
    // -r tells fish that a value follows, so it completes that value and not another argument.
    if (f.type != FlagType::kBool) line += " -r";
    std::string name(f.name);
    // -x means a value is required and file names are not offered, which leaves just the listed
    // words.
    if (name == "effect") line += fmt::format(" -xa '{}'", EffectWords());
    if (name == "provider") line += fmt::format(" -xa '{}'", ProviderWords());
    if (name == "format") line += fmt::format(" -xa '{}'", FormatWords());
    std::string desc(f.usage);
    for (auto& ch : desc) {
      // The description stands in single quotes, which an apostrophe would end early: "folder's"
      // is written as "folder s".
      if (ch == '\'') ch = ' ';
    }
    out += line + fmt::format(" -d '{}'\n", desc);
  }
  for (const auto& f : PersistentFlagSpecs()) {
    // Without a condition these are offered before and after any command. The usage goes in as it
    // is, so it must not contain an apostrophe.
    out += fmt::format("complete -c quelvox -l {}{} -d '{}'\n", f.name,
                       f.shorthand.empty() ? "" : fmt::format(" -s {}", f.shorthand), f.usage);
  }
  return out;
}

}  // namespace

Result<std::string> CompletionScript(const std::string& shell) {
  if (shell == "bash") return Bash();
  if (shell == "zsh") return Zsh();
  if (shell == "fish") return Fish();
  // The name must match exactly, so "Bash" or an empty string ends here; {:?} prints it in quotes,
  // which keeps an empty one visible.
  return Fail(fmt::format("unsupported shell {:?}; choose bash, zsh or fish", shell));
}

}  // namespace quelvox
