#include "cli/completion.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "transcribe/provider.h"
#include "words/effect.h"
#include "words/output_format.h"

namespace quelvox {
namespace {

const char kCommandWords[] = "clean completion exitcodes help setup version";

// The values of --provider, separated by blanks.
std::string ProviderWords() {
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
  for (const auto& f : PersistentFlagSpecs()) {
    words += fmt::format("--{} ", f.name);
    if (!f.shorthand.empty()) words += fmt::format("-{} ", f.shorthand);
  }
  return words + "--help -h";
}

std::string Bash() {
  return fmt::format(R"(# bash completion for quelvox; load with: source <(quelvox completion bash)
_quelvox() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}"
  local prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "{0} --help --version --verbose --json" -- "$cur"))
    return
  fi
  case "${{COMP_WORDS[1]}}" in
    clean)
      case "$prev" in
        --effect) COMPREPLY=($(compgen -W "{3}" -- "$cur")); return ;;
        --provider) COMPREPLY=($(compgen -W "{2}" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "{4}" -- "$cur")); return ;;
        -d|--output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
      esac
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "{1}" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    help) COMPREPLY=($(compgen -W "{0}" -- "$cur")) ;;
    completion) COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")) ;;
  esac
}}
complete -o filenames -F _quelvox quelvox
)",
                     kCommandWords, CleanFlagWords(), ProviderWords(), EffectWords(), FormatWords());
}

std::string Zsh() {
  return fmt::format(R"(#compdef quelvox
# zsh completion for quelvox; load with: source <(quelvox completion zsh)
_quelvox() {{
  if (( CURRENT == 2 )); then
    compadd -- {0} --help --version --verbose --json
    return
  fi
  case "${{words[2]}}" in
    clean)
      if [[ "${{words[CURRENT]}}" == -* ]]; then
        compadd -- {1}
      else
        _files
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
)",
                     kCommandWords, CleanFlagWords());
}

std::string Fish() {
  std::string out =
      "# fish completion for quelvox; load with: quelvox completion fish | source\n"
      "complete -c quelvox -f\n";
  out += fmt::format("complete -c quelvox -n '__fish_use_subcommand' -a '{}'\n", kCommandWords);
  out += "complete -c quelvox -n '__fish_seen_subcommand_from clean' -F\n";
  out += "complete -c quelvox -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n";
  for (const auto& f : CleanFlagSpecs()) {
    if (f.hidden) continue;
    std::string line =
        fmt::format("complete -c quelvox -n '__fish_seen_subcommand_from clean' -l {}", f.name);
    if (!f.shorthand.empty()) line += fmt::format(" -s {}", f.shorthand);
    if (f.type != FlagType::kBool) line += " -r";
    std::string desc(f.usage);
    for (auto& ch : desc) {
      if (ch == '\'') ch = ' ';
    }
    out += line + fmt::format(" -d '{}'\n", desc);
  }
  for (const auto& f : PersistentFlagSpecs()) {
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
  return Fail(fmt::format("unsupported shell {:?}; choose bash, zsh or fish", shell));
}

}  // namespace quelvox
