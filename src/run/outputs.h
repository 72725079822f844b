#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelvox {

// The output naming of `clean`.
//
// Outputs are named "<stem> (clean).<ext>" next to the input or in the output directory
// (OutputFileName, words/output_format.h), or "<stem><suffix>.<ext>" with a literal suffix that
// never overwrites an existing file.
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
//    ("song-radio.mp3", "2 - song-radio.mp3", ...). A name held by a copy that quelvox made from
//    the same input (madeFrom, run/up_to_date.h) counts as free, so a re-run finds its copy again.
// With --keep-tree, an input found in a folder argument gets its output in the same subfolder
// under the output directory ("out/Artist/Album/01 - Intro (clean).mp3"); the rules above then
// hold within each mirrored folder.
// Planning only looks at the disk; it never creates or changes a file.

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
  // --keep-tree: the folder arguments (absolute) whose structure is mirrored under output_dir.
  // Empty, or without an output directory, nothing is mirrored.
  std::vector<std::string> tree_roots;
};

// The folder that the output of `input` goes into before any renaming: output_dir, below it the
// input's subfolder of the shortest tree root that holds it, or "" (beside the input) when
// output_dir is "" or ".".
std::string outputFolder(const std::string& input, const OutputOptions& options);

// The output path of `input`: `output` itself in single-file mode when it is not empty; else the
// plan's entry for the input; else "<stem> (clean).<ext>" in `output_dir` (next to the input
// when it is "" or ".").
std::string outputPath(const std::string& input, const std::string& output, const std::string& output_dir,
                       const std::string& output_format, bool single_file, const OutputPlan& plan);

// The output plan of a run: default naming without a suffix (resolveOutputPaths, with an entry
// for every input when folders are mirrored); no plan for a single file with --output; else
// planSuffixedOutputs, each in the input's outputFolder. Then, unless it is a dry run (which writes
// nothing), refuses any output that would be an input file (checkOutputsDistinctFromInputs). Fails with the
// planning or refusal error; either must end the run before any file is processed.
Result<OutputPlan> planCleanOutputs(const std::vector<std::string>& inputs, const OutputOptions& options,
                                    bool single_file);

// `inputs` without those that are the planned output of another input of the run (an earlier
// clean copy beside its song, "a (clean).mp3" next to "a.mp3"): each is left out with a warning
// naming both, so no input of a run is ever written over or cleaned twice.
std::vector<std::string> skipPlannedOutputs(std::vector<std::string> inputs, OutputOptions options,
                                            bool single_file);

// Default naming: nullopt when no two inputs share a default output, else an entry for every
// input, all distinct (see the rules at the top). Existing files are not looked at.
OutputPlan resolveOutputPaths(const std::vector<std::string>& inputs, const std::string& output_dir,
                              const std::string& output_format);
// The same in each input's outputFolder; with tree roots, always a plan.
OutputPlan resolveOutputPaths(const std::vector<std::string>& inputs, const OutputOptions& options);

// One round of telling `input` apart from the inputs that share `colliding`: as many of the
// input's parent folder names as `colliding` has "_"-separated parts (fewer at the top of the
// tree), joined with "_", in front of "_<stem> (clean).<ext>", in the folder of `colliding`.
std::string disambiguatePath(const std::string& input, const std::string& colliding,
                             const std::string& output_format);

// Literal-suffix naming: for each input in list order, "<stem><suffix>.<ext>" in the output
// folder (or the input's), with "2 - ", "3 - ", ... in front until the path does not exist (a
// symbolic link counts as existing) and was not chosen for an earlier input (compared
// case-insensitively, folder symbolic links resolved), unless quelvox made the file there from
// the same input and nobody changed it since. Fails with "resolve output directory: ...",
// "check output directory: ..." or "check export destination: ..." when a lookup fails.
Result<OutputMap> planSuffixedOutputs(const std::vector<std::string>& inputs, const std::string& output_dir,
                                      const std::string& output_format, const std::string& suffix);
// The same in each input's outputFolder, with options.output_suffix (which must be set).
Result<OutputMap> planSuffixedOutputs(const std::vector<std::string>& inputs, const OutputOptions& options);

// Refuses an output that would overwrite its own input: outputs[i] (the output of inputs[i]) must
// not be inputs[i], compared by canonical path (symbolic links resolved) and, when the output
// exists, by device and inode (hard links). A clean copy must never destroy its source. (An
// earlier clean copy that is itself an input of this run may be replaced, as default naming
// replaces existing outputs.)
Status checkOutputsDistinctFromInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs);

// Checks, before any work, that a file can be written at `path` as a whole new one that replaces
// what is there: nothing, a regular file, or a symbolic link to a regular file or to nothing (the
// link itself is replaced). Fails with:
//   "cannot write <path>: it is a directory, not a regular file" ("a named pipe", "a character
//     device", "a block device", "a socket"; "it leads to ..." for a symbolic link to one);
//   "cannot write <path>: file name too long" when a name in it does not fit the file system;
//   "cannot write <folder>: <reason>" ("permission denied", "read-only file system", "not a
//     directory") for the folder that will hold it or, where that is not made yet, the nearest
//     one that exists.
Status checkWritableTarget(const std::string& path);

// Checks that files can be made in the folder `dir`, or, where it is not made yet, in the
// nearest one that exists: "cannot write <folder>: <reason>" as checkWritableTarget.
Status checkWritableFolder(const std::string& dir);

// Removes what killed runs left behind (RemoveStaleTemporaries, base/temporaries.h): in the
// temporary directory, and in the output folder of each of `inputs` once. Each removal is logged
// under --verbose. Never fails.
void removeStaleTemporaries(const std::vector<std::string>& inputs, const OutputOptions& options,
                            bool single_file);

}  // namespace quelvox
