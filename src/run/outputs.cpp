#include "run/outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/temporaries.h"
#include "detect/text.h"
#include "run/up_to_date.h"
#include "words/output_format.h"

namespace quelvox {

namespace {

namespace fs = std::filesystem;

std::string outputExt(const std::string& format) { return std::string(OutputFormatOf(format).extension); }

// Inputs grouped by their planned output, each group in list order; only shared outputs.
std::map<std::string, std::vector<std::string>> sharedOutputs(const std::vector<std::string>& inputs,
                                                              const OutputMap& plan) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& input : inputs) groups[plan.at(input)].push_back(input);
  std::erase_if(groups, [](const auto& group) { return group.second.size() < 2; });
  return groups;
}

// Gives the inputs that the folder-name rounds could not tell apart their own file name
// ("song.wav (clean).mp3"), then numbers every output still taken by an earlier input in list
// order ("2 - song.mp3 (clean).mp3"), so that all outputs differ.
void separateRemaining(const std::vector<std::string>& inputs, const std::string& ext, OutputMap& plan) {
  for (const auto& [output, group] : sharedOutputs(inputs, plan)) {
    for (const auto& input : group) {
      plan[input] = JoinPath(DirPath(output), BaseName(input) + std::string(kCleanNameSuffix) + ext);
    }
  }
  std::set<std::string> taken;
  for (const auto& input : inputs) taken.insert(plan[input]);
  std::set<std::string> claimed;
  for (const auto& input : inputs) {
    std::string& out = plan[input];
    if (claimed.count(out) > 0) {
      std::string dir = DirPath(out), name = BaseName(out), numbered;
      for (int n = 2;; ++n) {
        numbered = JoinPath(dir, fmt::format("{} - {}", n, name));
        if (taken.count(numbered) == 0) break;
      }
      out = numbered;
      taken.insert(out);
    }
    claimed.insert(out);
  }
}

std::vector<std::string> allOutputs(const std::vector<std::string>& inputs, const OutputOptions& options,
                                    bool single_file, const OutputPlan& plan) {
  std::vector<std::string> outputs;
  for (const auto& input : inputs) {
    outputs.push_back(
        outputPath(input, options.output, options.output_dir, options.output_format, single_file, plan));
  }
  return outputs;
}

// The path with symbolic links resolved as far as it exists; the absolute path when even that
// fails.
std::string canonicalOf(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  if (!ec) return canonical.string();
  auto abs = AbsolutePath(path);
  return abs ? *abs : path;
}

}  // namespace

std::string outputFolder(const std::string& input, const OutputOptions& options) {
  if (options.output_dir.empty() || options.output_dir == ".") return "";
  std::string best;
  for (const std::string& root : options.tree_roots) {
    std::string prefix = root.ends_with('/') ? root : root + "/";
    if (input.starts_with(prefix) && (best.empty() || prefix.size() < best.size())) best = prefix;
  }
  if (best.empty()) return options.output_dir;
  std::string below = DirPath(input.substr(best.size()));
  return below == "." ? options.output_dir : JoinPath(options.output_dir, below);
}

std::string outputPath(const std::string& input, const std::string& output, const std::string& output_dir,
                       const std::string& output_format, bool single_file, const OutputPlan& plan) {
  if (single_file && !output.empty()) return output;
  if (plan) {
    auto it = plan->find(input);
    if (it != plan->end()) return it->second;
  }
  // "." is the setting's way of saying "beside each input".
  return OutputFileName(input, output_format, output_dir == "." ? "" : output_dir);
}

Result<OutputPlan> planCleanOutputs(const std::vector<std::string>& inputs, const OutputOptions& options,
                                    bool single_file) {
  OutputPlan plan;
  if (!options.output_suffix) {
    plan = resolveOutputPaths(inputs, options);
  } else if (!(single_file && !options.output.empty())) {
    auto suffixed = planSuffixedOutputs(inputs, options);
    if (!suffixed) return Fail(suffixed.error());
    plan = std::move(*suffixed);
  }
  if (options.dry_run) return plan;
  auto distinct = checkOutputsDistinctFromInputs(inputs, allOutputs(inputs, options, single_file, plan));
  if (!distinct) return Fail(distinct.error());
  return plan;
}

