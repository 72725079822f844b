#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelvox {

// Input expansion and output naming of `clean`.
//
// Paths are byte strings with "/" as separator. An input list is absolute, sorted ascending by
// bytes and free of duplicates. Outputs are named "<stem> (clean).<ext>" next to the input or in
// the output directory, or "<stem><suffix>.<ext>" with a literal suffix that never overwrites an
// existing file.
//
// Two inputs of one run never share an output:
//  - Default naming: inputs whose outputs clash are told apart by the names of their parent
//    folders ("rock_song (clean).mp3", "pop_song (clean).mp3"), one more folder per round.
//    Inputs that share folder and stem ("song.mp3" and "song.wav" side by side) cannot be told
//    apart that way; they keep their own extension in the name instead ("song.mp3 (clean).mp3",
//    "song.wav (clean).mp3"). Should two outputs still clash after that (only possible with
//    folder names holding "_"), the later input in list order gets a number in front
//    ("2 - song.mp3 (clean).mp3").
//  - Literal suffix: a number is put in front until the name is free on disk and in this run
//    ("song-radio.mp3", "2 - song-radio.mp3", ...).
// Planning only looks at the disk; it never creates or changes a file.

// Files larger than this are skipped with a warning.
inline constexpr std::int64_t kMaxInputBytes = 15728640;

// The rule for clashing default names, for the OUTPUT PATH RULES of the `clean` help.
inline constexpr std::string_view kClashingNamesHelp =
    "Inputs that would get the same name are told apart by their parent folder names\n"
    "('rock_song (clean).mp3'); inputs that share folder and name keep their own extension\n"
    "('song.wav (clean).mp3').";

// Output paths chosen ahead of the run, by input path. An input without an entry, or a run
// without a plan (nullopt), uses the default rule of outputPath.
using OutputMap = std::map<std::string, std::string>;
using OutputPlan = std::optional<OutputMap>;

// The settings of a run that name its outputs (copied from the run's configuration).
struct OutputOptions {
  std::string output;      // --output: exact path, single-file mode only
  std::string output_dir;  // "" or "." means next to each input
  std::string output_format;
  std::optional<std::string> output_suffix;  // absent: default " (clean)" naming
  bool dry_run = false;                      // nothing will be written
};

// True when `path` names an existing regular file (symbolic links followed), whatever characters
// its name holds.
bool isPlainFile(const std::string& path);

// True when the extension of `path`, lower-cased, is one of .mp3 .wav .opus .flac .ogg .m4a .aac
// .wma.
bool isAudioFile(const std::string& path);

// False when the file is larger than kMaxInputBytes, after writing
// "warning: skipping <path> (<size> bytes, exceeds 15728640 byte limit)" to standard error.
// True otherwise, also when the size cannot be read.
bool withinSizeLimit(const std::string& path);

// Turns files, directories and glob patterns into the input list. An argument that exists is
// used as that file or directory even when its name holds glob characters; a missing one with
// glob characters is expanded (a malformed pattern matches nothing). Only new audio files within
// the size limit are kept. Arguments that match nothing are skipped silently.
std::vector<std::string> expandInputs(const std::vector<std::string>& args, bool recursive);

// Adds the audio files of `dir` (and, when `recursive`, of every folder below it; symbolic links
// to folders are not followed) to `files` as absolute paths, skipping those in `seen` and
// recording the added ones there. Unreadable folders and entries are skipped. A recursive walk
// warns about every file over the size limit, audio or not.
void walkDir(const std::string& dir, bool recursive, std::vector<std::string>& files,
             std::set<std::string>& seen);

// The output path of `input`: `output` itself in single-file mode when it is not empty; else the
// plan's entry for the input; else "<stem> (clean).<ext>" in `output_dir` (next to the input
// when it is "" or ".").
std::string outputPath(const std::string& input, const std::string& output, const std::string& output_dir,
                       const std::string& output_format, bool single_file, const OutputPlan& plan);

// The output plan of a run: default naming without a suffix (resolveOutputPaths); no plan for a
// single file with --output; else planSuffixedOutputs. Then, unless it is a dry run (which writes
// nothing), refuses any output that would be an input file (checkOutputsDistinctFromInputs). Fails with the
// planning or refusal error; either must end the run before any file is processed.
Result<OutputPlan> planCleanOutputs(const std::vector<std::string>& inputs, const OutputOptions& options,
                                    bool single_file);

// Default naming: nullopt when no two inputs share a default output, else an entry for every
// input, all distinct (see the rules at the top). Existing files are not looked at.
// `inputs` without those that are the planned output of another input of the run (an earlier
// clean copy beside its song, "a (clean).mp3" next to "a.mp3"): each is left out with a warning
// naming both, so no input of a run is ever written over or cleaned twice.
std::vector<std::string> skipPlannedOutputs(std::vector<std::string> inputs, OutputOptions options,
                                            bool single_file);

OutputPlan resolveOutputPaths(const std::vector<std::string>& inputs, const std::string& output_dir,
                              const std::string& output_format);

// One round of telling `input` apart from the inputs that share `colliding`: as many of the
// input's parent folder names as `colliding` has "_"-separated parts (fewer at the top of the
// tree), joined with "_", in front of "_<stem> (clean).<ext>", in the folder of `colliding`.
std::string disambiguatePath(const std::string& input, const std::string& colliding,
                             const std::string& output_format);

// Literal-suffix naming: for each input in list order, "<stem><suffix>.<ext>" in the output
// folder (or the input's), with "2 - ", "3 - ", ... in front until the path does not exist (a
// symbolic link counts as existing) and was not chosen for an earlier input (compared
// case-insensitively, folder symbolic links resolved). Fails with "resolve output directory: ...",
// "check output directory: ..." or "check export destination: ..." when a lookup fails.
Result<OutputMap> planSuffixedOutputs(const std::vector<std::string>& inputs, const std::string& output_dir,
                                      const std::string& output_format, const std::string& suffix);

// Refuses an output that would overwrite its own input: outputs[i] (the output of inputs[i]) must
// not be inputs[i], compared by canonical path (symbolic links resolved) and, when the output
// exists, by device and inode (hard links). A clean copy must never destroy its source. (An
// earlier clean copy that is itself an input of this run may be replaced, as default naming
// replaces existing outputs.)
Status checkOutputsDistinctFromInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs);

}  // namespace quelvox