std::vector<std::string> skipPlannedOutputs(std::vector<std::string> inputs, OutputOptions options,
                                            bool single_file) {
  options.dry_run = true;  // only the names are wanted here
  for (;;) {
    auto plan = planCleanOutputs(inputs, options, single_file);
    if (!plan) return inputs;                     // the run reports the planning error itself
    std::map<std::string, std::string> producer;  // output -> the input it is made from
    std::vector<std::string> outputs = allOutputs(inputs, options, single_file, *plan);
    for (size_t i = 0; i < inputs.size(); ++i) producer[canonicalOf(outputs[i])] = inputs[i];
    std::vector<std::string> kept;
    for (const auto& input : inputs) {
      auto it = producer.find(canonicalOf(input));
      if (it != producer.end() && it->second != input) {
        Diagnostic(fmt::format("warning: skipping {}: it is where the clean copy of {} goes", Quote(input),
                               Quote(it->second)));
        continue;
      }
      kept.push_back(input);
    }
    if (kept.size() == inputs.size()) return inputs;
    // Fewer inputs can change the names the others get; plan again.
    inputs = std::move(kept);
  }
}

OutputPlan resolveOutputPaths(const std::vector<std::string>& inputs, const std::string& output_dir,
                              const std::string& output_format) {
  OutputOptions options;
  options.output_dir = output_dir;
  options.output_format = output_format;
  return resolveOutputPaths(inputs, options);
}

OutputPlan resolveOutputPaths(const std::vector<std::string>& inputs, const OutputOptions& options) {
  const std::string& output_format = options.output_format;
  const bool mirrored =
      !options.tree_roots.empty() && !options.output_dir.empty() && options.output_dir != ".";
  if (inputs.size() <= 1 && !mirrored) return std::nullopt;
  OutputMap plan;
  for (const auto& input : inputs)
    plan[input] = OutputFileName(input, output_format, outputFolder(input, options));
  if (sharedOutputs(inputs, plan).empty()) return mirrored ? OutputPlan(plan) : std::nullopt;
  // Each round gives every clashing input at least one more folder name until its tree runs
  // out, so the rounds end; a round that changes nothing leaves clashes that folder names
  // cannot settle.
  for (;;) {
    auto groups = sharedOutputs(inputs, plan);
    if (groups.empty()) break;
    bool changed = false;
    for (const auto& [output, group] : groups) {
      for (const auto& input : group) {
        std::string next = disambiguatePath(input, output, output_format);
        changed = changed || next != plan[input];
        plan[input] = std::move(next);
      }
    }
    if (!changed) {
      separateRemaining(inputs, outputExt(output_format), plan);
      break;
    }
  }
  return plan;
}

std::string disambiguatePath(const std::string& input, const std::string& colliding,
                             const std::string& output_format) {
  const std::string ext = outputExt(output_format);
  std::string name = BaseName(colliding);
  if (name.ends_with(ext)) name.resize(name.size() - ext.size());
  if (name.ends_with(kCleanNameSuffix)) name.resize(name.size() - kCleanNameSuffix.size());
  const auto count = static_cast<size_t>(std::count(name.begin(), name.end(), '_')) + 1;

  std::vector<std::string> folders;
  std::string dir = DirPath(input);
  while (folders.size() < count) {
    std::string element = BaseName(dir);
    if (element == "/" || element == "." || element == "\\") break;
    folders.push_back(element);
    dir = DirPath(dir);
  }
  std::string prefix;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) prefix += *it + "_";
  return JoinPath(DirPath(colliding), prefix + FileStem(input) + std::string(kCleanNameSuffix) + ext);
}

Result<OutputMap> planSuffixedOutputs(const std::vector<std::string>& inputs, const std::string& output_dir,
                                      const std::string& output_format, const std::string& suffix) {
  OutputOptions options;
  options.output_dir = output_dir;
  options.output_format = output_format;
  options.output_suffix = suffix;
  return planSuffixedOutputs(inputs, options);
}

Result<OutputMap> planSuffixedOutputs(const std::vector<std::string>& inputs, const OutputOptions& options) {
  const std::string& suffix = *options.output_suffix;
  OutputMap plan;
  std::set<std::string> chosen;
  for (const auto& input : inputs) {
    std::string folder = outputFolder(input, options);
    auto dir = AbsolutePath(folder.empty() ? DirPath(input) : folder);
    if (!dir) return Fail(Wrap(dir.error(), "resolve output directory"));
    std::string resolved = *dir;
    if (char* real = ::realpath(dir->c_str(), nullptr)) {
      resolved = real;
      ::free(real);
    } else if (int err = errno; err != ENOENT) {
      return Fail(Wrap(Error(fmt::format("realpath {}: {}", *dir, ErrnoText(err, ReasonCase::kLower))),
                       "check output directory"));
    }

    std::string base = BaseName(input);
    std::string ext = FileExtension(base);
    std::string stem = ext == base ? base : base.substr(0, base.size() - ext.size());
    const std::string candidate = stem + suffix + outputExt(options.output_format);

    for (int n = 1;; ++n) {
      std::string name = n == 1 ? candidate : fmt::format("{} - {}", n, candidate);
      std::string path = JoinPath(*dir, name);
      struct stat st;
      // A copy of this input made by an earlier run is found again, to be skipped or replaced.
      const bool exists = ::lstat(path.c_str(), &st) == 0;
      if (exists && !(S_ISREG(st.st_mode) && madeFrom(path, input))) continue;
      if (int err = errno; !exists && err != ENOENT) {
        return Fail(Wrap(Error(fmt::format("lstat {}: {}", path, ErrnoText(err, ReasonCase::kLower))),
                         "check export destination"));
      }
      // Names that differ only in case ("Été", "été") are one file on a case-insensitive disk.
      std::string key = ToLowerUnicode(JoinPath(resolved, name));
      if (chosen.count(key) > 0) continue;
      chosen.insert(std::move(key));
      plan[input] = std::move(path);
      break;
    }
  }
  return plan;
}

Status checkOutputsDistinctFromInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs) {
  for (size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
    const std::string& input = inputs[i];
    const std::string& output = outputs[i];
    bool same = canonicalOf(input) == canonicalOf(output);
    struct stat in_st, out_st;
    if (!same && ::stat(input.c_str(), &in_st) == 0 && ::stat(output.c_str(), &out_st) == 0) {
      same = in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
    }
    if (same) {
      return Fail(
          fmt::format("output {} would overwrite the input file {}. Choose another --output, --output-dir or "
                      "--output-suffix.",
                      Quote(output), Quote(input)));
    }
  }
  return {};
}

namespace {

// What a file that is not a regular file is, for a message.
std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

Status cannotWrite(std::string_view where, std::string_view why) {
  return Fail(fmt::format("cannot write {}: {}", where, why));
}

// Whether a rename may put a regular file at `path`: renaming over a directory, a pipe or a
// device would replace what the system or another program relies on.
Status checkReplaceable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (!S_ISLNK(st.st_mode))
    return cannotWrite(path, fmt::format("it is {}, not a regular file", kindOf(st.st_mode)));
  struct stat target;
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    return cannotWrite(path, fmt::format("it leads to {}, not a regular file", kindOf(target.st_mode)));
  }
  return {};
}

// Whether files can be made in the folder `dir` (absolute) or, where it is not made yet, in the
// nearest one that exists, and whether `names` (of the file and the folders still to make) fit
// that file system; `path` names the file in messages.
Status checkCreatableIn(std::string dir, std::vector<std::string> names, const std::string& path) {
  struct stat st;
  while (::stat(dir.c_str(), &st) != 0) {
    // A name too long is reported below, with the file's path.
    if ((errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) || dir == "/") {
      return cannotWrite(dir, ErrnoText(errno, ReasonCase::kLower));
    }
    names.push_back(BaseName(dir));
    dir = DirPath(dir);
  }
  if (!S_ISDIR(st.st_mode)) return cannotWrite(dir, ErrnoText(ENOTDIR, ReasonCase::kLower));
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  for (const std::string& name : names) {
    if (name.size() > static_cast<size_t>(name_max)) {
      return cannotWrite(path, ErrnoText(ENAMETOOLONG, ReasonCase::kLower));
    }
  }
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return cannotWrite(dir, ErrnoText(errno, ReasonCase::kLower));
  }
  return {};
}

}  // namespace

Status checkWritableTarget(const std::string& path) {
  if (Status replaceable = checkReplaceable(path); !replaceable) return replaceable;
  auto abs = AbsolutePath(path);
  if (!abs) return Fail(abs.error());
  if (abs->size() >= PATH_MAX) return cannotWrite(path, ErrnoText(ENAMETOOLONG, ReasonCase::kLower));
  return checkCreatableIn(DirPath(*abs), {BaseName(*abs)}, path);
}

Status checkWritableFolder(const std::string& dir) {
  auto abs = AbsolutePath(dir);
  if (!abs) return Fail(abs.error());
  return checkCreatableIn(*abs, {}, dir);
}

void removeStaleTemporaries(const std::vector<std::string>& inputs, const OutputOptions& options,
                            bool single_file) {
  const auto now = std::chrono::system_clock::now();
  auto remove = [now](const std::string& dir, TempPlace place) {
    for (const std::string& path : RemoveStaleTemporaries(dir, place, now)) {
      VerboseLine(fmt::format("[cleanup] removed {}, left by a run that ended early", path));
    }
  };
  remove(TempDirPath(), TempPlace::kTempDir);
  std::set<std::string> folders;
  for (const auto& input : inputs) {
    // Planning changes names, never folders: the default name's folder is the output's.
    std::string output = single_file && !options.output.empty()
                             ? options.output
                             : OutputFileName(input, options.output_format, outputFolder(input, options));
    if (folders.insert(DirPath(output)).second) remove(DirPath(output), TempPlace::kBesideOutput);
  }
}

}  // namespace quelvox
